#pragma once
// The completion token for awaited operations whose failure comes back as an
// error code in a tuple instead of an exception.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zemlo::platform {

inline constexpr auto noThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace zemlo::platform
