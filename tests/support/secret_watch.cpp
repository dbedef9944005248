/*
 * Searches for the fake key as a plain substring and records a non-fatal failure, so the test
 * continues.
 */
#include "support/secret_watch.h"

#include <gtest/gtest.h>

#include <string>

namespace zemlo::test {

void expectNoSecret(std::string_view text, std::string_view where) {
  if (text.find(kFakeApiKey) == std::string_view::npos) return;
  ADD_FAILURE() << "the account key appears in " << where << ":\n" << text;
}

}  // namespace zemlo::test
