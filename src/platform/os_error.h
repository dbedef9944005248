#pragma once
// System errors as plain lower-case text ("connection refused"), the form
// that error chains and the logs carry.
#include <boost/system/error_code.hpp>
#include <string>

namespace zemlo::platform {

std::string systemErrorText(const boost::system::error_code& ec);
std::string errnoText(int err);

}  // namespace zemlo::platform
