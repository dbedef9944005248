#pragma once
// Every end-to-end run uses one recognisable account key; whatever zemlo
// says back (replies, stream messages, its output and log file) goes
// through this check, so a leak fails whichever test caused it.
#include <string_view>

namespace zemlo::test {

inline constexpr const char* kFakeApiKey = "sk-test-not-real";

// Records a test failure when text carries the key.
void expectNoSecret(std::string_view text, std::string_view where);

}  // namespace zemlo::test
