#pragma once
// Failures travel as values. Each layer that passes one on prefixes it
// ("connect dashscope: ..."), so the outermost text carries the whole chain.
#include <optional>
#include <string>
#include <system_error>
#include <string_view>
#include <utility>
#include <variant>

namespace zemlo {

class Error {
 public:
  explicit Error(std::string text, std::error_code code = {})
      : text_(std::move(text)), code_(code) {}

  const std::string& text() const { return text_; }
  // The system error at the root of the chain, when there is one.
  std::error_code code() const { return code_; }

  // "prefix: cause"; whatever else the cause carries stays attached.
  Error wrap(std::string_view prefix) const {
    Error e = *this;
    e.text_ = std::string(prefix) + ": " + text_;
    return e;
  }

 private:
  std::string text_;
  std::error_code code_;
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
