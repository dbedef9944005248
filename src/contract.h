#pragma once
// The texts that other programs and people match byte for byte. A change
// here is a change of contract: the dictation app, zemlo-client, operators
// reading the log and the tests all rely on them as they stand. Each group
// names who relies on it.
#include <string_view>

namespace zemlo::contract {

// Error codes of the stream's "error" message. The dictation app branches
// on them; zemlo-client turns each into plain words.
inline constexpr std::string_view kCodeClientProtocol = "client_protocol";
inline constexpr std::string_view kCodeNetworkDNS = "network_dns";
inline constexpr std::string_view kCodeNetworkRefused = "network_refused";
inline constexpr std::string_view kCodeUpstreamTimeout = "upstream_timeout";
inline constexpr std::string_view kCodeAuthInvalid = "auth_invalid";
inline constexpr std::string_view kCodeAuthForbidden = "auth_forbidden";
inline constexpr std::string_view kCodeAuthQuota = "auth_quota";
inline constexpr std::string_view kCodeRateLimit = "rate_limit";
inline constexpr std::string_view kCodeUpstreamServer = "upstream_server";
inline constexpr std::string_view kCodeNetworkBroken = "network_broken";
inline constexpr std::string_view kCodeUpstreamConnect = "upstream_connect";
inline constexpr std::string_view kCodeUpstreamHandshake = "upstream_handshake";
inline constexpr std::string_view kCodeBridgeInternal = "bridge_internal";
inline constexpr std::string_view kCodeASREmptyAudio = "asr_empty_audio";
inline constexpr std::string_view kCodeASRUpstreamError = "asr_upstream_error";

// Message types of the stream protocol, both directions: the dictation app
// and zemlo-client.
inline constexpr std::string_view kTypeStart = "start";
inline constexpr std::string_view kTypeAudio = "audio";
inline constexpr std::string_view kTypeStop = "stop";
inline constexpr std::string_view kTypeStarted = "started";
inline constexpr std::string_view kTypePartial = "partial";
inline constexpr std::string_view kTypeFinal = "final";
inline constexpr std::string_view kTypeFinished = "finished";
inline constexpr std::string_view kTypeError = "error";

// The stream's own failure texts, in the "error" member: people read them
// beside the code.
inline constexpr std::string_view kExpectedStart = "expected start message";
inline constexpr std::string_view kSetupTimedOut = "timeout waiting for session.updated";
inline constexpr std::string_view kFinishTimedOut = "timeout waiting for session.finished";

// HTTP error replies, in the reply's "error" member: the dictation app
// shows them.
inline constexpr std::string_view kReplyMethodNotAllowed = "method not allowed";
inline constexpr std::string_view kReplyPostOnly = "POST only";
inline constexpr std::string_view kReplyTextEmpty = "text is empty";
inline constexpr std::string_view kReplyHostNotAllowed = "host not allowed";
inline constexpr std::string_view kReplyOriginNotAllowed = "origin not allowed";

// Log lines that operators watch for and the tests read (printf formats).
inline constexpr char kLogListening[] = "zemlo listening on 127.0.0.1:%s";
inline constexpr char kLogKeyMissing[] = "DASHSCOPE_API_KEY is not set";
inline constexpr char kLogServerError[] = "server error: %s";
inline constexpr char kLogAccess[] = "%s %s %d %s";  // method, path, status, duration
inline constexpr char kLogUpgradeError[] = "[stream] upgrade error: %s";
inline constexpr char kLogCloudEvent[] = "[Stream] DashScope event: %s";
inline constexpr char kLogCloudLoopEnded[] = "[stream] dashscope loop ended%s: %s";
inline constexpr char kLogClientLoopEnded[] = "[stream] client loop ended: %s";

}  // namespace zemlo::contract
