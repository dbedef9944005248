#pragma once
// The Asio names every unit uses, and the compiler workarounds for
// coroutines, in one place.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zemlo::platform {

// The completion token for awaited operations whose failure comes back as an
// error code in a tuple instead of an exception.
inline constexpr auto noThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

using Clock = std::chrono::steady_clock;

// HTTP header fields in the order they are sent.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace zemlo::platform

// g++ 12 takes a coroutine frame's own operator delete for a mismatch with
// the global new (a false -Wmismatched-new-delete); wrap such coroutines.
#if defined(__GNUC__) && !defined(__clang__)
#define ZEMLO_COROUTINE_NEW_DELETE_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define ZEMLO_COROUTINE_NEW_DELETE_END _Pragma("GCC diagnostic pop")
#else
#define ZEMLO_COROUTINE_NEW_DELETE_BEGIN
#define ZEMLO_COROUTINE_NEW_DELETE_END
#endif
