/*
 * Maps peer addresses to limit keys and keeps a sliding one-hour list of hit times for each key.
 * allow() drops a key's hits older than the window, then admits and records the hit only while
 * fewer than perHour remain; refused hits are not recorded.
 */
#include "relay/limiter.h"

#include <algorithm>

#include "base/addr.h"
#include "base/time.h"

namespace velkaro::relay {

std::string limitKey(std::string_view host) {
  auto ip = ParseIP(host);
  if (!ip || ip->Is4()) return std::string(host);
  IP block = *ip;
  // Zeroing bytes 8 to 15 keeps the first 64 bits, so 2001:db8:1:2::5 and 2001:db8:1:2::9 share
  // one key.
  std::fill(block.bytes.begin() + 8, block.bytes.end(), std::uint8_t{0});
  return block.String() + "/64";
}

reportLimiter::reportLimiter(int perHour, LimiterOptions options)
    : perHour_(perHour > 0 ? perHour : kDefaultPerHour),
      now_(options.now ? std::move(options.now) : std::function<std::int64_t()>(NowMillis)) {}

bool reportLimiter::allow(std::string_view addr) {
  std::string key = limitKey(addr);
  std::int64_t now = now_();
  auto stale = [now](std::int64_t t) { return now - t > kLimiterWindowMs; };

  std::lock_guard lock(mu_);
  auto it = hits_.find(key);
  if (it == hits_.end()) {
    if (hits_.size() >= kLimiterMaxKeys) {
      // When the map is full, keys with no hit inside the window are forgotten before refusing.
      std::erase_if(hits_, [&](const auto& entry) {
        return entry.second.empty() || stale(entry.second.back());
      });
      if (hits_.size() >= kLimiterMaxKeys) return false;
    }
    it = hits_.emplace(std::move(key), std::deque<std::int64_t>()).first;
  }
  auto& list = it->second;
  while (!list.empty() && stale(list.front())) list.pop_front();
  if (list.size() >= static_cast<std::size_t>(perHour_)) return false;
  list.push_back(now);
  return true;
}

}  // namespace velkaro::relay
