#pragma once
// "/v1/transcribe-sync": one uploaded audio file, sent as a base64 data URI
// to the one-shot recognition model (with the hotword corpus as a system
// message) in a single upstream call; the reply carries the text.
//
// The upload is never held three times over: the form keeps the file part
// (in memory up to the budget, else in a temporary file) and the upstream
// body is made while it is sent, the base64 encoded piece by piece between
// the JSON before and after it.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/dialer.h"
#include "platform/error.h"
#include "platform/net/http_server.h"
#include "platform/multipart/form.h"

namespace zemlo {

// File bytes held in memory by one request's form; beyond it, temporary files.
inline constexpr std::uint64_t kTranscribeMemoryBudget = 50ull << 20;
// The whole upstream call: connecting, sending, waiting for and reading the reply.
inline constexpr std::chrono::seconds kTranscribeTimeout{60};

struct TranscribeOptions {
  platform::Clock::duration timeout = kTranscribeTimeout;
  platform::DialOptions dial;
};

struct TranscribeSyncConfig {
  std::string apiKey;
  TranscribeOptions call;
  std::uint64_t memoryBudget = kTranscribeMemoryBudget;
  std::string tempDir;  // where uploads spill; "" for platform::multipart::kDefaultTempDir
};

// The handler of "/v1/transcribe-sync"; it keeps the key.
http::Handler transcribeSyncHandlerWith(TranscribeSyncConfig config);

// The wire form of the request body around the base64 text of the audio:
// prefix + base64 + suffix is the compact wire JSON of requestBody.
struct RequestBodyFrame {
  std::string prefix;  // ends with "data:audio/wav;base64,"
  std::string suffix;
};
RequestBodyFrame requestBodyFrame(std::string_view model, std::string_view corpusText);

// Recognises the audio. cancel (when connected) abandons the call. A failure
// to read the audio while it is sent is also kept by audio.readFailure().
boost::asio::awaitable<Result<std::string>> transcribeWithQwen3(
    boost::asio::cancellation_slot cancel, const std::string& apiKey,
    const platform::multipart::FileContent& audio, TranscribeOptions options = {});

// The text at output.choices[0].message.content[0].text of a reply body
// ("" when that item has none); none when there is no first choice or it has
// no content item. Fails when the body is not JSON of that shape.
Result<std::optional<std::string>> decodeTranscribeReply(std::string_view body);

}  // namespace zemlo
