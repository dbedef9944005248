/*
 * Covers the messages at both ends of the bridge: decodeClientMsg for what the client sends,
 * encodeBridgeMsg for what goes back to it, newEventID for ids, and parseJSONMap with getString
 * for events from the cloud. The two decoders differ in strictness: the client's record matches
 * keys in any letter case and allows 10000 levels of nesting, while the map keeps keys exact and
 * stops at 128. Most tests walk a table of named cases, and the name or the input is printed on
 * failure. The last part ties platform::pickStringMembers to the results of the full parse.
 */
#include "stream/messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "stream/errors.h"

namespace zemlo::stream {
namespace {

using nlohmann::json;
using namespace contract;

// U+FFFD in UTF-8, which takes the place of bytes and surrogates that can't be decoded.
const std::string kFFFD = "\xef\xbf\xbd";

// Builds arrays inside one another with nothing in the innermost: nested(2) is "[[]]". Placed in
// an object it makes depth + 1 levels, which the limit cases rely on.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The expected record is filled by position: type, model, sampleRate, format, data. A new field in
// the middle of ClientMessage would shift the values in the table.
struct DecodeOk {
  std::string name;
  std::string payload;
  ClientMessage want;
};

TEST(DecodeClientMsg, AcceptsWhatGoWouldFillTheRecordWith) {
  // A null never writes to a field, so it keeps an earlier value, while a later string replaces an
  // earlier one whatever the letter case of its key. Key folding goes beyond ASCII: the long s
  // counts as s, but a Cyrillic letter that looks like y is a different key and is ignored. Both
  // ends of the int64 range have to be read without loss, so the number can't pass through a
  // double. The deep case has 9999 arrays inside one object, exactly 10000 levels. Of a surrogate
  // pair that is broken, only the bad half is replaced and what follows is kept.
  const std::vector<DecodeOk> cases = {
      {"start with every field",
       R"({"type":"start","model":"m1","sample_rate":16000,"format":"pcm","data":"QUJD"})",
       {"start", "m1", 16000, "pcm", "QUJD"}},
      {"white space around and inside",
       " \t\r\n{ \"type\" : \"stop\" } \n",
       {"stop", "", 0, "", ""}},
      {"empty object", "{}", {}},
      {"null", "null", {}},
      {"null with white space", "  null\n", {}},
      {"null member leaves the field empty", R"({"type":null,"sample_rate":null})", {}},
      {"null after a value keeps the value", R"({"type":"a","type":null})", {"a", "", 0, "", ""}},
      {"keys in any letter case",
       R"({"TYPE":"audio","Data":"QQ==","Sample_Rate":8000})",
       {"audio", "", 8000, "", "QQ=="}},
      {"long s folds to s",
       "{\"\xc5\xbf"
       "ample_rate\":8000}",
       {"", "", 8000, "", ""}},
      {"look-alike letter does not fold", "{\"t\xd1\x83pe\":\"x\"}", {}},
      {"escaped key", R"({"\u0074ype":"stop"})", {"stop", "", 0, "", ""}},
      {"later duplicate wins", R"({"type":"a","type":"b"})", {"b", "", 0, "", ""}},
      {"later case-folded duplicate wins", R"({"type":"a","Type":"b"})", {"b", "", 0, "", ""}},
      {"exact key after a folded one wins", R"({"TYPE":"a","type":"b"})", {"b", "", 0, "", ""}},
      {"unknown members of every kind ignored",
       R"({"extra":{"a":[1,-2.5e3,{"b":null}],"c":true},"n":1.5,"s":"x","type":"start"})",
       {"start", "", 0, "", ""}},
      {"unknown member may be deeply nested",
       "{\"x\":" + nested(9999) + ",\"type\":\"a\"}",
       {"a", "", 0, "", ""}},
      {"sample_rate zero", R"({"sample_rate":0})", {}},
      {"sample_rate minus zero", R"({"sample_rate":-0})", {}},
      {"sample_rate negative", R"({"sample_rate":-5})", {"", "", -5, "", ""}},
      {"sample_rate int64 max",
       R"({"sample_rate":9223372036854775807})",
       {"", "", INT64_MAX, "", ""}},
      {"sample_rate int64 min",
       R"({"sample_rate":-9223372036854775808})",
       {"", "", INT64_MIN, "", ""}},
      {"chinese text", R"({"type":"你好"})", {"你好", "", 0, "", ""}},
      {"escapes",
       R"({"type":"\"\\\/\b\f\n\r\t\u00e9\u4f60"})",
       {"\"\\/\b\f\n\r\t\xc3\xa9\xe4\xbd\xa0", "", 0, "", ""}},
      {"surrogate pair", R"({"type":"\ud83c\udfa4"})", {"\xf0\x9f\x8e\xa4", "", 0, "", ""}},
      {"lone high surrogate", R"({"type":"\ud800x"})", {kFFFD + "x", "", 0, "", ""}},
      {"high surrogate before a plain escape",
       R"({"type":"\ud800\u0041"})",
       {kFFFD + "A", "", 0, "", ""}},
      {"lone low surrogate", R"({"type":"\udc00"})", {kFFFD, "", 0, "", ""}},
      {"invalid byte in a string",
       "{\"type\":\"a\xff"
       "b\"}",
       {"a" + kFFFD + "b", "", 0, "", ""}},
      {"truncated sequence: one replacement per byte",
       "{\"type\":\"\xe4\xb8\"}",
       {kFFFD + kFFFD, "", 0, "", ""}},
      {"DEL and NUL escape allowed",
       "{\"type\":\"\x7f\\u0000\"}",
       {std::string("\x7f\0", 2), "", 0, "", ""}},
  };
  for (const auto& c : cases) {
    const Result<ClientMessage> got = decodeClientMsg(c.payload);
    // ASSERT ends the test at this case, because the lines below read the value and a failed
    // Result has none.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->type, c.want.type) << c.name;
    EXPECT_EQ(got->model, c.want.model) << c.name;
    EXPECT_EQ(got->sampleRate, c.want.sampleRate) << c.name;
    EXPECT_EQ(got->format, c.want.format) << c.name;
    EXPECT_EQ(got->data, c.want.data) << c.name;
  }
}

// One case has to fail with a text that contains wantText; the rest of the message is free to
// change.
struct DecodeFail {
  std::string name;
  std::string payload;
  std::string wantText;  // the error text, or a part of it
};

TEST(DecodeClientMsg, RefusesWrongTypesNonObjectsAndBadSyntax) {
  // An integer is judged by how it is written, so 16000.0 and 1E4 are refused although their
  // values are whole. A type error is held back until the text has been read to its end: in
  // {"type":1,} the stray comma is reported and not the number. With two type errors the first is
  // kept. Echoed numbers are cut at 40 characters: "1." and 38 fives, then three dots. In 016000
  // the 0 is a complete number, so the complaint is about the 1 that follows the member. 10000
  // arrays inside the object make 10001 levels, one too many.
  const std::vector<DecodeFail> cases = {
      {"sample_rate as a string", R"({"type":"start","sample_rate":"16000"})",
       "sample_rate: expected an integer, got a string"},
      {"sample_rate with a fraction", R"({"sample_rate":16000.5})",
       R"(sample_rate: expected an integer, got "16000.5")"},
      {"sample_rate with an integral fraction", R"({"sample_rate":16000.0})", R"(got "16000.0")"},
      {"sample_rate with an exponent", R"({"sample_rate":1.6e4})", R"(got "1.6e4")"},
      {"sample_rate with a plain exponent", R"({"sample_rate":1E4})", R"(got "1E4")"},
      {"sample_rate past int64 max", R"({"sample_rate":9223372036854775808})",
       R"(got "9223372036854775808")"},
      {"sample_rate past int64 min", R"({"sample_rate":-9223372036854775809})",
       R"(got "-9223372036854775809")"},
      {"sample_rate as a boolean", R"({"sample_rate":true})", "got a boolean"},
      {"sample_rate as an object", R"({"sample_rate":{}})", "got an object"},
      {"long number cut in the error", "{\"sample_rate\":1." + std::string(100, '5') + "}",
       "got \"1." + std::string(38, '5') + "...\""},
      {"type as a number", R"({"type":1})", "type: expected a string, got a number"},
      {"model as a boolean", R"({"model":false})", "model: expected a string, got a boolean"},
      {"format as an array", R"({"format":["pcm"]})", "format: expected a string, got an array"},
      {"data as an object", R"({"data":{"b64":"QQ=="}})", "data: expected a string, got an object"},
      {"case-folded key with a wrong type", R"({"Type":1})", "type: expected a string"},
      {"first type error is reported", R"({"type":1,"model":2})", "type: expected a string"},
      {"array", R"([{"type":"start"}])", "expected an object, got an array"},
      {"string", R"("start")", "expected an object, got a string"},
      {"number", "42", "expected an object, got a number"},
      {"boolean", "true", "expected an object, got a boolean"},
      {"empty", "", "unexpected end of input"},
      {"white space only", " \n", "unexpected end of input"},
      {"unterminated object", R"({"type":"start")", "unexpected end of input"},
      {"unterminated string", R"({"type":"sta)", "unexpected end of input"},
      {"trailing text", R"({"type":"stop"} x)", "invalid character 'x' after the value"},
      {"second value", R"({"type":"stop"}{})", "invalid character '{' after the value"},
      {"trailing text after null", "null null", "after the value"},
      {"syntax error wins over an earlier type error", R"({"type":1,})",
       "looking for an object key"},
      {"trailing comma", R"({"type":"stop",})", "looking for an object key"},
      {"missing colon", R"({"type" "stop"})", "after an object key"},
      {"missing comma", R"({"type":"stop" "model":"m"})", "after an object member"},
      {"single quotes", R"({'type':'stop'})", "invalid character '\\'' looking for an object key"},
      {"unquoted key", R"({type:"stop"})", "looking for an object key"},
      {"control character in a string", "{\"type\":\"a\x01\"}", "control character in a string"},
      {"raw line feed in a string", "{\"type\":\"a\nb\"}", "control character in a string"},
      {"unknown escape", R"({"type":"\x41"})", "in a string escape"},
      {"short unicode escape", R"({"type":"\u41"})", "in a string escape"},
      {"leading zero", R"({"sample_rate":016000})", "after an object member"},
      {"bare minus", R"({"sample_rate":-})", "in a number"},
      {"fraction without digits", R"({"sample_rate":1.})", "in a number"},
      {"exponent without digits", R"({"sample_rate":1e})", "in a number"},
      {"plus sign", R"({"sample_rate":+5})", "looking for a value"},
      {"NaN", R"({"sample_rate":NaN})", "looking for a value"},
      {"misspelt literal", R"({"type":nul})", "in a literal"},
      {"bad value in an unknown member", R"({"x":[1,],"type":"a"})", "looking for a value"},
      {"byte order mark", "\xef\xbb\xbf{}", "non-ASCII byte"},
      {"nesting past Go's limit", "{\"x\":" + nested(10000) + "}", "nesting too deep"},
  };
  for (const auto& c : cases) {
    const Result<ClientMessage> got = decodeClientMsg(c.payload);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().text().find(c.wantText), std::string::npos)
        << c.name << ": " << got.error().text();
  }
}

struct WireCase {
  std::string name;
  BridgeMessage msg;
  std::string want;
};

TEST(BridgeMsgWire, FieldOrderOmissionsAndEscapes) {
  const std::vector<WireCase> cases = {
      {"started", {"started", "", false, "", ""}, "{\"type\":\"started\"}\n"},
      {"finished", {"finished", "", false, "", ""}, "{\"type\":\"finished\"}\n"},
      {"empty type still written", {}, "{\"type\":\"\"}\n"},
      {"partial",
       {"partial", "你好世", false, "", ""},
       "{\"type\":\"partial\",\"text\":\"你好世\"}\n"},
      {"final",
       {"final", "好的", true, "", ""},
       "{\"type\":\"final\",\"text\":\"好的\",\"sentence_end\":true}\n"},
      {"error",
       {"error", "", false, "dashscope: quota", "rate_limit"},
       "{\"type\":\"error\",\"error\":\"dashscope: quota\",\"code\":\"rate_limit\"}\n"},
      {"every member in field order",
       {"t", "x", true, "e", "c"},
       "{\"type\":\"t\",\"text\":\"x\",\"sentence_end\":true,\"error\":\"e\",\"code\":\"c\"}\n"},
      {"html characters",
       {"partial", "a<b>&c", false, "", ""},
       "{\"type\":\"partial\",\"text\":\"a\\u003cb\\u003e\\u0026c\"}\n"},
      {"separators, quotes and control characters",
       {"partial", "\xe2\x80\xa8\xe2\x80\xa9\"\\\n\x01", false, "", ""},
       "{\"type\":\"partial\",\"text\":\"\\u2028\\u2029\\\"\\\\\\n\\u0001\"}\n"},
      {"invalid UTF-8 replaced",
       {"error", "", false, "bad \xff", "bridge_internal"},
       "{\"type\":\"error\",\"error\":\"bad " + kFFFD + "\",\"code\":\"bridge_internal\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeBridgeMsg(c.msg), c.want) << c.name;
  }
}

TEST(StreamEventID, PrefixUnderscoreAndUnixMillis) {
  using namespace std::chrono;
  // Midnight UTC at the start of 2025 is 1735689600 seconds after the epoch; with the 123 ms
  // added, the count is 1735689600123.
  const auto at = sys_days{year{2025} / January / 1} + 123ms;
  const std::int64_t millis = duration_cast<milliseconds>(at.time_since_epoch()).count();
  EXPECT_EQ(newEventIDAt("evt", millis), "evt_1735689600123");
  // An underscore inside the prefix is kept, so the time is what follows the last underscore, not
  // the first.
  EXPECT_EQ(newEventIDAt("audio_7", millis), "audio_7_1735689600123");
  EXPECT_EQ(newEventIDAt("evt", 0), "evt_0");
}

TEST(StreamEventID, UsesTheWallClock) {
  using namespace std::chrono;
  auto nowMillis = [] {
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  };
  // The clock can't be fixed for newEventID, so its time is held between a reading before the call
  // and one after it. Equal values pass, since the three calls often fall within one millisecond.
  const std::int64_t before = nowMillis();
  const std::string id = newEventID("evt");
  const std::int64_t after = nowMillis();
  // rfind with a start of 0 can match only at the beginning, so this is a test of the prefix. It
  // must pass before the four characters are cut off and the rest is read as a number.
  ASSERT_EQ(id.rfind("evt_", 0), 0u) << id;
  const std::int64_t got = std::stoll(id.substr(4));
  EXPECT_GE(got, before);
  EXPECT_LE(got, after);
}

struct MapCase {
  std::string name;
  std::string raw;
  json want;
};

TEST(StreamParseJSONMap, DecodesObjectsAndNull) {
  // Null counts as an object without members, and bad text is repaired in keys as well as in
  // values. A later duplicate replaces the earlier member whole; the two are not merged. The last
  // case puts 127 arrays in an object, which makes 128 levels, the deepest that is accepted.
  const std::vector<MapCase> cases = {
      {"null is an empty object", "null", json::object()},
      {"null with white space", " null \n", json::object()},
      {"empty object", "{}", json::object()},
      {"upstream event",
       R"({"type":"error","error":{"message":"m","code":"c"},"list":[1,"a",null,true]})",
       json{{"type", "error"},
            {"error", {{"message", "m"}, {"code", "c"}}},
            {"list", {1.0, "a", nullptr, true}}}},
      {"later duplicate wins", R"({"a":{"x":1},"a":"v"})", json{{"a", "v"}}},
      {"invalid UTF-8 replaced", "{\"text\":\"\xe4\xbd\xa0\xff\"}",
       json{{"text", "\xe4\xbd\xa0" + kFFFD}}},
      {"lone surrogate replaced", R"({"k\udc00":"\ud800"})", json{{"k" + kFFFD, kFFFD}}},
      {"nesting within the limit", "{\"x\":" + nested(127) + "}",
       json::parse("{\"x\":" + nested(127) + "}")},
  };
  for (const auto& c : cases) {
    const Result<json> got = parseJSONMap(c.raw);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(StreamParseJSONMap, HoldsNumbersAsDoubles) {
  // The table above can't show how a number is stored, because nlohmann's comparison treats 1 and
  // 1.0 as equal. The type is therefore asked for directly, also for a value written without a
  // fraction.
  const Result<json> got = parseJSONMap(R"({"i":16000,"f":-1.5e-3,"big":18446744073709551616})");
  ASSERT_TRUE(got.ok()) << got.error().text();
  for (const char* key : {"i", "f", "big"}) {
    EXPECT_TRUE(got->at(key).is_number_float()) << key;
  }
  EXPECT_EQ(got->at("i").get<double>(), 16000.0);
  EXPECT_EQ(got->at("f").get<double>(), -1.5e-3);
  // This is 2 to the power of 64, one more than an unsigned 64-bit integer can hold. A double
  // holds it exactly, so comparing for equality is sound.
  EXPECT_EQ(got->at("big").get<double>(), 18446744073709551616.0);
}

TEST(StreamParseJSONMap, RefusesNonObjectsAndBadText) {
  // A syntax error takes precedence over the wrong kind of value: "[1 2]" is reported for the
  // missing comma, not for being an array. A number beyond the range of a double is an error and
  // does not become infinity. With 128 arrays in the object the depth is 129, one past the limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "expected an object, got an array"},
      {R"("session.created")", "expected an object, got a string"},
      {"1", "expected an object, got a number"},
      {"false", "expected an object, got a boolean"},
      {"", "unexpected end of input"},
      {R"({"type":"a"} {"type":"b"})", "after the value"},
      {R"({"type":"a")", "unexpected end of input"},
      {"{\"a\":1,}", "looking for an object key"},
      {"[1 2]", "after an array element"},
      {"{\"a\":1e400}", "number out of range"},
      {"not json", "invalid character 'o' in a literal"},
      {"{\"x\":" + nested(128) + "}", "nesting too deep"},
  };
  for (const auto& [raw, wantText] : cases) {
    const Result<json> got = parseJSONMap(raw);
    ASSERT_FALSE(got.ok()) << raw.substr(0, 40);
    EXPECT_NE(got.error().text().find(wantText), std::string::npos)
        << raw.substr(0, 40) << ": " << got.error().text();
  }
}

// Set-up wraps these texts and classifies them; no phrase of another code
// may hide in them, offsets and echoed characters included.
TEST(StreamParseJSONMap, ErrorTextsClassifyAsHandshakeFailures) {
  // The lengths are chosen so that a position quoted in the message would read 500 or 401, digits
  // that stand for other codes in the cloud's words. The run of e followed by "of" would spell eof
  // if the message repeated the end of the input, and "dns" does the same for a quoted value.
  const std::vector<std::string> inputs = {
      "",
      std::string(500, ' ') + "x",
      std::string(401, ' ') + "{\"a\":1,}",
      "{\"a\":\"" + std::string(429, 'e') + "of",
      "{\"a\":\"\\q\"}",
      "{\"a\":\"\x01\"}",
      "[",
      "{\"a\":1e999}",
      "\"dns\"",
      "123",
      "{} 5",
      nested(10001),
  };
  for (const auto& raw : inputs) {
    const Result<json> got = parseJSONMap(raw);
    ASSERT_FALSE(got.ok()) << raw.substr(0, 40);
    const Error wrapped = got.error().wrap("parse handshake event");
    // cloudSetup falls back to the handshake code when nothing else applies, so any other result
    // means that the kind or a phrase took over.
    EXPECT_EQ(classifyBridgeErr(wrapped, Step::cloudSetup), kCodeUpstreamHandshake)
        << wrapped.text();
  }
}

struct GetStringCase {
  std::string name;
  json object;
  std::string key;
  std::string want;
};

// Picked without the object, an event's string members are what getString
// finds in parseJSONMap's object, and picking fails exactly where parsing does.
TEST(StreamPickStringMembers, AgreesWithTheParsedObject) {
  // Inside an event this gives 129 levels, which both functions have to refuse. Further down,
  // substr takes one bracket off each end; that leaves 127 arrays and 128 levels, which both have
  // to accept.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const std::vector<std::string> events = {
      R"({"type":"conversation.item.input_audio_transcription.text","text":"你好","stash":"世"})",
      R"({"type":"a","type":"b"})",
      R"({"type":"a","type":7})",
      R"({"type":7,"type":"a"})",
      R"({"\u0074ype":"escaped key","text":"\u4f60\n"})",
      R"({"Type":"other case","text":null,"stash":{"text":"nested"}})",
      R"({"type":"x","n":1e400})",
      R"({"type":"x","n":-1.5e300,"deep":[[[{"a":[1,2,{"b":null}]}]]]})",
      R"({"type":"x","d":)" + deep + "}",
      R"({"type":"x","d":)" + deep.substr(1, deep.size() - 2) + "}",
      "null",
      " \n{}\t",
      R"({"type":"x"} trailing)",
      R"({"type":"x",})",
      R"({"type" "x"})",
      R"(["type","x"])",
      R"("type")",
      "",
      "{\"type\":\"bad \xff byte\"}",
      R"({"type":"unterminated)",
  };
  for (const auto& raw : events) {
    const auto whole = parseJSONMap(raw);
    // Results come back in the order of the names asked for, which is why they are read by index
    // below.
    const auto picked = platform::pickStringMembers(raw, {"type", "text", "stash"});
    // A fault in a member nobody asked for still has to fail the pick: 1e400 under "n" is refused
    // even though only type, text and stash are wanted.
    ASSERT_EQ(picked.has_value(), whole.ok()) << raw;
    if (!picked) continue;
    EXPECT_EQ((*picked)[0], getString(*whole, "type")) << raw;
    EXPECT_EQ((*picked)[1], getString(*whole, "text")) << raw;
    EXPECT_EQ((*picked)[2], getString(*whole, "stash")) << raw;
  }
  // The loop proves only that both ways agree. This fixes the value itself: a later duplicate that
  // is no string wipes out the earlier "a", so the result is empty and not the last string seen.
  const auto later = platform::pickStringMembers(R"({"type":"a","type":7})", {"type"});
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ((*later)[0], "");
}

TEST(StreamGetString, OnlyStringMembersUnchanged) {
  // Absent, empty and wrongly typed members give the same empty string, so a caller can't tell
  // them apart. A receiver that is an array or null gives it too and must not throw, which lets
  // callers pass a nested value without checking it first. Unlike the client's record, the key has
  // to match in letter case.
  const std::vector<GetStringCase> cases = {
      {"string member", json{{"type", "session.created"}}, "type", "session.created"},
      {"not trimmed", json{{"text", "  你好 "}}, "text", "  你好 "},
      {"empty string", json{{"text", ""}}, "text", ""},
      {"number", json{{"type", 1.0}}, "type", ""},
      {"null", json{{"type", nullptr}}, "type", ""},
      {"object", json{{"type", {{"a", "b"}}}}, "type", ""},
      {"absent", json{{"other", "x"}}, "type", ""},
      {"key is case-sensitive", json{{"Type", "x"}}, "type", ""},
      {"empty object", json::object(), "type", ""},
      {"not an object", json::array({"type"}), "type", ""},
      {"null receiver", json(), "type", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getString(c.object, c.key), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zemlo::stream
