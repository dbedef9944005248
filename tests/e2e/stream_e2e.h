#pragma once
// Shared pieces of the live-stream end-to-end tests: what the stand-in and
// zemlo say on the wire, stand-in script steps, and a fixture that runs
// zemlo against the stand-in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "support/close_recorder.h"
#include "support/proc_stats.h"
#include "standin/fake_cloud.h"
#include "support/http_client.h"
#include "support/log_lines.h"
#include "standin/ports.h"
#include "support/tcp_states.h"
#include "support/temp_dir.h"
#include "standin/test_ca.h"
#include "standin/wait.h"
#include "support/ws_client.h"
#include "support/zemlo_process.h"

namespace zemlo::test::stream_e2e {


using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// What the stand-in says.
const std::string kCreated = R"({"type":"session.created","session":{"id":"sess_1"}})";
const std::string kUpdated = R"({"type":"session.updated","session":{"id":"sess_1"}})";
const std::string kSessionFinished = R"({"type":"session.finished"})";
const std::string kTextEvent = "conversation.item.input_audio_transcription.text";
const std::string kCompletedEvent = "conversation.item.input_audio_transcription.completed";

inline std::string partialEvent(const std::string& text, const std::string& stash) {
  return json{{"type", kTextEvent}, {"text", text}, {"stash", stash}}.dump();
}
inline std::string finalEvent(const std::string& transcript) {
  return json{{"type", kCompletedEvent}, {"transcript", transcript}}.dump();
}
inline std::string errorEvent(const std::string& message) {
  return json{{"type", "error"}, {"error", {{"code", "InvalidParameter"}, {"message", message}}}}
      .dump();
}

// What zemlo writes: compact JSON in field order, then a line feed.
inline std::string wire(const ordered_json& value) {
  return value.dump() + "\n";
}
const std::string kStartedMsg = "{\"type\":\"started\"}\n";
const std::string kFinishedMsg = "{\"type\":\"finished\"}\n";
inline std::string partialMsg(const std::string& text) {
  return wire({{"type", "partial"}, {"text", text}});
}
inline std::string finalMsg(const std::string& text) {
  return wire({{"type", "final"}, {"text", text}, {"sentence_end", true}});
}
inline std::string errorMsg(const std::string& error, const std::string& code) {
  return wire({{"type", "error"}, {"error", error}, {"code", code}});
}

const std::string kCommit = "{\"type\":\"input_audio_buffer.commit\"}\n";
const std::string kFinish = "{\"type\":\"session.finish\"}\n";

inline std::string sessionUpdate(const std::string& eventId, const std::string& corpus = "") {
  std::string corpusMember =
      corpus.empty() ? "" : R"("corpus":{"text":)" + json(corpus).dump() + "},";
  return R"({"event_id":")" + eventId +
         R"(","session":{"input_audio_format":"pcm","input_audio_transcription":{)" + corpusMember +
         R"("language":"zh"},"modalities":["text"],"sample_rate":16000,"turn_detection":null},)"
         R"("type":"session.update"})"
         "\n";
}

inline std::string typeOf(const std::string& data) {
  auto value = json::parse(data, nullptr, false);
  if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) return "";
  return value["type"].get<std::string>();
}

inline std::string eventIdOf(const std::string& data) {
  auto value = json::parse(data, nullptr, false);
  if (!value.is_object() || !value.contains("event_id") || !value["event_id"].is_string())
    return "";
  return value["event_id"].get<std::string>();
}

// A prefix, an underscore and the Unix time in milliseconds (13 digits
// from 2001 to 2286).
inline bool isEventId(const std::string& id, const std::string& prefix) {
  return std::regex_match(id, std::regex(prefix + "_[0-9]{13}"));
}

inline void expectSessionUpdate(const WsMessage& m, const std::string& corpus = "") {
  auto id = eventIdOf(m.data);
  EXPECT_TRUE(isEventId(id, "evt")) << m.data;
  EXPECT_EQ(m.data, sessionUpdate(id, corpus));
  EXPECT_FALSE(m.binary);
}

inline void expectAppend(const WsMessage& m, int seq, const std::string& pcm) {
  auto id = eventIdOf(m.data);
  EXPECT_TRUE(isEventId(id, "audio_" + std::to_string(seq))) << m.data;
  EXPECT_EQ(m.data, R"({"audio":")" + base64(pcm) + R"(","event_id":")" + id +
                        R"(","type":"input_audio_buffer.append"})"
                        "\n");
  EXPECT_FALSE(m.binary);
}

// An "error" message with members in field order, its text starting with prefix.
inline void expectErrorMessage(const WsEvent& e, const std::string& prefix, const std::string& code) {
  ASSERT_TRUE(e.isMessage()) << e.describe();
  const std::string head = R"({"type":"error","error":")";
  const std::string tail = R"(","code":")" + code + "\"}\n";
  EXPECT_EQ(e.data.rfind(head + prefix, 0), 0u) << e.data;
  ASSERT_GE(e.data.size(), tail.size()) << e.data;
  EXPECT_EQ(e.data.substr(e.data.size() - tail.size()), tail) << e.data;
}

inline std::vector<std::string> dataOf(const std::vector<WsEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.isMessage()) out.push_back(e.data);
  }
  return out;
}

// --- the stand-in's side ---

// Reads until a message of this type arrives; false when the session ended
// or went quiet first.
inline bool receiveUntilType(RealtimePeer& peer, const std::string& type,
                      std::chrono::milliseconds limit = kWaitLimit) {
  for (;;) {
    auto got = peer.receive(limit);
    if (!got.isMessage()) return false;
    if (typeOf(got.message.data) == type) return true;
  }
}

// Announces the session, takes the configuration, confirms.
inline bool confirmSetup(RealtimePeer& peer) {
  return peer.sendText(kCreated) && peer.receive().isMessage() && peer.sendText(kUpdated);
}

// Set-up, then "session.finished" once the client's stop came through.
inline void finishOnStop(RealtimePeer& peer) {
  if (!confirmSetup(peer) || !receiveUntilType(peer, "session.finish")) return;
  peer.sendText(kSessionFinished);
  peer.silent();
}

class StreamE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& client : clients_) {
      for (const auto& m : client->transcript()) {
        EXPECT_EQ(m.find(kFakeApiKey), std::string::npos) << m;
      }
    }
    if (zemlo_) {
      EXPECT_EQ(zemlo_->output().find(kFakeApiKey), std::string::npos) << zemlo_->describe();
      EXPECT_EQ(zemlo_->logText().find(kFakeApiKey), std::string::npos);
    }
    for (const auto& s : cloud_.realtimeSessions()) EXPECT_EQ(s.scriptError, "");
    expectDescriptorsBack();
  }

  // Once its clients are gone, zemlo holds no more descriptors than it did
  // when it was idle after start-up.
  void expectDescriptorsBack() {
    if (!zemlo_ || !idleDescriptors_) return;
    clients_.clear();
    pid_t pid = zemlo_->process().pid();
    auto now = waitForIdleDescriptors(std::chrono::seconds(8));
    if (!now) return;  // the process is gone; its own test says whether that was right
    EXPECT_LE(*now, *idleDescriptors_) << "now:\n"
                                       << describeDescriptors(pid) << "idle:\n"
                                       << idleDescription_;
  }

  // Polls until zemlo holds no more descriptors than when it was idle; the
  // last count seen. A warm spare for the next session is no leak, so the
  // stand-in ends idle connections meanwhile, as a server whose keep-alive
  // time is over would, and zemlo must let go of them.
  std::optional<std::size_t> waitForIdleDescriptors(std::chrono::milliseconds timeout) {
    pid_t pid = zemlo_->process().pid();
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      cloud_.closeIdleConnections();
      auto now = waitForDescriptorsAtMost(pid, *idleDescriptors_, std::chrono::milliseconds(100));
      if (!now || *now <= *idleDescriptors_ || std::chrono::steady_clock::now() >= until) {
        return now;
      }
    }
  }

  // zemlo pointed at the stand-in (or at upstreamHost); prepare may add
  // files to its sandbox before it starts.
  ZemloProcess& startZemlo(const std::string& upstreamHost = "",
                           const std::function<void(const ZemloProcess&)>& prepare = nullptr) {
    auto options = zemloOptions();
    pointAtCloud(options, upstreamHost.empty() ? cloud_.host() : upstreamHost,
                 ca_.writeCaFile(caDir_.path()));
    return startZemloWith(options, prepare);
  }

  ZemloProcess& startZemloWith(const ZemloOptions& options,
                               const std::function<void(const ZemloProcess&)>& prepare = nullptr) {
    zemlo_ = std::make_unique<ZemloProcess>(options);
    if (prepare) prepare(*zemlo_);
    zemlo_->start();
    // Once a request was served, both listeners are open.
    (void)httpRequest(zemlo_->port(), "GET", "/health");
    idleDescriptors_ = idleDescriptorCount(zemlo_->process().pid());
    idleDescription_ = describeDescriptors(zemlo_->process().pid());
    return *zemlo_;
  }

  WsClient& connect(std::optional<std::string> origin = std::nullopt,
                    std::chrono::milliseconds timeout = kWaitLimit) {
    clients_.push_back(
        std::make_unique<WsClient>(zemlo_->port(), std::move(origin), kStreamPath, timeout));
    return *clients_.back();
  }

  // A client that sent its start message and was told "started".
  WsClient& startSession(std::chrono::milliseconds timeout = kWaitLimit) {
    auto& client = connect(std::nullopt, timeout);
    if (!client.upgraded())
      throw std::runtime_error("upgrade refused: " + std::to_string(client.status()));
    client.sendText(startMessage());
    auto started = client.receive();
    if (started.data != kStartedMsg) {
      throw std::runtime_error("no \"started\": " + started.describe() + "\n" + zemlo_->describe());
    }
    return client;
  }

  // Call as soon as the client saw its connection end: zemlo closes the
  // upstream connection first, so by then the kernel no longer holds it
  // established on either side.
  void expectUpstreamClosedFirst() {
    const auto last = cloud_.realtimeSessions().size() - 1;
    auto open = establishedConnectionsBetween(cloud_.port(), cloud_.realtimeSession(last).clientPort);
    if (open) {
      EXPECT_EQ(*open, 0) << "the upstream connection outlived the client's";
    }
    EXPECT_TRUE(cloud_.waitForSessionEnd(last));
  }

  std::vector<std::string> logged(const std::string& prefix) const {
    return messagesStartingWith(zemlo_->logText(), prefix);
  }

  TestCa ca_;
  TempDir caDir_;
  FakeCloud cloud_{cloudCert(ca_)};
  std::unique_ptr<ZemloProcess> zemlo_;
  std::vector<std::unique_ptr<WsClient>> clients_;
  std::optional<std::size_t> idleDescriptors_;
  std::string idleDescription_;

 private:
  // The fewest descriptors seen over a short while: the start-up probe's
  // connection may still be open at first.
  static std::optional<std::size_t> idleDescriptorCount(pid_t pid) {
    std::optional<std::size_t> fewest;
    for (int i = 0; i < 10; ++i) {
      auto count = openDescriptorCount(pid);
      if (count && (!fewest || *count < *fewest)) fewest = count;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fewest;
  }
};

}  // namespace zemlo::test::stream_e2e
