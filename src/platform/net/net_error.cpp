/*
 * Turns Boost error codes, websocket close codes and HTTP statuses into Error values that pair a
 * kind to branch on with a text for people. For an error code, netError joins three steps: kindOf
 * picks the kind, systemErrorText the words, and withPrefix puts the caller's context in front.
 * Close codes and statuses travel as the Error's number, and closeCodeOf and httpStatusOf look at
 * the kind before they hand that number back.
 */
#include "platform/net/net_error.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/text/text.h"

namespace zemlo::platform {
namespace {

namespace asio = boost::asio;

// An unlisted code gives "", which closeError takes as a sign to leave out the parentheses: 4000
// reads "websocket: close 4000".
std::string_view closeCodeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
    default: return "";
  }
}

// TCP, TLS and HTTP each report an early end with a code of their own. systemErrorText and kindOf
// both ask here, so the words "unexpected EOF" and the kind connectionLost stay together.
bool isEndOfStream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == boost::beast::http::error::end_of_stream ||
         ec == boost::beast::http::error::partial_message;
}

std::string withPrefix(std::string_view prefix, std::string text) {
  return prefix.empty() ? text : std::string(prefix) + ": " + text;
}

}  // namespace

std::string systemErrorText(const boost::system::error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    return "no such host";
  }
  if (isEndOfStream(ec)) return "unexpected EOF";
  std::string text = ec.message();
  // Lowers the first letter alone, so capitals later in the message stay as they are.
  if (!text.empty()) text[0] = toLowerAscii(text[0]);
  return text;
}

std::string errnoText(int err) {
  return systemErrorText(boost::system::error_code(err, boost::system::generic_category()));
}

ErrorKind kindOf(const boost::system::error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    return ErrorKind::nameLookup;
  }
  if (ec == asio::error::connection_refused) return ErrorKind::refused;
  // Tested before the TLS category, so a TLS stream cut short counts as a lost connection, not as
  // a tls error.
  if (isEndOfStream(ec) || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == asio::error::network_unreachable) {
    return ErrorKind::connectionLost;
  }
  if (ec.category() == asio::error::get_ssl_category()) return ErrorKind::tls;
  return ErrorKind::other;
}

Error timeoutError(std::string_view prefix) {
  return Error(ErrorKind::timeout, withPrefix(prefix, "i/o timeout"));
}

bool isTimeout(const Error& e) { return e.kind() == ErrorKind::timeout; }

Error closeError(int code, std::string_view reason) {
  // For example, 1001 with the reason "bye" gives "websocket: close 1001 (going away): bye".
  std::string text = "websocket: close " + std::to_string(code);
  std::string_view name = closeCodeName(code);
  if (!name.empty()) text += " (" + std::string(name) + ")";
  if (!reason.empty()) text += ": " + std::string(reason);
  return Error(ErrorKind::peerClosed, std::move(text), code);
}

Error abnormalClosure() {
  // Borrows closeError's text and number, then swaps the kind, because no peer sent this close.
  // closeCodeOf still gives 1006 for it.
  const Error close = closeError(1006, "unexpected EOF");
  return Error(ErrorKind::connectionLost, close.text(), close.number());
}

int closeCodeOf(const Error& e) {
  // The number of an httpStatus error is a status, so it must not pass for a close code. A
  // connectionLost error made by netError carries 0, which reads as no close code.
  const bool closed = e.kind() == ErrorKind::peerClosed || e.kind() == ErrorKind::connectionLost;
  return closed ? e.number() : 0;
}

bool isNormalClose(const Error& e) {
  const int code = closeCodeOf(e);
  return code == 1000 || code == 1001;
}

Error httpStatusError(int status, std::string text) {
  return Error(ErrorKind::httpStatus, std::move(text), status);
}

int httpStatusOf(const Error& e) {
  return e.kind() == ErrorKind::httpStatus ? e.number() : 0;
}

Error netError(std::string_view prefix, const boost::system::error_code& ec) {
  return Error(kindOf(ec), withPrefix(prefix, systemErrorText(ec)), 0, ec);
}

}  // namespace zemlo::platform
