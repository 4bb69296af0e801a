// Forwarding between the two sides of a pair, and the text forms the relay logs.
#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "base/addr.h"
#include "base/format.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/utf8.h"
#include "relay/core.h"

namespace velkaro::relay {

std::string humanBytes(std::int64_t n) {
  constexpr std::int64_t kKB = 1024;
  constexpr std::int64_t kMB = 1024 * kKB;
  constexpr std::int64_t kGB = 1024 * kMB;
  const auto d = static_cast<double>(n);
  if (n < kKB) return fmt::format("{} Б", n);
  if (n < kMB) return fmt::format("{:.1f} КБ", d / kKB);
  if (n >= kGB) return fmt::format("{:.2f} ГБ", d / kGB);
  return fmt::format("{:.1f} МБ", d / kMB);
}

std::string wholeSeconds(Duration d) {
  auto secs = std::llround(std::chrono::duration<double>(d).count());
  return FormatDuration(std::chrono::seconds(secs));
}

std::string hostOf(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return std::string(addr);
  return hp->first;
}

std::string shortName(std::string_view name) {
  // The name comes from the client unchecked: a line feed in it would forge a log line, and
  // broken UTF-8 would break every page that shows the log.
  std::string cut = tunnel::ShortSession(name);
  std::string out;
  std::string_view rest = cut;
  while (!rest.empty()) {
    auto [r, len] = DecodeRune(rest);
    bool control = r < 0x20 || (r >= 0x7F && r < 0xA0);
    if (r == kInvalidRune || control) {
      out += '?';
    } else {
      out.append(rest.substr(0, len));
    }
    rest.remove_prefix(len);
  }
  return out;
}

std::string roleTitleRu(std::uint8_t role) {
  return role == tunnel::kRoleCar ? "машина" : "диагност";
}

namespace detail {
namespace {

// One direction of a pair: what arrives on `src` goes to `dst` until either fails. Every read
// and every write gets its own deadline, so a silent side and a side that stopped taking bytes
// both end the pair.
std::int64_t copyOneWay(net::Conn& src, net::Conn& dst,
                        const std::vector<std::atomic<std::int64_t>*>& counters,
                        const BridgeOptions& options) {
  std::vector<char> buf(std::max<std::size_t>(options.copy_buffer, 1));
  std::int64_t copied = 0;
  for (;;) {
    src.SetReadDeadline(Clock::now() + options.idle_timeout);
    auto n = src.Read(buf);
    if (!n) break;
    dst.SetWriteDeadline(Clock::now() + options.write_timeout);
    if (!dst.Write(std::string_view(buf.data(), *n))) break;
    const auto got = static_cast<std::int64_t>(*n);
    copied += got;
    for (auto* c : counters) c->fetch_add(got, std::memory_order_relaxed);
  }
  return copied;
}

Result<void> sendControl(net::Conn& conn, char byte, Duration timeout) {
  conn.SetWriteDeadline(Clock::now() + timeout);
  auto r = conn.Write(std::string_view(&byte, 1));
  conn.SetWriteDeadline(std::nullopt);
  return r;
}

}  // namespace

void bridge(std::string_view short_name, net::Conn& a, net::Conn& b,
            const std::vector<std::atomic<std::int64_t>*>& counters, const BridgeOptions& options) {
  status::Board& board = options.board != nullptr ? *options.board : status::Global();
  // The side that waited hears first: it has been waiting longest for its peer.
  Result<void> told = sendControl(a, tunnel::kCtlPaired, options.pair_write_timeout);
  if (told) told = sendControl(b, tunnel::kCtlPaired, options.pair_write_timeout);
  if (!told) {
    Log("Сессия {}: ошибка при соединении сторон: {}", short_name, told.error());
    a.Close();
    b.Close();
    return;
  }
  Log("Сессия {}: стороны соединены", short_name);
  board.AddSessions(1, 0);
  const auto started = Clock::now();

  std::int64_t total = 0;
  {
    Channel<std::int64_t> done(2);
    TaskGroup copies;
    copies.Spawn([&] { done.TrySend(copyOneWay(a, b, counters, options)); });
    copies.Spawn([&] { done.TrySend(copyOneWay(b, a, counters, options)); });
    const Context background;
    total += done.Recv(background).value_or(0);
    // One direction ended: the pair is over, and closing ends the other direction at once.
    a.Close();
    b.Close();
    total += done.Recv(background).value_or(0);
  }
  Log("Сессия {}: разъединено через {}, передано {}", short_name,
      wholeSeconds(Clock::now() - started), humanBytes(total));
  board.AddSessions(-1, 0);
  a.Close();
  b.Close();
}

}  // namespace detail
}  // namespace velkaro::relay
