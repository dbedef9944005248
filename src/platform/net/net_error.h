#pragma once
// Error texts for system and network failures, worded the way people and the
// stream's error classifier read them ("no such host", "connection refused",
// "i/o timeout", "unexpected EOF"), and the facts an error carries besides
// its text: a passed deadline, a WebSocket close code, an HTTP status.
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zemlo::platform {

// Plain lower-case text of a system, resolver, TLS or stream error.
std::string systemErrorText(const boost::system::error_code& ec);
std::string errnoText(int err);

// "i/o timeout", marked as a passed deadline.
Error timeoutError(std::string_view prefix = {});
bool isTimeout(const Error& e);

// "websocket: close 1000 (normal)" or with ": reason"; carries the code.
Error closeError(int code, std::string_view reason);
// The close code carried by the error, 0 when there is none.
int closeCodeOf(const Error& e);

// A peer's close with 1000 (normal) or 1001 (going away): an orderly end.
bool isNormalClose(const Error& e);

// An error that carries the status of an HTTP response.
Error httpStatusError(int status, std::string text);
// The status carried by the error, 0 when there is none.
int httpStatusOf(const Error& e);

// Text of an error from a network operation; an end of stream without a
// close handshake reads "unexpected EOF".
Error netError(std::string_view prefix, const boost::system::error_code& ec);

}  // namespace zemlo::platform
