#pragma once
// zemlo-client's subcommands. Each prints its results on standard output,
// its notes and times on standard error, and one line for any error.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/options.h"
#include "platform/error.h"

namespace zemlo::client {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct Context {
  std::uint16_t port = 18089;
};

struct Command {
  std::string_view name;
  std::string_view summary;
  std::string_view help;                       // the whole --help text
  std::span<const tools::OptionDef> options;  // besides --port and --help
  int (*run)(const Context& context, const tools::ParsedArgs& args);
};

std::span<const Command> commands();
const Command* findCommand(std::string_view name);

// "zemlo-client: message" on standard error; returns kExitFailure.
int fail(std::string_view message);
// The same with a pointer to the help; returns kExitUsage.
int usageError(std::string_view command, std::string_view message);

// Where `context.port` comes from: --port, else ZEMLO_PORT, else 18089.
Result<std::uint16_t> resolvePort(const tools::ParsedArgs& args, std::string_view envValue);

}  // namespace zemlo::client
