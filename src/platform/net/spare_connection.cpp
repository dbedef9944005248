#include "platform/net/spare_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "platform/async/deadline.h"
#include "platform/async/aliases.h"

namespace zemlo::platform {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;

asio::execution_context::id SpareConnection::id;

namespace {
// How often take() cancels the watch's read again, and how many times
// before it gives the spare up for a fresh dial.
constexpr std::chrono::milliseconds kCancelTurn{5};
constexpr int kCancelTurns = 20;
}  // namespace

struct SpareConnection::Spare {
  Spare(Key k, const asio::any_io_executor& executor)
      : key(std::move(k)), expiry(executor), watchEnded(executor) {}

  void close() {
    expiry.cancel();
    if (!stream) return;
    beast::error_code ignored;
    beast::get_lowest_layer(*stream).close(ignored);
  }

  Key key;
  std::unique_ptr<TlsStream> stream;  // null while the dial runs
  asio::steady_timer expiry;
  asio::steady_timer watchEnded;  // a turn of take(); cut short when the pending read ends
  bool watching = false;
  bool taken = false;
  beast::error_code watchResult;
  char byte = 0;
};

SpareConnection::SpareConnection(asio::execution_context& context)
    : asio::execution_context::service(context) {}

SpareConnection::~SpareConnection() = default;

SpareConnection& SpareConnection::of(const asio::any_io_executor& executor) {
  return asio::use_service<SpareConnection>(asio::query(executor, asio::execution::context));
}

void SpareConnection::prepare(const asio::any_io_executor& executor, Key key,
                              DialOptions options) {
  if (spare_ && spare_->key == key) return;
  if (spare_) drop(spare_);
  spare_ = std::make_shared<Spare>(std::move(key), executor);
  asio::co_spawn(executor, dial(spare_, std::move(options)), asio::detached);
}

awaitable<void> SpareConnection::dial(std::shared_ptr<Spare> spare, DialOptions options) {
  // The same bound as its idle life: a spare that takes longer is no help.
  Deadline deadline(co_await asio::this_coro::executor, Clock::now() + kIdleLimit);
  auto stream = co_await dialTls(spare->key.host, spare->key.port, options, deadline);
  if (spare_ != spare) co_return;  // replaced meanwhile; the stream closes here
  if (!stream.ok()) {
    spare_.reset();
    co_return;
  }
  spare->stream = std::move(*stream);
  watch(spare);
  spare->expiry.expires_after(kIdleLimit);
  spare->expiry.async_wait([this, spare](boost::system::error_code ec) {
    if (!ec) drop(spare);
  });
}

// A one-byte read through TLS: session tickets and the like are taken in
// on the way, while a close, a reset or any unasked-for data ends it.
void SpareConnection::watch(const std::shared_ptr<Spare>& spare) {
  spare->watching = true;
  spare->stream->async_read_some(
      asio::buffer(&spare->byte, 1), [this, spare](beast::error_code ec, std::size_t) {
        spare->watching = false;
        spare->watchResult = ec;
        spare->watchEnded.cancel();
        if (!spare->taken) drop(spare);
      });
}

void SpareConnection::drop(const std::shared_ptr<Spare>& spare) {
  if (spare_ == spare) spare_.reset();
  spare->close();
}

awaitable<std::unique_ptr<TlsStream>> SpareConnection::take(const Key& key) {
  auto spare = spare_;
  if (!spare || !spare->stream || spare->key != key) co_return nullptr;
  spare_.reset();
  spare->taken = true;
  spare->expiry.cancel();
  // The TLS state is whole again once the cancelled read has returned. A
  // cancel reaches only a socket read still waiting: one that already got
  // bytes (a session ticket) has its completion queued, and the TLS read
  // then starts another. So cancel again each turn until the watch ends.
  for (int turn = 0; spare->watching && turn < kCancelTurns; ++turn) {
    beast::error_code ignored;
    beast::get_lowest_layer(*spare->stream).cancel(ignored);
    spare->watchEnded.expires_after(kCancelTurn);
    co_await spare->watchEnded.async_wait(noThrow);
  }
  // A watch still going (a peer that keeps sending) leaves no whole state.
  if (spare->watching || spare->watchResult != asio::error::operation_aborted) {
    spare->close();
    co_return nullptr;
  }
  co_return std::move(spare->stream);
}

void SpareConnection::shutdown() {
  if (spare_) spare_->close();
  spare_.reset();
}

}  // namespace zemlo::platform
