// What the running process uses, for status pages.
#pragma once

#include <cstdint>

namespace velkaro::platform {

struct ProcessUsage {
  std::int64_t resident_bytes = 0;
  std::int64_t threads = 1;
};

// The figures of this moment; zero memory and one thread when the system does not tell.
ProcessUsage CurrentProcessUsage();

}  // namespace velkaro::platform
