/*
 * Reads the resident memory and thread count of the current process from /proc/self/status.
 */
#include "platform/process.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace velkaro::platform {

ProcessUsage CurrentProcessUsage() {
  ProcessUsage usage;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    std::int64_t value = 0;
    fields >> key >> value;
    // VmRSS is given in kB, hence the factor 1024.
    if (key == "VmRSS:") usage.resident_bytes = value * 1024;
    // A thread count that reads as 0 is raised to 1.
    if (key == "Threads:") usage.threads = std::max<std::int64_t>(1, value);
  }
  return usage;
}

}  // namespace velkaro::platform
