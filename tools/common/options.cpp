/*
 * Splits command-line words into options and positional arguments and turns option texts into
 * numbers. parseArgs checks names against the caller's OptionDef list but keeps values as text;
 * parsePort and parsePositive check those later. Faults come back as an Error whose text quotes or
 * names the offending input.
 */
#include "common/options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zemlo::tools {
namespace {

const OptionDef* findDef(std::span<const OptionDef> defs, std::string_view name) {
  for (const auto& def : defs) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

}  // namespace

std::optional<std::string> ParsedArgs::value(std::string_view name) const {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

Result<ParsedArgs> parseArgs(std::span<const std::string> args, std::span<const OptionDef> defs) {
  ParsedArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      parsed.positional.insert(parsed.positional.end(), args.begin() + i + 1, args.end());
      break;
    }
    // A lone "-" and an empty string count as arguments, not options.
    if (arg.size() < 2 || arg[0] != '-') {
      parsed.positional.push_back(arg);
      continue;
    }
    // One dash works like two: "-port=80" and "--port=80" both give the name "port" and the value
    // "80".
    std::string_view body = std::string_view(arg).substr(arg.starts_with("--") ? 2 : 1);
    auto eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    const OptionDef* def = findDef(defs, name);
    if (def == nullptr) return Error("unknown option " + quoted(arg));
    std::string value;
    if (eq != std::string_view::npos) {
      if (!def->takesValue) return Error("option --" + std::string(name) + " takes no value");
      value = std::string(body.substr(eq + 1));
    } else if (def->takesValue) {
      if (i + 1 >= args.size()) return Error("option --" + std::string(name) + " needs a value");
      // Takes the next word as it is, even one that starts with a dash, and moves past it.
      value = args[++i];
    }
    // A repeated option keeps its last value.
    parsed.options.insert_or_assign(std::string(name), std::move(value));
  }
  return parsed;
}

Result<std::uint16_t> parsePort(std::string_view text, std::string_view what) {
  unsigned port = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  // ptr must reach the end, which refuses "80x"; 70000 fits an unsigned, so the range needs its
  // own test before the cast.
  if (ec != std::errc() || ptr != end || port == 0 || port > 65535) {
    return Error(std::string(what) + " " + quoted(text) + " is not a port number (1 to 65535)");
  }
  return static_cast<std::uint16_t>(port);
}

Result<double> parsePositive(std::string_view text, std::string_view what) {
  // strtod, not from_chars: older macOS libc++ has no floating from_chars.
  const std::string copy(text);
  // strtod needs the terminated copy and sets end where it stopped, so "2x" fails the comparison;
  // "inf" and "nan" parse but are not finite.
  char* end = nullptr;
  double value = copy.empty() ? 0 : std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(value) || value <= 0) {
    return Error(std::string(what) + " " + quoted(text) + " is not a positive number");
  }
  return value;
}

}  // namespace zemlo::tools
