/*
 * Turns error codes into message text, lowering a leading ASCII capital; errno values are first
 * wrapped in the generic category.
 */
#include "platform/os_error.h"

namespace zemlo::platform {

std::string systemErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string errnoText(int err) {
  return systemErrorText(boost::system::error_code(err, boost::system::generic_category()));
}

}  // namespace zemlo::platform
