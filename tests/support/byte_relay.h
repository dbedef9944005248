#pragma once
// Byte copying for the test proxies: one direction of a tunnel, and a drain
// that reads what a refused client still sends.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "platform/async/aliases.h"

namespace zemlo::test {

// Copies from one side to the other; an end of stream is passed on as a
// half-close of the lowest layer, an error ends both sides.
template <class From, class To>
boost::asio::awaitable<void> relayBytes(From& from, To& to) {
  namespace asio = boost::asio;
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), platform::noThrow);
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf, n), platform::noThrow);
      if (wec) ec = wec;
    }
    boost::system::error_code ignored;
    auto& out = boost::beast::get_lowest_layer(to);
    if (ec == asio::error::eof) {
      out.shutdown(out.shutdown_send, ignored);
      co_return;
    }
    if (ec) {
      boost::beast::get_lowest_layer(from).close(ignored);
      out.close(ignored);
      co_return;
    }
  }
}

template <class Stream>
boost::asio::awaitable<void> drainBytes(Stream& stream) {
  char scratch[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(scratch), platform::noThrow);
    if (ec) co_return;
  }
}

}  // namespace zemlo::test
