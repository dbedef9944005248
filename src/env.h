#pragma once
// Dotenv loading and the two path helpers the start-up and the refinement
// configuration share.
#include <string>
#include <string_view>
#include <vector>

namespace zemlo {

// Loads "~/.config/tovrik/.env", then ".env" beside the executable. The real
// environment always wins, then the first file; errors are ignored.
void loadEnv(std::string_view home);

// The two dotenv files in load order, for an executable in exeDir; an entry
// is "" when it cannot be formed (home "", exeDir unknown).
std::vector<std::string> dotenvPaths(std::string_view exeDir, std::string_view home);

// "~/rest" becomes home joined with rest; "" whenever home is "".
std::string expandHome(std::string_view path, std::string_view home);

// The path of name in the directory of the running executable; "" when that
// directory cannot be known.
std::string besideExecutable(std::string_view name);
// The directory of the running executable, "" when it cannot be known.
std::string executableDir();

// besideExecutable's rule on given facts: a relative executable path is
// taken against the working directory the process started in.
std::string besideExecutableFrom(std::string_view exePath, std::string_view startDir,
                                 std::string_view name);

// The value of a variable, "" when unset.
std::string getenvString(const char* name);
// The value of a variable, fallback when unset or empty.
std::string getenvOr(const char* name, std::string_view fallback);

}  // namespace zemlo
