#pragma once
// zemlo-client's side of zemlo's HTTP endpoints: one request per connection
// to 127.0.0.1, every step bounded, the body sent in pieces so an upload
// can show its progress.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "platform/async/deadline.h"
#include "platform/error.h"
#include "platform/net/https_client.h"

namespace zemlo::client {

struct ZemloReply {
  int status = 0;
  std::string body;
};

// Every field has an initializer, so designated initializers may leave
// any out without a warning.
struct ZemloCall {
  std::string method = "GET";
  std::string target{};
  std::string contentType{};  // "" sends none
  std::string body{};
  // When set, the body is made by it instead (it must outlive the call).
  platform::BodyProducer* producer = nullptr;
  std::function<void(std::uint64_t sent, std::uint64_t total)> progress{};
  platform::Clock::duration connectLimit = std::chrono::seconds(5);
  platform::Clock::duration pieceLimit = std::chrono::seconds(30);  // each piece of the body
  platform::Clock::duration replyLimit = std::chrono::seconds(30);  // once the body is sent
};

// Any status comes back as a reply. When nothing listens the error reads
// "zemlo does not answer on 127.0.0.1:PORT: connection refused".
boost::asio::awaitable<Result<ZemloReply>> callZemlo(std::uint16_t port, ZemloCall call);

// The "error" member of an error reply, else the body as it came.
std::string replyErrorText(const ZemloReply& reply);

// Runs a coroutine to its end on a fresh I/O context; its exceptions come
// out here.
template <class T>
T runAsync(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  std::optional<T> result;
  std::exception_ptr thrown;
  // Through a wrapper: co_spawn's own result needs a default-constructible T.
  auto keep = [&result, task = std::move(task)]() mutable -> boost::asio::awaitable<void> {
    T value = co_await std::move(task);
    result.emplace(std::move(value));
  };
  boost::asio::co_spawn(ioc, std::move(keep), [&thrown](std::exception_ptr e) { thrown = e; });
  ioc.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*result);
}

}  // namespace zemlo::client
