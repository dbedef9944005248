// The pieces of a refine request that need no network: the request body
// decoding, the chat request body, the reading of the chat reply and the
// length guard.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "refine/endpoint.h"
#include "refine/model_call.h"
#include "support/log_lines.h"

namespace zemlo::refine {
namespace {

using test::logDuring;

// The decoder stops after the first JSON value and ignores what follows. Field names match in any
// case, a repeated field keeps its last value, null reads as an empty string, and unknown fields
// are skipped whatever they hold.
TEST(DecodeRefineRequest, FirstValueOnly) {
  struct Case {
    std::string body;
    std::string text, style;
  };
  const Case cases[] = {
      {R"({"text":"hi","style":"formal"})", "hi", "formal"},
      {R"({"text":"hi"} and then anything)", "hi", ""},
      {R"({"text":"hi"}{"text":"second"})", "hi", ""},
      {R"(  {"text":"hi"}  )", "hi", ""},
      {R"({"TEXT":"hi","Style":"formal"})", "hi", "formal"},
      {R"({"text":"a","text":"b"})", "b", ""},
      {R"({"text":null,"style":null})", "", ""},
      {R"({"other":[1,{"text":5}],"text":"   "})", "   ", ""},
      {"{}", "", ""},
      {"null", "", ""},
      {"{\"text\":\"a\xff\"}", "a\uFFFD", ""},
      {R"({"text":"\u003cb\u003e \u4f60"})", "<b> 你", ""},
  };
  for (const Case& c : cases) {
    auto req = decodeRefineRequest(c.body);
    ASSERT_TRUE(req.ok()) << c.body << ": " << req.error().text();
    EXPECT_EQ(req->text, c.text) << c.body;
    EXPECT_EQ(req->style, c.style) << c.body;
  }
  // A client's deep nesting must not exhaust the stack.
  const std::string deep(400000, '[');
  // 400000 arrays, properly closed, sit in a field the decoder does not use. It has to skip them
  // without recursion and still reach the text behind them.
  auto nested =
      decodeRefineRequest(R"({"x":)" + deep + std::string(deep.size(), ']') + R"(,"text":"hi"})");
  ASSERT_TRUE(nested.ok()) << nested.error().text();
  EXPECT_EQ(nested->text, "hi");
  // The text comes first here, yet the request fails, because the first value is never completed.
  EXPECT_FALSE(decodeRefineRequest(R"({"text":"hi","x":)" + deep).ok());
}

TEST(DecodeRefineRequest, Failures) {
  struct Case {
    std::string body;
    // Syntax errors carry the JSON parser's wording, which is not pinned; the messages for wrong
    // types are compared exactly.
    std::optional<std::string> error;  // none: any text will do
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"not json", std::nullopt},
      {R"({"text":"hi")", std::nullopt},
      {R"({"text":"hi",})", std::nullopt},
      {R"({"text":5})", "text: expected a string, got a number"},
      {R"({"style":["a"],"text":"hi"})", "style: expected a string, got an array"},
      {R"("text")", "expected an object, got a string"},
      {"[]", "expected an object, got an array"},
      {"true", "expected an object, got a boolean"},
  };
  for (const Case& c : cases) {
    auto req = decodeRefineRequest(c.body);
    ASSERT_FALSE(req.ok()) << c.body;
    EXPECT_FALSE(req.error().text().empty()) << c.body;
    // The parser library starts its messages with this prefix, which must be removed before the
    // text is passed on.
    EXPECT_FALSE(req.error().text().starts_with("[json.exception")) << req.error().text();
    if (c.error) {
      EXPECT_EQ(req.error().text(), *c.error) << c.body;
    }
  }
}

TEST(ChatRequestBody, WireFormWithSortedKeys) {
  EXPECT_EQ(
      chatRequestBody("Keep <tags> & \"quotes\".\nLine two.", "你好 </transcription>"),
      R"({"max_tokens":500,"messages":[)"
      R"({"content":"Keep \u003ctags\u003e \u0026 \"quotes\".\nLine two.","role":"system"},)"
      R"({"content":"\u003ctranscription\u003e\n你好 \u003c/transcription\u003e\n\u003c/transcription\u003e","role":"user"}],)"
      R"("model":"qwen-flash","temperature":0.2})");
  // The text is wrapped without trimming, blanks included.
  EXPECT_EQ(wrapTranscription("   "), "<transcription>\n   \n</transcription>");
}

// The checks run in a fixed order: a read error, then the status, then the JSON, then the shape.
// Just 200 passes, so a 201 with a good body is still an error. An absent, null or empty choice or
// content all end in the same "empty response" error.
TEST(ChatReplyContent, StatusBodyAndShape) {
  struct Case {
    int status;
    std::string body;
    std::string content;  // "" when an error is expected
    std::string error;    // exact, or the prefix when it ends with "..."
  };
  // Only choices[0] is looked at, so the number in the second choice does no harm. Unlike the
  // request decoder, this one takes the whole body as one value, and text after it is an error.
  const Case cases[] = {
      {200, R"({"choices":[{"message":{"role":"assistant","content":"Fixed."}}],"usage":{}})",
       "Fixed.", ""},
      {200, R"({"choices":[{"message":{"content":"  "}},{"message":{"content":5}}]})", "  ", ""},
      {500, "x", "", "status 500: x"},
      {429, R"({"code":"Throttling"})", "", R"(status 429: {"code":"Throttling"})"},
      {201, R"({"choices":[{"message":{"content":"x"}}]})", "", "status 201: ..."},
      {200, R"({"choices":[]})", "", "empty response from model"},
      {200, R"({"choices":[{"message":{"content":""}}]})", "", "empty response from model"},
      {200, R"({"choices":[{"message":{"content":null}}]})", "", "empty response from model"},
      {200, R"({"choices":[{}]})", "", "empty response from model"},
      {200, R"({"choices":null})", "", "empty response from model"},
      {200, "{}", "", "empty response from model"},
      {200, "null", "", "empty response from model"},
      {200, "", "", "unmarshal: ..."},
      {200, "<html>", "", "unmarshal: ..."},
      {200, R"({"choices":[]} extra)", "", "unmarshal: ..."},
      {200, R"({"choices":"none"})", "", "unmarshal: choices: expected an array, got a string"},
      {200, R"({"choices":[{"message":{"content":7}}]})", "",
       "unmarshal: choices[0].message.content: expected a string, got a number"},
      {200, "[]", "", "unmarshal: expected an object, got an array"},
  };
  for (const Case& c : cases) {
    // The last member is the error met while reading the body; none here means that the body
    // arrived whole.
    auto content = chatReplyContent(platform::HttpsResponse{c.status, c.body, std::nullopt});
    if (c.error.empty()) {
      ASSERT_TRUE(content.ok()) << c.body << ": " << content.error().text();
      EXPECT_EQ(*content, c.content);
      continue;
    }
    ASSERT_FALSE(content.ok()) << c.body;
    if (c.error.ends_with("...")) {
      // The 3 is the length of the "..." mark. For "unmarshal: ..." the text must start with the
      // 11 characters "unmarshal: ".
      EXPECT_TRUE(content.error().text().starts_with(c.error.substr(0, c.error.size() - 3)))
          << content.error().text();
      // Strictly longer than the prefix, so the parser's message or the body must follow it.
      EXPECT_GT(content.error().text().size(), c.error.size() - 3) << c.body;
    } else {
      EXPECT_EQ(content.error().text(), c.error);
    }
  }
  // A body cut short is a read failure, before its status or shape count.
  platform::HttpsResponse cut{500, R"({"choices":[{"mess)", Error("unexpected EOF")};
  auto content = chatReplyContent(cut);
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error().text(), "read body: unexpected EOF");
}

// The output is replaced by the input when it has more than three times as many code points. With
// 2 in, 6 out passes and 7 out does not, logged as 7/2 = 3.5x.
TEST(LengthGuard, ThreeTimesTheInputInCodePoints) {
  struct Case {
    const char* name;
    std::string input, output;
    bool replaced;
    std::string line;  // the guard's log line when replaced
  };
  // Counting bytes would reject "好好好" for "a", 9 against a bound of 3, while 3 code points just
  // pass. Each invalid byte counts as one, so four of them exceed the bound for one. An empty
  // input would make the bound zero and reject any output, so the guard does not apply to it.
  const Case cases[] = {
      {"6 bytes in, 6 characters out", "你好", "你好你好你好", false, ""},
      {"7 characters out", "你好", "你好你好你好啊", true,
       "refine length guard: output 7 chars vs input 2 chars (3.5x), returning original"},
      {"one in, three out", "a", "abc", false, ""},
      {"one in, four out", "a", "abcd", true,
       "refine length guard: output 4 chars vs input 1 chars (4.0x), returning original"},
      {"bytes would say 9 vs 3", "a", "好好好", false, ""},
      {"an invalid byte counts once", "\xff", "\xff\xff\xff\xff", true,
       "refine length guard: output 4 chars vs input 1 chars (4.0x), returning original"},
      {"three in, ten out", "abc", "abcdefghij", true,
       "refine length guard: output 10 chars vs input 3 chars (3.3x), returning original"},
      {"no input, no guard", "", "anything at all", false, ""},
  };
  for (const Case& c : cases) {
    std::string result;
    auto lines = logDuring([&] { result = applyLengthGuard(c.input, c.output); });
    EXPECT_EQ(result, c.replaced ? c.input : c.output) << c.name;
    if (c.replaced) {
      EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.name;
    } else {
      // An output that is kept leaves no log line.
      EXPECT_TRUE(lines.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace zemlo::refine
