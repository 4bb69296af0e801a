/*
 * Copies logger output to stderr, then, under the mutex, cuts it into numbered lines while keeping
 * any unfinished tail, and calls on_write after unlocking.
 */
#include <unistd.h>

#include "status/status.h"

namespace velkaro::status {

LogRing::LogRing(Options options) : options_(std::move(options)) {}

void LogRing::Write(std::string_view bytes) {
  if (options_.copy_to_stderr) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      // A failed or empty write ends the stderr copy; the ring still keeps every byte.
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  {
    std::lock_guard lock(mu_);
    partial_.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines_.push_back({++seq_, partial_.substr(start, nl - start)});
    }
    partial_.erase(0, start);
    if (lines_.size() > kMaxLines) {
      // Cutting from above 1000 down to the newest 500 makes the erase rare instead of once per
      // line.
      lines_.erase(lines_.begin(), lines_.end() - static_cast<std::ptrdiff_t>(kKeepLines));
    }
  }
  if (options_.on_write) options_.on_write();
}

std::vector<LogLine> LogRing::LogLines(std::int64_t after) const {
  std::lock_guard lock(mu_);
  // Seq rises along lines_, so upper_bound finds the first line numbered above after; after 0
  // gives every line held.
  auto it = std::upper_bound(lines_.begin(), lines_.end(), after,
                             [](std::int64_t seq, const LogLine& l) { return seq < l.Seq; });
  return {it, lines_.end()};
}

}  // namespace velkaro::status
