// Address keys of the relay's per-address limits, and the hourly limiter of the report intake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velkaro::relay {

// The key a peer host is limited by: an IPv6 address (neither IPv4 nor IPv4-mapped) counts by
// its /64 block ("2001:db8:1:2::/64"), since one client holds a whole block; everything else,
// also text that is no IP, is its own key.
std::string limitKey(std::string_view host);

inline constexpr std::int64_t kLimiterWindowMs = 3'600'000;  // one hour
inline constexpr int kDefaultPerHour = 60;
// Distinct address blocks remembered within the window; past this the limiter refuses all new
// blocks, so a flood of addresses cannot grow the map without bound.
inline constexpr std::size_t kLimiterMaxKeys = 10'000;

struct LimiterOptions {
  // Milliseconds since 1970 UTC; empty means the system clock. Tests pass a fake.
  std::function<std::int64_t()> now;
};

// Allows at most `perHour` hits per address block in any hour. Any thread.
class reportLimiter {
 public:
  // perHour 0 (or below) means 60.
  explicit reportLimiter(int perHour = 0, LimiterOptions options = {});

  // True (and counted) when the address block has fewer than the limit hits within the hour.
  bool allow(std::string_view addr);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<std::int64_t>> hits_;
  const int perHour_;
  const std::function<std::int64_t()> now_;
};

}  // namespace velkaro::relay
