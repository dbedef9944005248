/*
 * Sends one chat request to the model and reduces the reply to plain text or an error.
 * callQwenRefine checks the address, builds headers and body, waits for the reply, has
 * chatReplyContent pick out the first choice's text, and last compares its length with the
 * input's. Errors are wrapped with a stage name such as "http" or "unmarshal", which shows how far
 * the call got.
 */
#include "refine/model_call.h"

#include <nlohmann/json.hpp>

#include "platform/sys/logger.h"
#include "platform/text/text.h"
#include "platform/async/aliases.h"
#include "platform/json/lenient.h"
#include "platform/net/url.h"
#include "platform/json/wire_json.h"
#include "upstream.h"

namespace zemlo::refine {
namespace {

using nlohmann::json;
using platform::jsonKind;
using platform::parseJsonValue;
using platform::Trailing;

// The member key of an object; null when absent. Null, like absence,
// leaves the value empty.
Result<const json*> member(const json* object, const char* key, json::value_t expected,
                           const char* path) {
  // Passing null through lets firstContent chain its lookups: an absent message makes its content
  // absent too.
  if (object == nullptr) return static_cast<const json*>(nullptr);
  auto it = object->find(key);
  if (it == object->end() || it->is_null()) return static_cast<const json*>(nullptr);
  if (it->type() != expected) {
    return Error(std::string(path) + ": expected " + jsonKind(json(expected)) + ", got " +
                 jsonKind(*it));
  }
  return &*it;
}

// A wrong type is an error, but a missing or null step just gives an empty string:
// {"choices":[{"message":{"content":"Hi"}}]} gives "Hi", while {"choices":[]} gives "", which
// chatReplyContent then turns into an error.
Result<std::string> firstContent(const json& reply) {
  if (!reply.is_object() && !reply.is_null()) {
    return Error("expected an object, got " + jsonKind(reply));
  }
  const json* root = reply.is_object() ? &reply : nullptr;
  auto choices = member(root, "choices", json::value_t::array, "choices");
  if (!choices.ok()) return choices.error();
  if (*choices == nullptr || (*choices)->empty()) return std::string();
  const json& first = (**choices)[0];
  if (!first.is_object() && !first.is_null()) {
    return Error("choices[0]: expected an object, got " + jsonKind(first));
  }
  auto message = member(first.is_object() ? &first : nullptr, "message", json::value_t::object,
                        "choices[0].message");
  if (!message.ok()) return message.error();
  auto content = member(*message, "content", json::value_t::string, "choices[0].message.content");
  if (!content.ok()) return content.error();
  return *content == nullptr ? std::string() : (*content)->get<std::string>();
}

}  // namespace

std::string wrapTranscription(std::string_view text) {
  std::string wrapped = "<transcription>\n";
  wrapped.append(text);
  wrapped += "\n</transcription>";
  return wrapped;
}

std::string chatRequestBody(const std::string& systemPrompt, const std::string& text) {
  json messages = json::array();
  messages.push_back(json{{"content", systemPrompt}, {"role", "system"}});
  messages.push_back(json{{"content", wrapTranscription(text)}, {"role", "user"}});
  json body = json::object();
  body["max_tokens"] = kMaxTokens;
  body["messages"] = std::move(messages);
  body["model"] = std::string(upstream::kChatModel);
  body["temperature"] = 0.2;
  return platform::toWire(body);
}

Result<std::string> chatReplyContent(const platform::HttpsResponse& response) {
  // Comes before the status test, so a failure while reading is reported as such and the body is
  // neither parsed nor quoted.
  if (response.bodyError) return response.bodyError->wrap("read body");
  if (response.status != 200) {
    return Error("status " + std::to_string(response.status) + ": " + response.body);
  }
  auto reply = parseJsonValue(response.body, Trailing::kReject);
  if (!reply.ok()) return reply.error().wrap("unmarshal");
  auto content = firstContent(*reply);
  if (!content.ok()) return content.error().wrap("unmarshal");
  if (content->empty()) return Error("empty response from model");
  return content;
}

std::size_t countCodePoints(std::string_view text) {
  std::size_t count = 0;
  // decodeRune sets len on each turn, to 1 for a bad byte, so the loop also moves on through
  // invalid text: "a" followed by the byte FF counts as 2.
  for (std::size_t i = 0, len = 0; i < text.size(); i += len) {
    platform::decodeRune(text, i, len);
    ++count;
  }
  return count;
}

std::string applyLengthGuard(const std::string& input, std::string output) {
  const std::size_t in = countCodePoints(input);
  const std::size_t out = countCodePoints(output);
  // For an input of 10 code points, an answer of 30 is kept and one of 31 is replaced by the
  // input. An empty input skips the guard, which also keeps a zero divisor out of the log line
  // below.
  if (in == 0 || out <= 3 * in) return output;
  platform::logf("refine length guard: output %zu chars vs input %zu chars (%.1fx), returning original",
                 out, in, static_cast<double>(out) / static_cast<double>(in));
  return input;
}

// Takes its strings by value because text is still needed for the length guard after the wait,
// when a caller's own string may be gone.
boost::asio::awaitable<Result<std::string>> callQwenRefine(std::string apiKey,
                                                           std::string systemPrompt,
                                                           std::string text,
                                                           ModelCallOptions options) {
  platform::HttpsPost post;
  post.url = upstream::chatUrl();
  // The parsed form is dropped; the check only gives a bad address its own error before anything
  // is sent.
  if (auto url = platform::parseUrl(post.url); !url.ok()) {
    co_return url.error().wrap("new request");
  }
  post.headers = upstream::postHeaders(apiKey);
  post.body = chatRequestBody(systemPrompt, text);
  post.timeout = options.timeout;
  post.dial = std::move(options.dial);
  auto response = co_await platform::httpsPost(std::move(post));
  if (!response.ok()) co_return response.error().wrap("http");
  auto content = chatReplyContent(*response);
  if (!content.ok()) co_return content.error();
  co_return applyLengthGuard(text, std::move(*content));
}

}  // namespace zemlo::refine
