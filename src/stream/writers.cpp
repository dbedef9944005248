#include "stream/writers.h"

#include <optional>

#include "platform/json/wire_json.h"

namespace zemlo::stream {
using boost::asio::awaitable;

bridgeMsg typeOnlyMsg(std::string type) {
  bridgeMsg m;
  m.Type = std::move(type);
  return m;
}

bridgeMsg partialMsg(std::string text) {
  bridgeMsg m = typeOnlyMsg("partial");
  m.Text = std::move(text);
  return m;
}

bridgeMsg finalMsg(std::string text) {
  bridgeMsg m = typeOnlyMsg("final");
  m.Text = std::move(text);
  m.SentenceEnd = true;
  return m;
}

bridgeMsg errorMsg(std::string error, std::string code) {
  bridgeMsg m = typeOnlyMsg("error");
  m.Error = std::move(error);
  m.Code = std::move(code);
  return m;
}

awaitable<Status> writeWireMessage(WebSocketConn& conn, AsyncMutex* lock, std::string wire,
                                   const StreamLimits& limits) {
  std::optional<AsyncMutex::Guard> held;
  if (lock) held.emplace(co_await lock->lock());
  conn.setWriteDeadline(std::chrono::steady_clock::now() + limits.write);
  co_return co_await conn.writeText(std::move(wire));
}

awaitable<Status> writeBridgeMsg(WebSocketConn& conn, AsyncMutex* lock, bridgeMsg msg,
                                 const StreamLimits& limits) {
  co_return co_await writeWireMessage(conn, lock, encodeBridgeMsg(msg), limits);
}

awaitable<Status> writeDashMsg(WebSocketConn& conn, AsyncMutex* lock,
                               nlohmann::json payload, const StreamLimits& limits) {
  co_return co_await writeWireMessage(conn, lock, platform::toWireLine(payload), limits);
}

}  // namespace zemlo::stream
