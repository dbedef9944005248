#pragma once
// The stream's error codes as zemlo-client words them.
#include <string>
#include <string_view>

#include "stream/code_words.h"

namespace zemlo::client {

using stream::CodeWords;
using stream::codeWordsTable;
using stream::findCodeWords;

// "auth_invalid: the account key was refused"; an unknown code says so.
std::string plainWords(std::string_view code);

}  // namespace zemlo::client
