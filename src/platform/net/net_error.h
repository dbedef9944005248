#pragma once
// Errors of system and network operations: plain lower-case texts for people
// ("no such host", "connection refused", "i/o timeout", "unexpected EOF")
// and the kind of each failure, with the status or close code it carries.
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zemlo::platform {

// Plain lower-case text of a system, resolver, TLS or stream error.
std::string systemErrorText(const boost::system::error_code& ec);
std::string errnoText(int err);

// What a failed network operation's error code says happened.
ErrorKind kindOf(const boost::system::error_code& ec);

// "i/o timeout" (after "prefix: "), of kind timeout.
Error timeoutError(std::string_view prefix = {});
bool isTimeout(const Error& e);

// "websocket: close 1000 (normal)" or with ": reason": the peer's close frame.
Error closeError(int code, std::string_view reason);
// "websocket: close 1006 (abnormal closure): unexpected EOF": the connection
// ended without a close frame, of kind connectionLost.
Error abnormalClosure();
// The close code carried by the error, 0 when there is none.
int closeCodeOf(const Error& e);

// A peer's close with 1000 (normal) or 1001 (going away): an orderly end.
bool isNormalClose(const Error& e);

// A refused upgrade, carrying the status of the HTTP response.
Error httpStatusError(int status, std::string text);
// The status of a refused upgrade, 0 for any other error.
int httpStatusOf(const Error& e);

// Error of a network operation after "prefix: ", of the code's kind; an end
// of stream without a close handshake reads "unexpected EOF".
Error netError(std::string_view prefix, const boost::system::error_code& ec);

}  // namespace zemlo::platform
