#pragma once
// A scripted stand-in for the DashScope cloud on 127.0.0.1 over real TLS:
// the realtime WebSocket endpoint, the HTTPS POST endpoints, 404 for the rest,
// and a listener that accepts TCP and never answers TLS. It records what
// clients send; records are snapshots, safe to read from any thread.
//
// Threads: one I/O thread owns every socket; each accepted realtime session
// runs the test's script on a thread of its own through RealtimePeer, whose
// calls block with time-outs and return as soon as the stand-in stops.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/aliases.h"
#include "standin/test_ca.h"
#include "standin/wait.h"

namespace zemlo::test {

inline constexpr std::string_view kRealtimePath = "/api-ws/v1/realtime";
inline constexpr std::string_view kGenerationPath =
    "/api/v1/services/aigc/multimodal-generation/generation";
inline constexpr std::string_view kChatPath = "/compatible-mode/v1/chat/completions";
// A made-up host name; proxies map it, nothing ever looks it up.
inline constexpr const char* kCloudName = "dashscope.test";

using platform::HeaderList;  // headers in the order they came or go

// A leaf for the stand-in: localhost, kCloudName, 127.0.0.1 and ::1.
TestCert cloudCert(const TestCa& ca, KeyType keyType = KeyType::kEcP256);

struct HandshakeRecord {
  std::string target;         // as sent, with the query
  std::string model;          // the decoded "model" query value, "" when absent
  std::string authorization;  // "" when absent
  std::string openAiBeta;     // "OpenAI-Beta", "" when absent
  HeaderList headers;

  // The first value, "" when absent (names compare case-insensitively).
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

struct CloseFrame {
  int code = 0;  // 0: the frame carried no code
  std::string reason;
};

struct RealtimeSession {
  HandshakeRecord handshake;
  std::size_t connection = 0;      // which accepted connection carried it, from 1
  std::uint16_t clientPort = 0;    // that connection's port on the client's side
  int refusedStatus = 0;  // 0: the upgrade was accepted
  bool dropped = false;   // the connection was closed instead of an answer
  std::vector<WsMessage> messages;
  std::optional<CloseFrame> clientClose;  // the close frame the client sent
  bool ended = false;                     // the connection is over
  std::string endError;                   // how it ended, for failure messages
  std::string scriptError;                // what the script threw, if anything
};

struct Received {
  enum class Kind { kMessage, kClosed, kTimeout };
  Kind kind = Kind::kTimeout;
  WsMessage message;                     // kMessage
  std::optional<CloseFrame> closeFrame;  // kClosed: the client's close frame, if one came

  bool isMessage() const { return kind == Kind::kMessage; }
  bool isClosed() const { return kind == Kind::kClosed; }
  bool timedOut() const { return kind == Kind::kTimeout; }
};

namespace detail {
struct Cloud;
struct Session;
}  // namespace detail

// The stand-in's side of one accepted realtime session, for scripts. When the
// script returns, the connection stays open (and recorded) until the client
// leaves; close it from the script to end it earlier. Do not sleep in a
// script: silent() waits and still returns promptly when the stand-in stops.
class RealtimePeer {
 public:
  explicit RealtimePeer(std::shared_ptr<detail::Session> session);

  const HandshakeRecord& handshake() const;
  // Block until the message is written; false when it could not be written
  // within timeout (it stays queued) or the connection is gone.
  bool sendText(std::string text, std::chrono::milliseconds timeout = kWaitLimit);
  bool sendBinary(std::string data, std::chrono::milliseconds timeout = kWaitLimit);
  // The next message not yet received by the script. Once the connection is
  // over and every message was taken: kClosed.
  Received receive(std::chrono::milliseconds timeout = kWaitLimit);
  // Sends a close frame (queued after earlier messages) and waits for the
  // close handshake; true when it completed.
  bool closeWith(int code, std::string reason = {}, std::chrono::milliseconds timeout = kWaitLimit);
  // Closes the socket: no close frame, no TLS close_notify.
  void dropTcp();
  // What a careless server does: a close frame (after earlier messages),
  // no wait for the client's echo, then the connection ends as `after` says.
  // kKeepOpen stops reading too, so the echo is never answered.
  enum class AfterClose { kKeepOpen, kResetTcp, kDropTls };
  void closeCarelessly(int code, AfterClose after);
  // Sends nothing and waits; true once the connection is over.
  bool silent(std::chrono::milliseconds timeout = kWaitLimit);
  // Stops reading from the socket once the read in flight has taken one
  // message: the client's messages stay unread and its writes back up.
  // Returns once the pause is in effect.
  void pauseReading();
  void resumeReading();
  // pauseReading(), wait for duration (or the stand-in to stop), resumeReading().
  void stopReading(std::chrono::milliseconds duration);
  bool ended() const;

 private:
  std::shared_ptr<detail::Session> session_;
};

using RealtimeScript = std::function<void(RealtimePeer&)>;

struct HttpReply {
  HttpReply(int replyStatus = 200, std::string replyBody = {})
      : status(replyStatus), body(std::move(replyBody)) {}

  int status;
  std::string body;
  std::string contentType = "application/json";  // "" sends no Content-Type
  HeaderList headers;                            // extra response headers
  std::chrono::milliseconds delay{0};            // before the reply is written
  bool neverReply = false;                       // keep the connection open and say nothing
  bool dropConnection = false;                   // close the socket instead of replying
  bool cutBody = false;                          // the head and half the body, then close
  bool closeConnection = false;                  // "Connection: close", then close
};

struct RequestRecord {
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;

  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

using Responder = std::function<HttpReply(const RequestRecord&)>;

struct FakeCloudOptions {
  std::uint16_t port = 0;  // 0: any free port
  // Off for a long-running stand-in: received messages and requests are
  // handed to scripts and responders but not kept for later inspection.
  bool keepHistory = true;
  // When set, clients reach the stand-in through a LatencyRelay with this
  // round trip, on 127.0.0.1 only; port() is then the relay's.
  std::chrono::milliseconds roundTrip{0};
};

class FakeCloud {
 public:
  explicit FakeCloud(const TestCert& cert, FakeCloudOptions options = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t port() const;
  std::string host() const;        // "127.0.0.1:PORT", for DASHSCOPE_HOST
  std::string hostByName() const;  // "localhost:PORT" (also served on ::1 when the machine has it)
  // A listener that accepts TCP and never answers TLS.
  std::uint16_t silentPort() const;
  std::string silentHost() const;
  std::size_t silentConnections() const;
  // TCP connections accepted on the main port so far.
  std::size_t acceptedConnections() const;
  // TLS handshakes that resumed an earlier session.
  std::size_t resumedSessions() const;
  // Closes every HTTP connection that waits for its next request, as a
  // server does when its keep-alive time is over. Returns once done.
  void closeIdleConnections();
  // TLS connections that wait for their first or next request, as a warm
  // spare does; true once there are exactly count.
  bool waitForIdleConnections(std::size_t count,
                              std::chrono::milliseconds timeout = kWaitLimit) const;

  // The script for sessions accepted from now on; without one the stand-in
  // stays silent.
  void setRealtimeScript(RealtimeScript script);
  // Refuses upgrades from now on with status and body (JSON content type).
  void refuseRealtime(int status, std::string body = {});
  void acceptRealtime();
  // Closes the connection of the next count upgrade requests, with no answer.
  void dropUpgrades(std::size_t count);

  // Every upgrade request, refused ones included, in arrival order.
  std::vector<RealtimeSession> realtimeSessions() const;
  // Throws std::out_of_range when there is no such session yet.
  RealtimeSession realtimeSession(std::size_t index) const;
  bool waitForRealtimeSessions(std::size_t count,
                               std::chrono::milliseconds timeout = kWaitLimit) const;
  // True once session index has received count messages; false when it ended
  // first or timeout passed.
  bool waitForMessages(std::size_t index, std::size_t count,
                       std::chrono::milliseconds timeout = kWaitLimit) const;
  bool waitForSessionEnd(std::size_t index, std::chrono::milliseconds timeout = kWaitLimit) const;

  // The reply for requests on path (the target without its query), any
  // method; paths without a reply get 404.
  void setReply(std::string_view path, HttpReply reply);
  // Answers requests on path by calling responder; it runs on the I/O
  // thread, so it must be quick. Takes precedence over setReply.
  void setResponder(std::string_view path, Responder responder);
  // Every ordinary request (not an upgrade to the realtime path), 404s included.
  std::vector<RequestRecord> requests() const;
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = kWaitLimit) const;

 private:
  std::unique_ptr<detail::Cloud> impl_;
};

}  // namespace zemlo::test
