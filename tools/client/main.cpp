// zemlo-client: a command-line client of a running zemlo, for trying it
// and finding faults without the dictation app.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "client/commands.h"
#include "env.h"

namespace {

using namespace zemlo;
using namespace zemlo::client;

void printOverview(std::FILE* out) {
  std::fprintf(out,
               "usage: zemlo-client [--port N] COMMAND [ARGS]\n"
               "\n"
               "A command-line client of a running zemlo, for trying it and finding\n"
               "faults without the dictation app.\n"
               "\n"
               "commands:\n");
  // Names and summaries come from the command table, so a command added there shows up here by
  // itself.
  for (const auto& command : commands()) {
    std::fprintf(out, "  %-16s %.*s\n", std::string(command.name).c_str(),
                 static_cast<int>(command.summary.size()), command.summary.data());
  }
  std::fprintf(out,
               "\n"
               "\"zemlo-client COMMAND --help\" tells a command's options. zemlo's port is\n"
               "--port N, else ZEMLO_PORT, else 18089.\n");
}

bool isHelp(const std::string& arg) {
  return arg == "--help" || arg == "-h";
}

int printHelp(const Command& command) {
  std::fwrite(command.help.data(), 1, command.help.size(), stdout);
  return kExitOk;
}

// Parses what follows the command against its own options plus "port" and "help", which every
// command thus accepts. Help is answered before the port is resolved, so a bad port does not hide
// it.
int runCommand(const Command& command, std::span<const std::string> rest,
               const std::optional<std::string>& globalPort) {
  std::vector<tools::OptionDef> defs(command.options.begin(), command.options.end());
  defs.push_back({"port", true});
  defs.push_back({"help", false});
  auto parsed = tools::parseArgs(rest, defs);
  if (!parsed.ok()) return usageError(command.name, parsed.error().text());
  if (parsed->has("help")) return printHelp(command);
  // A port given after the command beats one given before it: "--port 9000 COMMAND --port 9001"
  // uses 9001.
  if (!parsed->has("port") && globalPort) parsed->options["port"] = *globalPort;
  auto port = resolvePort(*parsed, getenvString("ZEMLO_PORT"));
  if (!port.ok()) return usageError(command.name, port.error().text());
  return command.run(Context{*port}, *parsed);
}

int run(const std::vector<std::string>& args) {
  std::optional<std::string> globalPort;
  std::size_t i = 0;
  // Reads the options in front of the command and stops at the first word without a dash. For
  // "--port 9000 COMMAND --help", i ends on COMMAND and "--help" is left to runCommand.
  for (; i < args.size() && args[i].starts_with("-"); ++i) {
    if (isHelp(args[i])) {
      printOverview(stdout);
      return kExitOk;
    }
    if (args[i].starts_with("--port=")) {
      // 7 is the length of "--port=". The value stays text here, so a bad one is reported later
      // under the command's name.
      globalPort = args[i].substr(7);
    } else if (args[i] == "--port" && i + 1 < args.size()) {
      globalPort = args[++i];
    } else if (args[i] == "--port") {
      return usageError("", "option --port needs a value");
    } else {
      return usageError("", "unknown option \"" + args[i] + "\"");
    }
  }
  if (i == args.size()) return usageError("", "give a command");
  if (args[i] == "help") {
    // A missing or unknown command name gives the general help, with a success exit.
    const Command* about = i + 1 < args.size() ? findCommand(args[i + 1]) : nullptr;
    if (about != nullptr) return printHelp(*about);
    printOverview(stdout);
    return kExitOk;
  }
  const Command* command = findCommand(args[i]);
  if (command == nullptr) return usageError("", "unknown command \"" + args[i] + "\"");
  // i is below args.size() here, so subspan is valid even when nothing follows the command.
  return runCommand(*command, std::span(args).subspan(i + 1), globalPort);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Skips the program name. Exceptions that get this far become an error message and an exit
    // code.
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what());
  }
}
