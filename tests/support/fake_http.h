#pragma once
// In-process stand-ins for the server side of a request, for handler tests.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/http_server.h"

// ASSERT_* returns, which a coroutine cannot: this ends the coroutine.
#define CO_ASSERT(cond, message)                        \
  do {                                                  \
    if (!(cond)) {                                      \
      ADD_FAILURE() << "failed: " #cond " " << message; \
      co_return;                                        \
    }                                                   \
  } while (0)

namespace zemlo::test {

// Records what a handler wrote; the status follows the server's rules.
class FakeWriter : public http::ResponseWriter {
 public:
  http::Fields& header() override { return headers; }
  void writeHeader(int code) override {
    writeHeaderCalls.push_back(code);
    if (status == 0) status = code;
  }
  void write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
  }

  http::Fields headers;
  std::vector<int> writeHeaderCalls;
  int status = 0;  // 0: nothing written yet
  std::string body;
};

class StringBody : public http::BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  boost::asio::awaitable<Result<std::size_t>> read(std::span<char> out) override {
    std::size_t n = std::min(out.size(), data_.size() - offset_);
    std::copy_n(data_.data() + offset_, n, out.data());
    offset_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

inline http::Request makeRequest(std::string_view method, std::string_view target) {
  http::Request r;
  r.head.method_string(method);
  r.head.target(target);
  r.head.version(11);
  (void)http::parseTarget(target, r.path, r.rawQuery);
  return r;
}

// Runs a coroutine to completion on a private io_context; rethrows what it
// threw. Works for results that have no default value. Work it leaves
// behind (a kept connection's idle timer) ends with the context.
template <class T>
T runAwaitable(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) {
        failure = e;
        ioc.stop();
      });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void runAwaitable(boost::asio::awaitable<void> task) {
  boost::asio::io_context ioc;
  std::exception_ptr failure;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    ioc.stop();
  });
  ioc.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zemlo::test
