#pragma once
// The Asio names every unit uses, in one place.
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
