#pragma once
// Command-line options of zemlo's tools: "--name value", "--name=value" and
// flags, with a usage error that names what is wrong.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zemlo::tools {

struct OptionDef {
  std::string_view name;  // without the dashes
  bool takesValue = false;
};

struct ParsedArgs {
  std::map<std::string, std::string, std::less<>> options;  // a flag holds ""
  std::vector<std::string> positional;

  bool has(std::string_view name) const { return options.contains(name); }
  std::optional<std::string> value(std::string_view name) const;
};

// "--" ends the options; "-" alone is an argument (standard input). Fails on
// an unknown option, a missing value, or a value given to a flag.
Result<ParsedArgs> parseArgs(std::span<const std::string> args, std::span<const OptionDef> defs);

// A decimal TCP port, 1 to 65535; what names where the text came from
// ("--port", "ZEMLO_PORT").
Result<std::uint16_t> parsePort(std::string_view text, std::string_view what);

// A positive decimal number ("2", "0.5"); what names the option.
Result<double> parsePositive(std::string_view text, std::string_view what);

}  // namespace zemlo::tools
