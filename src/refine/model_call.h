#pragma once
// The chat-model call behind "/v1/refine": the request body, the reading of
// the reply and the guard against answers far longer than the input.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "platform/net/dialer.h"
#include "platform/error.h"
#include "platform/net/https_client.h"

namespace zemlo::refine {

inline constexpr std::chrono::seconds kModelCallLimit{10};
inline constexpr int kMaxTokens = 500;

struct ModelCallOptions {
  // Covers connecting, sending and reading the whole reply.
  platform::Clock::duration timeout = kModelCallLimit;
  platform::DialOptions dial;
};

// The text between transcription tags, as the user message carries it.
std::string wrapTranscription(std::string_view text);

// The chat request in its wire form: sorted keys, no trailing line feed.
std::string chatRequestBody(const std::string& systemPrompt, const std::string& text);

// The first choice's content, or why there is none ("status 500: body",
// "unmarshal: ...", "empty response from model").
Result<std::string> chatReplyContent(const platform::HttpsResponse& response);

// Unicode code points; each invalid UTF-8 byte counts as one.
std::size_t countCodePoints(std::string_view text);

// The answer, or the input (with a log line) when the answer has more than
// three times as many code points.
std::string applyLengthGuard(const std::string& input, std::string output);

// The refined text; never tied to the incoming request, so a client that
// hangs up does not cancel it.
boost::asio::awaitable<Result<std::string>> callQwenRefine(std::string apiKey,
                                                           std::string systemPrompt,
                                                           std::string text,
                                                           ModelCallOptions options = {});

}  // namespace zemlo::refine
