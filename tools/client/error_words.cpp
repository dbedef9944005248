/*
 * Joins a stream error code to the meaning findCodeWords gives, keeping the code itself in either
 * case.
 */
#include "client/error_words.h"

namespace zemlo::client {

std::string plainWords(std::string_view code) {
  const CodeWords* words = findCodeWords(code);
  if (words == nullptr) return std::string(code) + ": an error code this client does not know";
  return std::string(code) + ": " + std::string(words->meaning);
}

}  // namespace zemlo::client
