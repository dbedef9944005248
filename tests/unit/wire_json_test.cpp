/*
 * Pins down the exact bytes of the JSON writer by comparing its output with literal strings.
 * toWire is checked on its own first; appendWireString is then compared with toWire, and
 * toWireLine with toWire plus a line feed, so a change to the escaping rules shows first in the
 * toWire table. Plain json values come out with sorted keys, ordered_json values in insertion
 * order.
 */
#include "platform/json/wire_json.h"

#include <gtest/gtest.h>

namespace zemlo::platform {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct WireCase {
  std::string name;
  json value;
  std::string want;
};

TEST(ToWire, CompactSortedAndEscaped) {
  // Keys sort by byte value, not alphabetically: B (42), _ (5F), b (62), then é (C3 A9). The
  // neighbours of U+2028 and U+2029 differ from them only in the last byte, so they catch an
  // escape that matches just the first two.
  const std::vector<WireCase> cases = {
      {"sorted at every depth", json::parse(R"({"b":{"z":1,"a":[{"y":true,"x":null}]},"a":"v"})"),
       R"({"a":"v","b":{"a":[{"x":null,"y":true}],"z":1}})"},
      {"keys in byte order", json{{"b", 1}, {"B", 2}, {"\xc3\xa9", 3}, {"_", 4}},
       "{\"B\":2,\"_\":4,\"b\":1,\"\xc3\xa9\":3}"},
      {"html characters", "<a href=\"x\">&amp;</a>",
       R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"html characters in keys", json{{"<&>", "ok"}}, R"({"\u003c\u0026\u003e":"ok"})"},
      {"backslash before escaped byte", "\\<", R"("\\\u003c")"},
      {"line and paragraph separators", "x\xe2\x80\xa8y\xe2\x80\xa9z", R"("x\u2028y\u2029z")"},
      {"neighbours of the separators kept", "\xe2\x80\xa7\xe2\x80\xaa",
       "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      {"chinese and emoji kept", "识别结果 \xf0\x9f\x8e\xa4", "\"识别结果 \xf0\x9f\x8e\xa4\""},
      {"invalid byte replaced", "a\xffz", "\"a\xef\xbf\xbdz\""},
      {"invalid byte in a key replaced", json{{"k\xfe", 1}}, "{\"k\xef\xbf\xbd\":1}"},
      {"truncated sequence at the end replaced", "ok\xe4\xb8", "\"ok\xef\xbf\xbd\""},
      {"control characters", "\x01\n\t", R"("\u0001\n\t")"},
      {"short decimal", 0.2, "0.2"},
      {"integers", json::array({0, -3, 1700000000000}), "[0,-3,1700000000000]"},
      {"empty containers", json{{"a", json::array()}, {"o", json::object()}}, R"({"a":[],"o":{}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toWire(c.value), c.want) << c.name;
  }
}

// Written without a JSON value, a string comes out as the writer makes it of
// one: the cases above, every control byte and invalid sequences.
TEST(AppendWireString, WritesWhatTheWriterWrites) {
  std::vector<std::string> texts = {"",
                                    "plain",
                                    "<a href=\"x\">&amp;</a>",
                                    "\\<",
                                    "x\xe2\x80\xa8y\xe2\x80\xa9z",
                                    "\xe2\x80\xa7\xe2\x80\xaa",
                                    "识别结果 \xf0\x9f\x8e\xa4",
                                    "a\xffz",
                                    "ok\xe4\xb8",
                                    "\xed\xa0\x80 surrogate",
                                    "\xc0\xaf overlong",
                                    "\x7f del",
                                    "\xe2\x80",
                                    "\xef\xbf\xbd kept"};
  // The 32 control bytes are added in a loop because one of them is NUL, which would end a string
  // built from a plain literal.
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  texts.push_back(controls);
  for (const auto& text : texts) {
    // Existing content must survive, since the function appends to its argument instead of
    // replacing it.
    std::string out = "prefix:";
    appendWireString(out, text);
    EXPECT_EQ(out, "prefix:" + toWire(json(text))) << text;
  }
}

TEST(ToWire, OrderedJsonKeepsFieldOrderAtEveryDepth) {
  // zeta before alpha, and type before id with payload between, are orders that sorting would
  // change at both levels.
  ordered_json inner;
  inner["zeta"] = 1;
  inner["alpha"] = "<";
  ordered_json record;
  record["type"] = "result";
  record["payload"] = inner;
  record["id"] = 7;
  EXPECT_EQ(toWire(record), R"({"type":"result","payload":{"zeta":1,"alpha":"\u003c"},"id":7})");
}

TEST(ToWire, InvalidUtf8NeverThrows) {
  // These are a byte that UTF-8 never uses, an overlong NUL, half of a surrogate pair, a cut-off
  // sequence and two stray continuation bytes.
  const std::vector<std::string> inputs = {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xe4", "\x80\x80"};
  for (const auto& input : inputs) {
    std::string wire;
    // The input serves as key and value at once, because both go through the writer.
    EXPECT_NO_THROW(wire = toWire(json{{input, input}}));
    EXPECT_NE(wire.find("\xef\xbf\xbd"), std::string::npos) << wire;
  }
}

TEST(ToWireLine, EndsWithExactlyOneLineFeed) {
  // The line feed inside the text must come out as the two characters \n. The only raw one is then
  // the terminator, and a reader can split the output at line feeds.
  const json value{{"text", "two\nlines"}};
  EXPECT_EQ(toWireLine(value), toWire(value) + "\n");
  EXPECT_EQ(toWireLine(value), "{\"text\":\"two\\nlines\"}\n");

  ordered_json record;
  record["b"] = 1;
  record["a"] = 2;
  EXPECT_EQ(toWireLine(record), "{\"b\":1,\"a\":2}\n");
}

}  // namespace
}  // namespace zemlo::platform
