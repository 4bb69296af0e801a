// Wall-clock helpers. Time in JSON and on the status board is milliseconds since 1970 UTC.
#pragma once

#include <cstdint>
#include <string>

namespace velkaro {

std::int64_t NowMillis();
std::int64_t NowNanos();

// Local date and time as "2024/03/05 14:07:09" for the given milliseconds since 1970.
std::string LocalTimestamp(std::int64_t unix_millis);

}  // namespace velkaro
