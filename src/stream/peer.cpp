/*
 * Writes messages to either peer: both free functions encode theirs and hand the line to
 * Peer::send.
 */
#include "stream/peer.h"

#include "platform/json/wire_json.h"

namespace zemlo::stream {
using boost::asio::awaitable;

awaitable<Status> Peer::send(std::string wire) {
  auto held = co_await writeLock_.lock();
  // Set once the lock is held, so waiting for another writer does not use up this message's limit.
  conn_->setWriteDeadline(platform::Clock::now() + writeLimit_);
  co_return co_await conn_->writeText(std::move(wire));
}

awaitable<Status> writeBridgeMsg(Peer& client, const BridgeMessage& msg) {
  co_return co_await client.send(encodeBridgeMsg(msg));
}

awaitable<Status> writeDashMsg(Peer& cloud, const nlohmann::json& event) {
  co_return co_await cloud.send(platform::toWireLine(event));
}

}  // namespace zemlo::stream
