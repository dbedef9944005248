/*
 * Builds the bridge's messages and writes them, or upstream events, to a connection. Both typed
 * writers encode to a wire line and end in writeWireMessage, which takes the lock, sets the
 * deadline and sends. The caller supplies connection, lock and limits on each call.
 */
#include "stream/writers.h"

#include <optional>

#include "platform/json/wire_json.h"

namespace zemlo::stream {
using boost::asio::awaitable;

BridgeMessage typeOnlyMsg(std::string type) {
  BridgeMessage m;
  m.type = std::move(type);
  return m;
}

BridgeMessage partialMsg(std::string text) {
  BridgeMessage m = typeOnlyMsg("partial");
  m.text = std::move(text);
  return m;
}

BridgeMessage finalMsg(std::string text) {
  BridgeMessage m = typeOnlyMsg("final");
  m.text = std::move(text);
  // The other three builders leave this false, which keeps it off the wire.
  m.sentenceEnd = true;
  return m;
}

BridgeMessage errorMsg(std::string error, std::string code) {
  BridgeMessage m = typeOnlyMsg("error");
  m.error = std::move(error);
  m.code = std::move(code);
  return m;
}

awaitable<Status> writeWireMessage(WebSocketConn& conn, AsyncMutex* lock, std::string wire,
                                   const StreamLimits& limits) {
  // Lives until the write is done; stays empty when lock is null, and the message is then written
  // without locking.
  std::optional<AsyncMutex::Guard> held;
  if (lock) held.emplace(co_await lock->lock());
  // Set after the lock is held, so waiting for it costs this message no time.
  conn.setWriteDeadline(std::chrono::steady_clock::now() + limits.write);
  co_return co_await conn.writeText(std::move(wire));
}

awaitable<Status> writeBridgeMsg(WebSocketConn& conn, AsyncMutex* lock, BridgeMessage msg,
                                 const StreamLimits& limits) {
  co_return co_await writeWireMessage(conn, lock, encodeBridgeMsg(msg), limits);
}

awaitable<Status> writeDashMsg(WebSocketConn& conn, AsyncMutex* lock,
                               nlohmann::json payload, const StreamLimits& limits) {
  co_return co_await writeWireMessage(conn, lock, platform::toWireLine(payload), limits);
}

}  // namespace zemlo::stream
