#pragma once
// One TLS connection dialled ahead for the next WebSocket session to the
// same place: its upgrade then skips TCP, the proxy and TLS. Nothing is
// sent on a spare until a session takes it, so an unused one never
// carries a request or a key. One per io_context, made on first use; the
// spare and the sessions that take it share the context's one thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "platform/net/connection_pool.h"
#include "platform/net/dialer.h"

namespace zemlo::platform {

class SpareConnection final : public boost::asio::execution_context::service {
 public:
  using Key = ConnectionPool::Key;

  // A spare left unused this long is closed, and none replaces it.
  static constexpr std::chrono::seconds kIdleLimit{30};

  using key_type = SpareConnection;
  static boost::asio::execution_context::id id;

  explicit SpareConnection(boost::asio::execution_context& context);
  ~SpareConnection() override;

  static SpareConnection& of(const boost::asio::any_io_executor& executor);

  // Dials a spare for key in the background, unless one is held or on its
  // way. A failed dial leaves no trace: the next session dials as usual.
  void prepare(const boost::asio::any_io_executor& executor, Key key, DialOptions options);

  // The spare for key, or null when there is none, it was closed, or its
  // pending read would not stop (the session then dials afresh). A read
  // stays pending on a held spare, so a close by the peer drops it at once.
  boost::asio::awaitable<std::unique_ptr<TlsStream>> take(const Key& key);

 private:
  struct Spare;

  void shutdown() override;
  boost::asio::awaitable<void> dial(std::shared_ptr<Spare> spare, DialOptions options);
  void watch(const std::shared_ptr<Spare>& spare);
  void drop(const std::shared_ptr<Spare>& spare);

  std::shared_ptr<Spare> spare_;
};

}  // namespace zemlo::platform
