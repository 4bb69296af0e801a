/*
 * Reads standard input in chunks after a 100 ms poll and splits the bytes at newlines, keeping an
 * unfinished line in pending. It drops a trailing carriage return and skips empty lines.
 */
#include "support/stdin_lines.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace velkaro::test {

void ReadStdinLines(const Context& ctx, const std::function<bool(const std::string&)>& handle) {
  bool stdin_open = true;
  std::string pending;
  while (!ctx.Done()) {
    if (!stdin_open) {
      ctx.WaitFor(std::chrono::milliseconds(100));
      continue;
    }
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    // End of input or a read error stops reading, and the loop then only waits for ctx.
    if (got <= 0) {
      stdin_open = false;
      continue;
    }
    pending.append(buf, static_cast<std::size_t>(got));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && !handle(line)) return;
    }
  }
}

}  // namespace velkaro::test
