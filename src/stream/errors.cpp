/*
 * Finds the short code and the text that the client is told for a failure. An error event during
 * the session is judged by its words alone. A bridge-side failure is judged by its kind first, by
 * the cloud's words only where the kind says the cloud spoke, and by the session's step last. The
 * inner lookups return nothing when they have no match, and the public functions then fill in a
 * default, so a code always comes out.
 */
#include "stream/errors.h"

#include <optional>
#include <vector>

#include "platform/text/text.h"
#include "stream/messages.h"

namespace zemlo::stream {
namespace {

using namespace contract;

// Phrases must be in lower case: the text is lowered before the search, so a phrase with a capital
// would never match.
struct Row {
  std::vector<std::string_view> phrases;
  std::string_view code;
};

// Rows are tried from the top; an earlier row wins over a later one.
// For an error event during the session.
const std::vector<Row> kDashEventRows = {
    {{"committing input audio buffer", "no invalid audio stream", "no audio stream"},
     kCodeASREmptyAudio},
    {{"401", "unauthorized", "invalid api"}, kCodeAuthInvalid},
    {{"arrearage", "overdue"}, kCodeAuthQuota},
    {{"429", "rate limit", "quota"}, kCodeRateLimit},
};

// For the cloud's own words: a set-up error event's message, a close frame.
const std::vector<Row> kBridgeRows = {
    {{"no such host", "dns"}, kCodeNetworkDNS},
    {{"connection refused"}, kCodeNetworkRefused},
    {{"i/o timeout", "timeout waiting"}, kCodeUpstreamTimeout},
    {{"401", "unauthorized", "access denied", "invalid api", "invalid_api_key"}, kCodeAuthInvalid},
    {{"403"}, kCodeAuthForbidden},
    {{"arrearage", "account is in good standing", "overdue"}, kCodeAuthQuota},
    {{"429", "rate limit", "quota", "too many requests"}, kCodeRateLimit},
    {{"500", "502", "503", "internal server error"}, kCodeUpstreamServer},
    {{"network is unreachable", "connection reset", "broken pipe", "eof"}, kCodeNetworkBroken},
    {{"connect dashscope"}, kCodeUpstreamConnect},
    {{"handshake"}, kCodeUpstreamHandshake},
};

// Looks for plain substrings, and the order of rows decides between several matches. In
// kBridgeRows, "Handshake failed: 503" contains phrases of two rows and gets the server code,
// because that row stands above the handshake one.
std::optional<std::string_view> firstRow(std::string_view text, const std::vector<Row>& rows) {
  const std::string lower = platform::toLowerSimple(text);
  for (const Row& row : rows) {
    for (std::string_view phrase : row.phrases) {
      if (lower.find(phrase) != std::string::npos) return row.code;
    }
  }
  return std::nullopt;
}

// The status of a refused upgrade or tunnel.
std::optional<std::string_view> codeOfStatus(int status) {
  switch (status) {
    case 401: return kCodeAuthInvalid;
    case 403: return kCodeAuthForbidden;
    case 429: return kCodeRateLimit;
    case 500:
    case 502:
    case 503: return kCodeUpstreamServer;
    // Other statuses name no code of their own. A 404 while connecting thus ends up as the connect
    // step's code.
    default: return std::nullopt;
  }
}

std::string_view codeOfStep(Step step) {
  switch (step) {
    case Step::connect: return kCodeUpstreamConnect;
    case Step::cloudSetup: return kCodeUpstreamHandshake;
    case Step::relay: return kCodeBridgeInternal;
  }
  // Reached only for a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new step is left out.
  return kCodeBridgeInternal;
}

std::optional<std::string_view> codeOfKind(const Error& err) {
  switch (err.kind()) {
    case ErrorKind::nameLookup: return kCodeNetworkDNS;
    case ErrorKind::refused: return kCodeNetworkRefused;
    case ErrorKind::timeout: return kCodeUpstreamTimeout;
    case ErrorKind::connectionLost: return kCodeNetworkBroken;
    // For these two kinds the error's number is read as an HTTP status.
    case ErrorKind::httpStatus:
    case ErrorKind::proxyRefused: return codeOfStatus(err.number());
    // The cloud's own words (an error event's message, a close frame's
    // code and reason) are all that says what went wrong there.
    case ErrorKind::peerClosed:
    case ErrorKind::cloudReported: return firstRow(err.cause(), kBridgeRows);
    // These kinds say too little by themselves, so the step decides: a TLS failure while
    // connecting gets the connect code.
    case ErrorKind::tls:
    case ErrorKind::closedLocally:
    case ErrorKind::other: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Tries the most specific text first: the error object's message, then its code, then an error
// that is itself a string, then the event's own message. An event {"error":{"code":"X"}} gives
// "X". An error object with neither falls through to the outer message, and the fixed text at the
// end keeps the result from being empty.
std::string extractDashError(const nlohmann::json& event) {
  if (event.is_object()) {
    const auto it = event.find("error");
    if (it != event.end() && it->is_object()) {
      if (std::string message = getString(*it, "message"); !message.empty()) return message;
      if (std::string code = getString(*it, "code"); !code.empty()) return code;
    } else if (it != event.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      // Trimming only tests for blank text; the string is returned as it came.
      if (!platform::trimSpace(text).empty()) return text;
    }
  }
  if (std::string message = getString(event, "message"); !message.empty()) return message;
  return "unknown error";
}

std::string classifyDashEventError(std::string_view message) {
  return std::string(firstRow(message, kDashEventRows).value_or(kCodeASRUpstreamError));
}

// The step matters only when the kind gives no code. During the relay a timeout gets the timeout
// code, while an error of kind "other" gets the internal one.
std::string classifyBridgeErr(const Error& err, Step step) {
  return std::string(codeOfKind(err).value_or(codeOfStep(step)));
}

std::string classifyBridgeErr(const SessionFailure& failure) {
  return classifyBridgeErr(failure.error, failure.step);
}

}  // namespace zemlo::stream
