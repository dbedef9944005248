#pragma once
// One live dictation through zemlo's "/v1/stream", as the dictation app
// runs it: start, audio in 100 ms messages at the pace it was recorded (or
// faster), stop, and every message zemlo sends back.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace zemlo::client {

// 16 kHz, 16-bit mono PCM, read a piece at a time.
class PcmSource {
 public:
  virtual ~PcmSource() = default;
  // Up to max bytes; "" at the end.
  virtual Result<std::string> next(std::size_t max) = 0;
};

// PCM held in memory.
class PcmBuffer final : public PcmSource {
 public:
  explicit PcmBuffer(std::string pcm) : pcm_(std::move(pcm)) {}
  Result<std::string> next(std::size_t max) override;

 private:
  std::string pcm_;
  std::size_t at_ = 0;
};

// The audio part of a file.
class PcmFile final : public PcmSource {
 public:
  // Throws nothing: a file that cannot be read fails at the first next().
  PcmFile(const std::string& path, std::uint64_t offset, std::uint64_t size);
  ~PcmFile() override;
  PcmFile(const PcmFile&) = delete;
  PcmFile& operator=(const PcmFile&) = delete;
  Result<std::string> next(std::size_t max) override;

 private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t left_;
};

struct BridgeError {
  std::string code;
  std::string text;
};

struct StreamReport {
  double audioSeconds = 0;
  std::optional<std::chrono::steady_clock::duration> toStarted;       // "start" to "started"
  std::optional<std::chrono::steady_clock::duration> stopToFinished;  // "stop" to "finished"
  std::optional<BridgeError> error;  // zemlo's "error" message, when one came
  std::vector<std::string> finals;
};

struct StreamSettings {
  double speed = 1.0;  // 2 sends twice as fast as real time
  // Every message zemlo sends: the raw text and its JSON (an empty object
  // when it is not JSON).
  std::function<void(const std::string& raw, const nlohmann::json& message)> onMessage;
};

// An error only when zemlo could not be talked to (not listening, dropped
// the connection, silent past a limit); zemlo's own "error" message is in
// the report.
boost::asio::awaitable<Result<StreamReport>> streamAudio(std::uint16_t port,
                                                         std::shared_ptr<PcmSource> source,
                                                         StreamSettings settings);

}  // namespace zemlo::client
