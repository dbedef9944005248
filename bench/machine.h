#pragma once
// The machine line every benchmark prints first, so its figures can be read
// against the hardware and the load they were taken under.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace zemlo::bench {

inline std::string machine() {
  std::string model = "unknown CPU";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname u{};
  uname(&u);
  std::ifstream loadavg("/proc/loadavg");
  std::string l1, l5, l15;
  loadavg >> l1 >> l5 >> l15;
  char buf[512];
  std::snprintf(buf, sizeof buf, "%ld cores (%s), %s %s, load average %s %s %s at start",
                sysconf(_SC_NPROCESSORS_ONLN), model.c_str(), u.sysname, u.release, l1.c_str(),
                l5.c_str(), l15.c_str());
  return buf;
}

}  // namespace zemlo::bench
