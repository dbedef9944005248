#pragma once
// Idle HTTPS connections kept for the next call to the same place: a call
// then skips TCP, the proxy and TLS, one to three round trips. One pool per
// io_context, made on first use; its connections end with the context.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <compare>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/dialer.h"

namespace zemlo::platform {

class ConnectionPool final : public boost::asio::execution_context::service {
 public:
  // Where a connection leads: the same host, port, proxy and TLS settings.
  struct Key {
    std::string host;
    std::string port;
    std::string route;  // the proxy's URL, "" for a direct connection
    const void* tls = nullptr;  // the client context; null: the default one
    auto operator<=>(const Key&) const = default;
  };

  static constexpr std::size_t kMaxIdlePerKey = 4;
  static constexpr std::chrono::seconds kIdleLimit{90};

  using key_type = ConnectionPool;
  static boost::asio::execution_context::id id;

  explicit ConnectionPool(boost::asio::execution_context& context);
  ~ConnectionPool() override;

  // Where a dial with these options would lead; nullopt when the proxy
  // setting is unusable (the dial reports that).
  static std::optional<Key> keyFor(const std::string& host, const std::string& port,
                                   const DialOptions& options);

  // The pool of the executor's context.
  static ConnectionPool& of(const boost::asio::any_io_executor& executor);

  // The most recently kept connection to key that still looks open, or null.
  std::unique_ptr<TlsStream> take(const Key& key);
  // Keeps a connection whose last reply was read whole and that the server
  // keeps open; the oldest one for the key goes when there are too many.
  void keep(const Key& key, std::unique_ptr<TlsStream> stream);

 private:
  struct Idle {
    std::unique_ptr<TlsStream> stream;
    Clock::time_point since;
  };

  void shutdown() override;
  void dropExpired(Clock::time_point now);
  void armSweep(const boost::asio::any_io_executor& executor);

  std::mutex mu_;
  std::map<Key, std::vector<Idle>> idle_;  // oldest first
  std::optional<boost::asio::steady_timer> sweep_;
  std::optional<Clock::time_point> sweepAt_;
};

}  // namespace zemlo::platform
