#pragma once
// One side of a stream session: its connection, and the write lock that
// keeps each message whole while two tasks write to it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/async/mutex.h"
#include "platform/net/websocket.h"
#include "stream/messages.h"

namespace zemlo::stream {

using platform::WebSocketConn;
using platform::WebSocketPtr;

class Peer {
 public:
  // writeLimit bounds each message written.
  Peer(const boost::asio::any_io_executor& executor, platform::Clock::duration writeLimit)
      : writeLock_(executor), writeLimit_(writeLimit) {}

  void attach(WebSocketPtr conn) { conn_ = std::move(conn); }
  bool attached() const { return conn_ != nullptr; }
  WebSocketConn& conn() { return *conn_; }

  // One whole message in its wire form, under the write lock, with a fresh
  // write deadline.
  boost::asio::awaitable<Status> send(std::string wire);

 private:
  WebSocketPtr conn_;
  platform::AsyncMutex writeLock_;
  platform::Clock::duration writeLimit_;
};

boost::asio::awaitable<Status> writeBridgeMsg(Peer& client, const BridgeMessage& msg);
boost::asio::awaitable<Status> writeDashMsg(Peer& cloud, const nlohmann::json& event);

}  // namespace zemlo::stream
