/*
 * Makes one HTTP/1.1 request to zemlo on the loopback address and returns its reply. callZemlo
 * connects, writes the head, has sendBody write the body from a string or a producer, and then
 * reads the reply. Each step has its own Deadline, tied to the socket by an AbortScope that closes
 * it when time runs out. A step that fails ends the call, and the socket closes with the
 * coroutine's frame.
 */
#include "client/zemlo_http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/net/net_error.h"
#include "platform/async/aliases.h"

namespace zemlo::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using tcp = asio::ip::tcp;
using platform::AbortScope;
using platform::Clock;
using platform::Deadline;

using platform::noThrow;
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::uint64_t kReplyLimitBytes = 16 * 1024 * 1024;

std::string headOf(const ZemloCall& call, std::uint16_t port, std::uint64_t length) {
  std::string head = call.method + " " + call.target + " HTTP/1.1\r\n";
  head += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  head += "User-Agent: zemlo-client\r\nConnection: close\r\n";
  if (!call.contentType.empty()) head += "Content-Type: " + call.contentType + "\r\n";
  // A GET without a body goes without the header; an empty POST still sends "Content-Length: 0",
  // so the server need not guess where the body ends.
  if (call.method != "GET" || length > 0)
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  return head + "\r\n";
}

// Writes bytes under a fresh deadline of its own.
awaitable<Status> writeBounded(tcp::socket& socket, asio::const_buffer bytes,
                               Clock::duration limit) {
  Deadline deadline(socket.get_executor(), Clock::now() + limit);
  AbortScope abort(deadline, platform::closer(socket));
  auto [ec, n] = co_await asio::async_write(socket, bytes, noThrow);
  // Tested before ec, because closing the socket also makes the write fail, and that error would
  // hide the timeout.
  if (deadline.expired()) co_return platform::timeoutError("send to zemlo");
  if (ec) co_return platform::netError("send to zemlo", ec);
  co_return std::nullopt;
}

awaitable<Status> sendBody(tcp::socket& socket, const ZemloCall& call, std::uint64_t total) {
  // A body held in a string goes out in a single write under one pieceLimit, without calls to
  // progress.
  if (call.producer == nullptr) {
    Status err = co_await writeBounded(socket, asio::buffer(call.body), call.pieceLimit);
    co_return err;
  }
  std::vector<char> piece(kPiece);
  std::uint64_t sent = 0;
  while (sent < total) {
    auto got = call.producer->read(piece);
    if (!got.ok()) co_return got.error();
    // Bytes are still owed against the announced Content-Length, so an empty read is an error;
    // going on would loop without progress.
    if (*got == 0) co_return Error("the body ended early");
    // The limit starts anew for each piece, so a long upload may take its time as long as it
    // moves: 1 MiB is at least 16 pieces of 64 KiB.
    auto err = co_await writeBounded(socket, asio::buffer(piece.data(), *got), call.pieceLimit);
    if (err) co_return err;
    sent += *got;
    if (call.progress) call.progress(sent, total);
  }
  co_return std::nullopt;
}

awaitable<Result<ZemloReply>> readReply(tcp::socket& socket, Clock::duration limit) {
  Deadline deadline(socket.get_executor(), Clock::now() + limit);
  AbortScope abort(deadline, platform::closer(socket));
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  // Must be set before the read; a longer body makes async_read fail instead of filling memory.
  parser.body_limit(kReplyLimitBytes);
  auto [ec, n] = co_await beast::http::async_read(socket, buffer, parser, noThrow);
  if (deadline.expired()) co_return platform::timeoutError("read zemlo's reply");
  if (ec) co_return platform::netError("read zemlo's reply", ec);
  co_return ZemloReply{static_cast<int>(parser.get().result_int()), parser.get().body()};
}

}  // namespace

// Takes call by value, so the body and the callbacks live in the coroutine's frame while it is
// suspended.
awaitable<Result<ZemloReply>> callZemlo(std::uint16_t port, ZemloCall call) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  {
    // The enclosing block ends this deadline with the connect; left running, it could close the
    // socket in the middle of the upload.
    Deadline deadline(executor, Clock::now() + call.connectLimit);
    AbortScope abort(deadline, platform::closer(socket));
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    auto [ec] = co_await socket.async_connect(endpoint, noThrow);
    if (deadline.expired()) co_return platform::timeoutError("zemlo does not answer on " + where);
    if (ec) co_return platform::netError("zemlo does not answer on " + where, ec);
  }
  const std::uint64_t total = call.producer ? call.producer->size() : call.body.size();
  // Needs a name of its own: asio::buffer just points at the string, which must last until the
  // write is done.
  const std::string head = headOf(call, port, total);
  Status headError = co_await writeBounded(socket, asio::buffer(head), call.pieceLimit);
  if (headError) co_return *headError;
  Status bodyError = co_await sendBody(socket, call, total);
  if (bodyError) co_return *bodyError;
  auto reply = co_await readReply(socket, call.replyLimit);
  co_return reply;
}

// Parses without exceptions, so a reply in plain text, or with an "error" that is no string, falls
// through to the raw body.
std::string replyErrorText(const ZemloReply& reply) {
  auto value = nlohmann::json::parse(reply.body, nullptr, false);
  if (value.is_object() && value.contains("error") && value["error"].is_string()) {
    return value["error"].get<std::string>();
  }
  return reply.body;
}

}  // namespace zemlo::client
