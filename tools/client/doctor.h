#pragma once
// zemlo-client doctor: what stands between the user and a working zemlo,
// one line a check, each with what to do about it.
#include <span>
#include <string_view>

#include "client/commands.h"

namespace zemlo::client {

int runDoctor(const Context& context, const tools::ParsedArgs& args);
std::string_view doctorHelp();
std::span<const tools::OptionDef> doctorOptions();

}  // namespace zemlo::client
