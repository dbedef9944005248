#pragma once
// Failures travel as values. Each layer that passes one on prefixes it
// ("connect dashscope: ..."), so the outermost text carries the whole chain
// for people; what the failure is travels beside the text as its kind, set
// where it happened, so no caller has to judge a failure by its words.
#include <optional>
#include <string>
#include <system_error>
#include <string_view>
#include <utility>
#include <variant>

namespace zemlo {

enum class ErrorKind {
  other,           // nothing more specific; the caller's context decides
  nameLookup,      // the host name could not be looked up
  refused,         // the peer refused the connection
  timeout,         // one of our deadlines passed
  connectionLost,  // reset, broken pipe, unreachable network, or an end without a closing handshake
  closedLocally,   // this side had closed the connection
  tls,             // the TLS handshake or the certificate check failed
  httpStatus,      // the peer refused an upgrade with an HTTP status: number()
  proxyRefused,    // the proxy refused the tunnel with an HTTP status: number()
  peerClosed,      // the peer sent a close frame: number() is its code; cause() its words
  cloudReported,   // the cloud reported the failure; cause() is its own message
};

class Error {
 public:
  explicit Error(std::string text, std::error_code code = {})
      : text_(std::move(text)), code_(code), causeSize_(text_.size()) {}
  Error(ErrorKind kind, std::string text, int number = 0, std::error_code code = {})
      : text_(std::move(text)), code_(code), causeSize_(text_.size()), kind_(kind),
        number_(number) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // The HTTP status or close code that the kind names; 0 otherwise.
  int number() const { return number_; }
  // The system error at the root of the chain, when there is one.
  std::error_code code() const { return code_; }
  // The text the failure started with, before any layer's prefix.
  std::string_view cause() const {
    return std::string_view(text_).substr(text_.size() - causeSize_);
  }

  // "prefix: cause"; the kind and whatever else the cause carries stay.
  Error wrap(std::string_view prefix) const {
    Error e = *this;
    e.text_ = std::string(prefix) + ": " + text_;
    return e;
  }

 private:
  std::string text_;
  std::error_code code_;
  std::size_t causeSize_;
  ErrorKind kind_ = ErrorKind::other;
  int number_ = 0;
};

// No value means success.
using Status = std::optional<Error>;

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace zemlo
