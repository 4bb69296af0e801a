/*
 * Reads the system clock as integer milliseconds or nanoseconds since 1970 and formats a
 * millisecond time in the local time zone through localtime_r.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace velkaro {

std::int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t NowNanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

std::string LocalTimestamp(std::int64_t unix_millis) {
  std::time_t secs = static_cast<std::time_t>(unix_millis / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets; March has tm_mon 2 and prints
  // as 03.
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace velkaro
