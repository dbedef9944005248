#include "platform/net/connection_pool.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <cerrno>

namespace zemlo::platform {
namespace asio = boost::asio;

boost::asio::execution_context::id ConnectionPool::id;

namespace {

// An idle connection is usable only while nothing arrived on it: a closed
// connection reads as end of file, and a server's close_notify or any other
// unasked-for byte means the server is done with it.
bool looksOpen(TlsStream& stream) {
  auto& socket = boost::beast::get_lowest_layer(stream);
  if (!socket.is_open() || SSL_has_pending(stream.native_handle()) == 1) return false;
  char byte;
  auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

ConnectionPool::ConnectionPool(asio::execution_context& context)
    : asio::execution_context::service(context) {}

ConnectionPool::~ConnectionPool() = default;

std::optional<ConnectionPool::Key> ConnectionPool::keyFor(const std::string& host,
                                                          const std::string& port,
                                                          const DialOptions& options) {
  auto proxy = proxyFor(options.proxy, host, port);
  if (!proxy.ok()) return std::nullopt;
  std::string route;
  if (*proxy) route = (*proxy)->display() + " " + (*proxy)->proxyAuthorization();
  // Null stands for the default context, which is not loaded just for a key.
  return Key{host, port, std::move(route), options.tls};
}

ConnectionPool& ConnectionPool::of(const asio::any_io_executor& executor) {
  return asio::use_service<ConnectionPool>(asio::query(executor, asio::execution::context));
}

std::unique_ptr<TlsStream> ConnectionPool::take(const Key& key) {
  std::vector<Idle> stale;  // closed outside the lock
  std::unique_ptr<TlsStream> found;
  {
    std::lock_guard lock(mu_);
    dropExpired(Clock::now());
    auto it = idle_.find(key);
    while (it != idle_.end() && !it->second.empty() && !found) {
      Idle newest = std::move(it->second.back());
      it->second.pop_back();
      if (looksOpen(*newest.stream)) {
        found = std::move(newest.stream);
      } else {
        stale.push_back(std::move(newest));
      }
    }
    if (it != idle_.end() && it->second.empty()) idle_.erase(it);
  }
  return found;
}

void ConnectionPool::keep(const Key& key, std::unique_ptr<TlsStream> stream) {
  std::optional<Idle> evicted;
  auto executor = stream->get_executor();
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  dropExpired(now);
  auto& list = idle_[key];
  if (list.size() >= kMaxIdlePerKey) {
    evicted = std::move(list.front());
    list.erase(list.begin());
  }
  list.push_back(Idle{std::move(stream), now});
  armSweep(executor);
}

void ConnectionPool::shutdown() {
  std::lock_guard lock(mu_);
  idle_.clear();
  sweep_.reset();
  sweepAt_.reset();
}

void ConnectionPool::dropExpired(Clock::time_point now) {
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    std::erase_if(list, [now](const Idle& idle) { return now - idle.since >= kIdleLimit; });
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

// One timer closes each connection when its idle time is over, so that
// none outlives the limit on a quiet machine.
void ConnectionPool::armSweep(const asio::any_io_executor& executor) {
  std::optional<Clock::time_point> oldest;
  for (const auto& [key, list] : idle_) {
    if (!list.empty() && (!oldest || list.front().since < *oldest)) oldest = list.front().since;
  }
  if (!oldest) return;
  const auto at = *oldest + kIdleLimit;
  if (sweepAt_ && *sweepAt_ <= at) return;
  if (!sweep_) sweep_.emplace(executor);
  sweepAt_ = at;
  sweep_->expires_at(at);
  sweep_->async_wait([this, executor](boost::system::error_code ec) {
    if (ec) return;  // re-armed or shut down; the newer wait takes over
    std::lock_guard lock(mu_);
    sweepAt_.reset();
    dropExpired(Clock::now());
    armSweep(executor);
  });
}

}  // namespace zemlo::platform
