#pragma once
// Reader of the common dotenv syntax: KEY=VALUE lines, blank lines, "#"
// comments, an optional "export " prefix, single quotes (taken literally),
// double quotes (with \n \r \t \" \\ escapes, may span lines), and unquoted
// values that end at " #". No variable expansion: a "$" is just a character.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace zemlo::platform {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The assignments of a whole file, in file order; any malformed line fails
// the whole file, so a broken file sets nothing.
Result<EnvPairs> parseDotenv(std::string_view text);

// Reads and parses the file, then sets each variable that the environment
// does not have yet, even with an empty value.
Status loadDotenvFile(const std::string& path);

}  // namespace zemlo::platform
