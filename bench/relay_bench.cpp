// Figures of the relay on loopback: handshake time, memory per waiting session, throughput and
// round trips of small messages through a relay compared with plain loopback TCP.
//
// The relay runs in a child process, so its memory is measured apart from the clients'. The
// child is forked first thing, while this process has no other thread. Clients spread over
// 127.0.x.y source addresses because the relay limits handshakes and waiters per address.
// It prints figures and never fails: a step that cannot run says why and the rest goes on.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/sync.h"
#include "config/config.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "platform/signals.h"
#include "relay/core.h"
#include "tunnel/handshake.h"

namespace velkaro::bench {
namespace {

using namespace std::chrono_literals;

// The relay child is configured with this token and every client handshake in Hello sends it.
constexpr std::string_view kToken = "bench-token";
constexpr int kHandshakes = 200;
constexpr int kWaiters = 1000;
// This is 256 MiB (268435456 bytes), which Throughput sends as 4096 writes of kChunk.
constexpr std::int64_t kBulkBytes = 256LL << 20;
constexpr std::size_t kChunk = 64 * 1024;
constexpr int kRoundTrips = 5000;
constexpr std::size_t kSmall = 64;

using Seconds = std::chrono::duration<double>;

// ---- the relay process ----

struct Child {
  // It stays -1 only in a default-built Child; StartRelay returns a Child only with a forked pid.
  pid_t pid = -1;
  // This holds the relay's listening address as host:port text, read from the pipe without its
  // line feed.
  std::string addr;
};

// Serves a relay on a free loopback port until SIGTERM; its address goes to `out_fd`.
[[noreturn]] void ServeRelay(int out_fd) {
  // Interrupts are blocked before the watcher below is created, so the SIGTERM from StopRelay ends
  // Serve through the watcher's cancel.
  platform::BlockInterrupts();
  platform::RaiseOpenFileLimit();
  SetLogSink([](std::string_view) {});
  // The relay serves under ctx; cancelling it is how Serve returns.
  auto [ctx, cancel] = WithCancel(Context());
  int code = 0;
  {
    // The inner scope destroys the watcher and the relay before std::exit, which does not unwind
    // automatic objects.
    platform::InterruptWatcher interrupts(cancel);
    config::Config c;
    c.Mode = "relay";
    // Port 0 lets the system choose a free port; Addr() then reports the one actually bound.
    c.Listen = "127.0.0.1:0";
    c.Token = std::string(kToken);
    auto relay = relay::Relay::Open(ctx, c);
    // When the relay cannot open, an empty line is written, and StartRelay takes that as a failed
    // start.
    std::string addr = relay ? (*relay)->Addr() : std::string();
    // The line feed ends the parent's byte-by-byte read.
    addr += '\n';
    (void)!::write(out_fd, addr.data(), addr.size());
    ::close(out_fd);
    if (relay) {
      (void)(*relay)->Serve();
    } else {
      // A nonzero status marks the failed open; the parent never reads it and only reaps the
      // child.
      code = 1;
    }
  }
  std::exit(code);
}

// Forks the relay child and reads its address line from a pipe; it returns nullopt when the pipe
// or fork fails or no address arrives.
std::optional<Child> StartRelay() {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  // ServeRelay is [[noreturn]], so the child never runs the parent code below.
  if (pid == 0) {
    ::close(fds[0]);
    ServeRelay(fds[1]);
  }
  ::close(fds[1]);
  // Reading one byte at a time stops exactly at the line feed; EOF from a dead child also ends the
  // loop.
  std::string addr;
  char ch = 0;
  while (::read(fds[0], &ch, 1) == 1 && ch != '\n') addr += ch;
  ::close(fds[0]);
  // An empty address means the relay did not open or the child died, so the child is signalled and
  // reaped to leave no zombie behind.
  if (addr.empty()) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return Child{pid, addr};
}

// The signal ends Serve in the child, and waitpid waits for its exit and reaps it.
void StopRelay(const Child& child) {
  ::kill(child.pid, SIGTERM);
  ::waitpid(child.pid, nullptr, 0);
}

// A field of /proc/<pid>/status in its own unit (kB for memory).
std::int64_t ProcStatus(pid_t pid, std::string_view field) {
  // A missing process or field gives -1, which callers print as is.
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // The colon must follow the name directly, so a field that merely starts with the same letters
    // does not match; stoll skips the blanks after it and stops at " kB".
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoll(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// ---- clients ----

// The source address of client `i` when each address may carry `per_address` of them.
std::string Source(int base, int i, int per_address) {
  // n is the address index; for example, per_address 25 and i 999 give n 39, so the address is
  // 127.0.2.40.
  int n = i / per_address;
  // The last octet runs 1..250, and every 250 addresses the third octet moves up by one.
  return fmt::format("127.0.{}.{}", base + n / 250, 1 + n % 250);
}

// It dials from the `from` address, adds TLS and the tunnel hello, and returns the TLS connection;
// the first step that fails gives the error.
Result<net::ConnPtr> Hello(const std::string& addr, const std::string& session, std::uint8_t role,
                           const std::string& from) {
  net::DialOptions d;
  d.bind = from;
  auto tcp = net::Dial(Context(), addr, d);
  if (!tcp) return Fail(tcp.error());
  auto tls = net::TlsConn::Client(*tcp, *net::TlsClientConfig());
  if (!tls) return Fail(tls.error());
  if (auto r = tunnel::ClientHandshake(**tls, kToken, session, role); !r) return Fail(r.error());
  return net::ConnPtr(*tls);
}

// In Throughput and RoundTrips, a writes and measures, while b reads or echoes.
struct Pair {
  net::ConnPtr a;
  net::ConnPtr b;
};

// Two sides of one session through the relay; with `e2e` also their end-to-end TLS, as the
// program runs it.
Result<Pair> RelayPair(const std::string& addr, const std::string& session, bool e2e) {
  // Both results start as failures, so a task that never assigns them still reports an error.
  Result<net::ConnPtr> car = Fail("not run");
  Result<net::ConnPtr> diag = Fail("not run");
  {
    TaskGroup g;
    g.Spawn([&] {
      car = Hello(addr, session, 'C', "127.0.9.1");
      if (car) {
        // waitPaired returns once the relay has joined this side with its partner, or fails.
        if (auto r = tunnel::waitPaired(**car); !r) car = Fail(r.error());
      }
      // Both sides wrap with the same key, "bench-key".
      if (car && e2e) car = tunnel::e2eWrap(*car, 'C', "bench-key");
    });
    // The diag side dials 50 ms after the car side.
    std::this_thread::sleep_for(50ms);
    g.Spawn([&] {
      diag = Hello(addr, session, 'D', "127.0.9.2");
      if (diag) {
        if (auto r = tunnel::waitPaired(**diag); !r) diag = Fail(r.error());
      }
      if (diag && e2e) diag = tunnel::e2eWrap(*diag, 'D', "bench-key");
    });
  }
  // When both sides failed, only the car side's error is reported.
  if (!car) return Fail(car.error());
  if (!diag) return Fail(diag.error());
  return Pair{*car, *diag};
}

// The accept runs on a task while this thread dials, and g.Wait() joins it before either result is
// read; a is the dialed end and b the accepted end.
Result<Pair> PlainPair(net::Listener& listener) {
  Result<std::shared_ptr<net::TcpConn>> accepted = Fail("not run");
  TaskGroup g;
  g.Spawn([&] { accepted = listener.Accept(); });
  auto dialed = net::Dial(Context(), listener.Addr());
  g.Wait();
  if (!dialed) return Fail(dialed.error());
  if (!accepted) return Fail(accepted.error());
  return Pair{*dialed, *accepted};
}

// ---- measurements ----

double Percentile(std::vector<double> v, double p) {
  // An empty sample set gives 0 instead of indexing an empty vector.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is floor(p*(n-1)); with 5000 samples, p 0.99 gives index 4949 and p 0.5 gives index
  // 2499.
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

double Mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// MB/s of kBulkBytes from a to b.
Result<double> Throughput(const Pair& p) {
  std::string chunk(kChunk, 'x');
  Result<void> sent;
  std::int64_t got = 0;
  // The timing covers both the sending and the receiving, until the last byte has been read.
  auto start = Clock::now();
  {
    TaskGroup g;
    g.Spawn([&] {
      for (std::int64_t left = kBulkBytes; left > 0; left -= static_cast<std::int64_t>(kChunk)) {
        if (sent = p.a->Write(chunk); !sent) return;
      }
    });
    std::vector<char> buf(kChunk);
    while (got < kBulkBytes) {
      auto n = p.b->Read(buf);
      if (!n) {
        // After a failed read, the sending side is closed so that its task does not keep writing
        // to a reader that has stopped.
        p.a->Close();
        break;
      }
      got += static_cast<std::int64_t>(*n);
    }
  }
  auto secs = Seconds(Clock::now() - start).count();
  if (got < kBulkBytes) return Fail(sent ? "the stream ended early" : sent.error().Message());
  // The rate is bytes / 2^20 / seconds; for example, 256 MiB in 0.5 s gives 512 MiB/s.
  return static_cast<double>(kBulkBytes) / (1 << 20) / secs;
}

// Round trips of kSmall bytes, in microseconds each.
Result<std::vector<double>> RoundTrips(const Pair& p) {
  std::vector<double> us;
  us.reserve(kRoundTrips);
  std::string msg(kSmall, 'r');
  TaskGroup g;
  // The echo task on b reads exactly kSmall bytes and writes them back, kRoundTrips times.
  g.Spawn([&] {
    std::string buf(kSmall, '\0');
    for (int i = 0; i < kRoundTrips; ++i) {
      // ReadFull waits for all 64 bytes, so a message split by TCP still counts as one.
      if (!net::ReadFull(*p.b, std::span<char>(buf.data(), buf.size()))) return;
      if (!p.b->Write(buf)) return;
    }
  });
  std::string back(kSmall, '\0');
  for (int i = 0; i < kRoundTrips; ++i) {
    // Each sample covers one write and the complete echo that comes back.
    auto t0 = Clock::now();
    if (!p.a->Write(msg)) break;
    if (!net::ReadFull(*p.a, std::span<char>(back.data(), back.size()))) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // Both ends are closed before Wait, so an echo task that is still blocked after an early stop
  // can end.
  p.a->Close();
  p.b->Close();
  g.Wait();
  // A partial run is reported as a failure, and its samples are dropped.
  if (us.size() < static_cast<std::size_t>(kRoundTrips)) return Fail("the echo ended early");
  return us;
}

void PrintRoundTrips(std::string_view what, const Result<std::vector<double>>& r) {
  if (!r) {
    fmt::print("  {:<34} failed: {}\n", what, r.error().Message());
    return;
  }
  fmt::print("  {:<34} mean {:7.1f} µs   p50 {:7.1f} µs   p99 {:7.1f} µs\n", what, Mean(*r),
             Percentile(*r, 0.5), Percentile(*r, 0.99));
}

// Handshakes run one after another and stop at the first failure; the figures cover only the
// successful ones, and every connection stays open until all are timed.
void MeasureHandshakes(const Child& relay) {
  std::vector<double> ms;
  std::vector<net::ConnPtr> keep;
  std::string error;
  for (int i = 0; i < kHandshakes; ++i) {
    auto t0 = Clock::now();
    auto c = Hello(relay.addr, fmt::format("hs-{}", i), 'C', Source(3, i, 16));
    if (!c) {
      error = c.error().Message();
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    keep.push_back(*c);
  }
  fmt::print("Handshake (TCP connect + TLS 1.3 + hello), {} in a row:\n", ms.size());
  fmt::print("  mean {:.2f} ms   p50 {:.2f} ms   p99 {:.2f} ms{}\n", Mean(ms), Percentile(ms, 0.5),
             Percentile(ms, 0.99), error.empty() ? "" : "   stopped: " + error);
  for (auto& c : keep) c->Close();
}

// It compares the relay child's VmRSS and thread count before and after opening kWaiters car-only
// sessions that never get a partner; for example, 10000 kB to 30000 kB with 1000 waiters prints
// 20.0 kB each.
void MeasureWaiters(const Child& relay) {
  auto rss0 = ProcStatus(relay.pid, "VmRSS");
  auto threads0 = ProcStatus(relay.pid, "Threads");
  std::vector<net::ConnPtr> waiters;
  std::string error;
  for (int i = 0; i < kWaiters; ++i) {
    // Each session name is distinct, so no two waiters pair with each other.
    auto c = Hello(relay.addr, fmt::format("mem-{}", i), 'C', Source(2, i, 25));
    if (!c) {
      error = c.error().Message();
      break;
    }
    waiters.push_back(*c);
  }
  // The last waiters are registered right after their handshakes; give them a moment.
  std::this_thread::sleep_for(300ms);
  auto rss1 = ProcStatus(relay.pid, "VmRSS");
  auto threads1 = ProcStatus(relay.pid, "Threads");
  // With no waiter opened, n is 0 and the per-session figure prints as 0.0 instead of dividing.
  auto n = static_cast<double>(waiters.size());
  fmt::print("Memory of the relay process with {} waiting sessions:\n", waiters.size());
  fmt::print("  RSS {} kB -> {} kB: {:.1f} kB per waiting session; threads {} -> {}{}\n", rss0,
             rss1, n > 0 ? static_cast<double>(rss1 - rss0) / n : 0.0, threads0, threads1,
             error.empty() ? "" : "   stopped: " + error);
  for (auto& c : waiters) c->Close();
}

void MeasureTraffic(const Child& relay) {
  auto listener = net::Listen("127.0.0.1:0");
  if (!listener) {
    fmt::print("plain TCP listener: {}\n", listener.error().Message());
    return;
  }
  struct Way {
    std::string what;
    std::function<Result<Pair>()> make;
  };
  // The counter is captured by reference, so each relay make() takes a new session name: bulk-0
  // and bulk-1 for throughput, bulk-2 and bulk-3 for round trips.
  int session = 0;
  std::vector<Way> ways = {
      {"plain loopback TCP", [&] { return PlainPair(**listener); }},
      {"relay, outer TLS only",
       [&] { return RelayPair(relay.addr, fmt::format("bulk-{}", session++), false); }},
      {"relay, with end-to-end TLS",
       [&] { return RelayPair(relay.addr, fmt::format("bulk-{}", session++), true); }},
  };
  fmt::print("Throughput, {} MiB one way in {} KiB writes:\n", kBulkBytes >> 20, kChunk / 1024);
  for (const auto& way : ways) {
    auto p = way.make();
    // A pair that could not be built is reported through the same failure line as a failed
    // transfer.
    Result<double> mbs = p ? Throughput(*p) : Result<double>(Fail(p.error()));
    if (mbs) {
      fmt::print("  {:<34} {:8.1f} MiB/s\n", way.what, *mbs);
    } else {
      fmt::print("  {:<34} failed: {}\n", way.what, mbs.error().Message());
    }
    // Throughput does not close the pair itself, so it is closed here, whether or not the transfer
    // succeeded.
    if (p) {
      p->a->Close();
      p->b->Close();
    }
  }
  fmt::print("Round trip of {}-byte messages, {} in a row:\n", kSmall, kRoundTrips);
  for (const auto& way : ways) {
    auto p = way.make();
    // RoundTrips closes both ends of its pair itself.
    PrintRoundTrips(way.what, p ? RoundTrips(*p) : Result<std::vector<double>>(Fail(p.error())));
  }
  (*listener)->Close();
}

}  // namespace
}  // namespace velkaro::bench

int main() {
  using namespace velkaro;
  // Fork before this process starts any thread.
  auto relay = bench::StartRelay();
  if (!relay) {
    std::fprintf(stderr, "relay_bench: the relay process did not start\n");
    // The exit status stays 0 even when the relay did not start.
    return 0;
  }
  // The parent holds up to kWaiters client connections at once.
  platform::RaiseOpenFileLimit();
  SetLogSink([](std::string_view) {});
  fmt::print("Relay at {} (process {})\n", relay->addr, relay->pid);
  // Waiters are measured first, so the RSS baseline is a relay that has not yet served any client.
  bench::MeasureWaiters(*relay);
  bench::MeasureHandshakes(*relay);
  bench::MeasureTraffic(*relay);
  bench::StopRelay(*relay);
  return 0;
}
