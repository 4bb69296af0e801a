// Soak and churn of a relay process: paired sessions that connect, exchange data through their
// end-to-end layer and disconnect in a loop, beside junk connections, wrong tokens and stalled
// handshakes from one IPv4 address and from many addresses of one IPv6 /64. Afterwards the
// relay's threads and descriptors must be back at their idle level, its memory within a stated
// margin, and its counters, session journal and event journal must add up to what was done.
// With several rounds, memory after the last round is held to the level after the first: caches
// stay, a leak grows.
//
// The relay is `velkaro relay` in a child process, so its /proc figures are its own. As root the
// driver first moves into a network namespace of its own (unshare), where loopback carries the
// IPv6 blocks; without root the /64 part is skipped with a message and everything runs on
// 127.x addresses. Every loop is bounded by the run's end, every wait by a deadline.
//
// Exit status 0 when every check passed, 1 otherwise, 2 for a usage error.
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend/text.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/random.h"
#include "base/sync.h"
#include "net/conn.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "platform/signals.h"
#include "tunnel/handshake.h"

namespace velkaro::soak {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Seconds = std::chrono::duration<double>;

constexpr std::string_view kToken = "soak-token";
constexpr std::string_view kKey = "soak-session-key";
constexpr std::string_view kAdminPassword = "soak admin password";
// The relay's limits per address block that the probe checks.
constexpr int kHandshakeLimit = 16;
constexpr int kWaiterLimit = 32;
// Addresses of the IPv6 blocks: junk comes from fd00:1::/64, the limit probe uses fd00:2::/64.
constexpr int kJunkAddrs6 = 48;
constexpr int kProbeAddrs6 = 40;
// A waiter whose client is gone is noticed at its next keep-alive write, 10 s apart; the first
// write after the peer closed may still succeed.
constexpr Duration kSettle = 45s;
constexpr Duration kIo = 20s;

struct Options {
  std::string velkaro;
  int seconds = 30;
  int sessions = 48;
  int junk = 6;
  int rounds = 1;
  double rss_margin_mb = 64;
  double rss_round_growth_mb = 32;
  bool keep = false;
};

// ---- checks ----

std::mutex g_report_mu;
int g_failed = 0;

void Check(bool ok, const std::string& what) {
  std::lock_guard lock(g_report_mu);
  fmt::print("  [{}] {}\n", ok ? "ok" : "FAIL", what);
  if (!ok) ++g_failed;
  std::fflush(stdout);
}

// ---- processes ----

// Runs argv (argv[0] found in PATH) with `input` on its standard input; its exit code, -1 when
// it could not run or did not end within 20 s (then it is killed).
int RunCommand(const std::vector<std::string>& argv, const std::string& input = {}) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  auto end = Clock::now() + 20s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ProcFigures {
  long threads = -1;
  long fds = -1;
  long rss_kb = -1;
};

ProcFigures Sample(pid_t pid) {
  ProcFigures f;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) f.threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) f.rss_kb = std::stol(line.substr(6));
  }
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  if (!ec) f.fds = n;
  return f;
}

// The level the process holds: the least of a few samples, since a journal write or a status
// request being answered holds a descriptor for a moment. A leak shows in every sample.
ProcFigures Steady(pid_t pid) {
  ProcFigures low = Sample(pid);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    ProcFigures f = Sample(pid);
    low.threads = std::min(low.threads, f.threads);
    low.fds = std::min(low.fds, f.fds);
    low.rss_kb = f.rss_kb;
  }
  return low;
}

std::string Show(const ProcFigures& f) {
  return fmt::format("threads {}, fds {}, RSS {:.1f} MiB", f.threads, f.fds, f.rss_kb / 1024.0);
}

// The relay in a child process; stopped by its PID.
class RelayProcess {
 public:
  // Forks before the caller starts any thread.
  bool Start(const Options& o, const std::string& dir, const std::string& listen,
             const std::string& admin) {
    log_ = dir + "/relay.log";
    std::vector<std::string> argv = {o.velkaro, "relay", "-listen",    listen,
                                     "-admin",  admin,   "-state-dir", dir};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::setenv("VELKARO_TOKEN", std::string(kToken).c_str(), 1);
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fd);
    return true;
  }

  pid_t Pid() const { return pid_; }
  std::string Log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  int LogCount(std::string_view text) const {
    std::string log = Log();
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }
  // SIGTERM, then SIGKILL after 15 s. The exit code, or -1 when it had to be killed.
  int Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      auto end = Clock::now() + 15s;
      while (Running() && Clock::now() < end) std::this_thread::sleep_for(20ms);
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
    }
    return exit_ && WIFEXITED(*exit_) ? WEXITSTATUS(*exit_) : -1;
  }
  ~RelayProcess() { Stop(); }

 private:
  pid_t pid_ = -1;
  std::string log_;
  std::optional<int> exit_;
};

// ---- the status site ----

struct HttpReply {
  int status = 0;
  std::string cookie;
  std::string body;
};

Result<HttpReply> Http(const std::string& addr, std::string_view method, std::string_view path,
                       std::string_view body = {}, std::string_view cookie = {}) {
  auto c = net::Dial(Context(), addr);
  if (!c) return Fail(c.error());
  (*c)->SetDeadline(Clock::now() + kIo);
  std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n",
      method, path, addr, body.size());
  if (!cookie.empty()) req += fmt::format("Cookie: {}\r\n", cookie);
  req += "\r\n";
  req += body;
  if (auto w = (*c)->Write(req); !w) return Fail(w.error());
  std::string got;
  char buf[16384];
  for (;;) {
    auto n = (*c)->Read(buf);
    if (!n) break;
    got.append(buf, *n);
  }
  (*c)->Close();
  auto head_end = got.find("\r\n\r\n");
  if (got.size() < 12 || head_end == std::string::npos) return Fail("no HTTP reply");
  HttpReply r;
  r.status = std::atoi(got.c_str() + 9);
  std::string head = got.substr(0, head_end);
  for (auto at = head.find("\r\nSet-Cookie: "); at != std::string::npos;
       at = head.find("\r\nSet-Cookie: ", at + 1)) {
    auto v = head.substr(at + 14);
    r.cookie = v.substr(0, v.find_first_of(";\r"));
  }
  r.body = got.substr(head_end + 4);
  return r;
}

class Admin {
 public:
  explicit Admin(std::string addr) : addr_(std::move(addr)) {}
  Result<void> Login() {
    Json body = {{"user", "admin"}, {"password", std::string(kAdminPassword)}};
    auto r = Http(addr_, "POST", "/api/login", body.dump());
    if (!r) return Fail(r.error());
    if (r->status != 200 || r->cookie.empty()) {
      return Fail(fmt::format("login: status {} {}", r->status, r->body));
    }
    cookie_ = r->cookie;
    return {};
  }
  Result<Json> Stats() {
    auto r = Http(addr_, "GET", "/api/stats", {}, cookie_);
    if (!r) return Fail(r.error());
    if (r->status != 200) return Fail(fmt::format("stats: status {}", r->status));
    auto j = Json::parse(r->body, nullptr, false);
    if (j.is_discarded()) return Fail("stats: not JSON");
    return j;
  }

 private:
  std::string addr_;
  std::string cookie_;
};

// ---- clients ----

// Counts the bytes written through it, so the driver knows what the relay should have
// forwarded. Writes that fail are not counted.
class CountingConn final : public net::Conn {
 public:
  explicit CountingConn(net::ConnPtr inner) : inner_(std::move(inner)) {}
  Result<std::size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  Result<void> Write(std::string_view data) override {
    auto r = inner_->Write(data);
    if (r) written_ += static_cast<std::int64_t>(data.size());
    return r;
  }
  void Close() override { inner_->Close(); }
  void SetReadDeadline(net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::int64_t Written() const { return written_; }

 private:
  net::ConnPtr inner_;
  std::atomic<std::int64_t> written_{0};
};

Result<std::shared_ptr<net::TcpConn>> DialFrom(const std::string& addr, const std::string& from) {
  net::DialOptions d;
  d.bind = from;
  d.keep_alive = Duration::zero();
  return net::Dial(Context(), addr, d);
}

// The outer handshake as a car or diag side runs it.
Result<net::ConnPtr> Hello(const std::string& addr, const std::string& session, std::uint8_t role,
                           const std::string& from, std::string_view token = kToken) {
  auto tcp = DialFrom(addr, from);
  if (!tcp) return Fail(tcp.error());
  auto tls = net::TlsConn::Client(*tcp);
  if (!tls) return Fail(tls.error());
  if (auto r = tunnel::ClientHandshake(**tls, token, session, role); !r) {
    (*tls)->Close();
    return Fail(r.error());
  }
  return net::ConnPtr(*tls);
}

std::string SessionText(std::string_view name, std::string_view instance) {
  std::string text(name);
  text += '\0';
  text += instance;
  return text;
}

// Reads until the relay ends the connection or `until`; true when it ended it.
bool DrainUntilClosed(net::Conn& c, Clock::time_point until) {
  char buf[4096];
  c.SetReadDeadline(until);
  for (;;) {
    auto n = c.Read(buf);
    if (!n) return !Is(n.error(), ErrTimeout);
  }
}

// ---- the load ----

struct Totals {
  std::atomic<std::int64_t> sessions_ok{0};
  std::atomic<std::int64_t> sessions_failed{0};
  std::atomic<std::int64_t> paired{0};
  std::atomic<std::int64_t> bytes{0};
  std::atomic<std::int64_t> payload{0};
  std::atomic<std::int64_t> busy{0};
  std::atomic<std::int64_t> in_flight{0};
  std::atomic<std::int64_t> max_in_flight{0};
  std::atomic<std::int64_t> junk{0};
  std::atomic<std::int64_t> junk_closed_by_relay{0};
  std::atomic<std::int64_t> bad_tokens{0};

  std::mutex mu;
  std::map<std::string, std::int64_t> bytes_by_hash;  // SessionHash -> relayed bytes
  std::map<std::string, std::string> names;           // SessionHash -> session name
  std::map<std::string, std::int64_t> bad_by_ip;
  std::vector<std::string> errors;  // the first few

  void Error(const std::string& what) {
    std::lock_guard lock(mu);
    if (errors.size() < 10) errors.push_back(what);
  }
};

struct Load {
  std::string relay4;  // relay address for IPv4 clients
  std::string relay6;  // for IPv6 clients; empty without the /64 part
  Clock::time_point end;
  int round = 0;
  Totals t;
};

// One session: both sides dial and pair, the diag side sends rounds of random data through the
// end-to-end layer, the car side echoes, the diag side checks every byte, both hang up.
void OneSession(Load& load, int w, std::int64_t k, std::mt19937_64& rng) {
  Totals& t = load.t;
  std::string name = fmt::format("soak-{}-{}-{}", load.round, w, k);
  std::string car_from = fmt::format("127.1.{}.{}", w / 200, 1 + w % 200);
  std::string diag_from = fmt::format("127.2.{}.{}", w / 200, 1 + w % 200);
  auto fail = [&](std::string_view step, const velkaro::Error& e) {
    ++t.sessions_failed;
    t.Error(fmt::format("{} {}: {}", name, step, e.Message()));
  };

  auto car = Hello(load.relay4, SessionText(name, fmt::format("car-{}", w)), 'C', car_from);
  if (!car) return fail("car hello", car.error());
  auto diag = Hello(load.relay4, SessionText(name, fmt::format("diag-{}", w)), 'D', diag_from);
  if (!diag) {
    (*car)->Close();
    return fail("diag hello", diag.error());
  }
  auto close_both = [&] {
    (*car)->Close();
    (*diag)->Close();
  };
  if (auto r = tunnel::waitPaired(**car, kIo); !r)
    return close_both(), fail("car paired", r.error());
  if (auto r = tunnel::waitPaired(**diag, kIo); !r) {
    return close_both(), fail("diag paired", r.error());
  }
  ++t.paired;
  auto now_in = ++t.in_flight;
  for (auto m = t.max_in_flight.load();
       now_in > m && !t.max_in_flight.compare_exchange_weak(m, now_in);) {
  }

  // Another computer claiming the car role of a paired session is told the session is busy.
  if (k % 8 == 3) {
    auto intruder = Hello(load.relay4, SessionText(name, "intruder"), 'C', car_from);
    if (!intruder) {
      fail("intruder hello", intruder.error());
    } else {
      auto r = tunnel::waitPaired(**intruder, kIo);
      (*intruder)->Close();
      if (!r && Is(r.error(), tunnel::ErrBusy)) {
        ++t.busy;
      } else {
        fail("intruder", r ? velkaro::Error("paired instead of busy") : r.error());
      }
    }
  }

  auto car_c = std::make_shared<CountingConn>(*car);
  auto diag_c = std::make_shared<CountingConn>(*diag);
  Result<void> car_result;
  {
    TaskGroup g;
    g.Spawn([&] {
      auto e2e = tunnel::e2eWrap(car_c, 'C', kKey);
      if (!e2e) {
        car_result = Fail(e2e.error());
        return;
      }
      std::vector<char> buf(32 * 1024);
      for (;;) {
        (*e2e)->SetReadDeadline(Clock::now() + kIo);
        auto n = (*e2e)->Read(buf);
        if (!n) {
          if (!Is(n.error(), ErrEOF)) car_result = Fail(n.error());
          break;
        }
        (*e2e)->SetWriteDeadline(Clock::now() + kIo);
        if (auto wr = (*e2e)->Write(std::string_view(buf.data(), *n)); !wr) {
          car_result = Fail(wr.error());
          break;
        }
      }
      (*e2e)->Close();
    });
    Result<void> diag_result;
    auto e2e = tunnel::e2eWrap(diag_c, 'D', kKey);
    if (!e2e) {
      diag_result = Fail(e2e.error());
      car_c->Close();
    } else {
      int rounds = 1 + static_cast<int>(rng() % 4);
      for (int r = 0; r < rounds && diag_result; ++r) {
        std::string out = RandomBytes(1 + rng() % 16384);
        std::string back(out.size(), '\0');
        (*e2e)->SetDeadline(Clock::now() + kIo);
        if (auto wr = (*e2e)->Write(out); !wr) {
          diag_result = Fail(wr.error());
        } else if (auto rd = net::ReadFull(**e2e, std::span<char>(back.data(), back.size())); !rd) {
          diag_result = Fail(rd.error());
        } else if (back != out) {
          diag_result = Fail("the echo differs from what was sent");
        } else {
          t.payload += static_cast<std::int64_t>(out.size());
        }
        // Hold the session a while, so that hundreds are open at once.
        auto pause = std::chrono::milliseconds(rng() % 400);
        if (Clock::now() + pause < load.end) std::this_thread::sleep_for(pause);
      }
      // Hang up without close_notify: the relay has forwarded every byte either side wrote.
      (*e2e)->Close();
    }
    g.Wait();
    --t.in_flight;
    if (!diag_result) return fail("diag data", diag_result.error());
    if (!car_result) return fail("car data", car_result.error());
  }
  std::int64_t bytes = car_c->Written() + diag_c->Written();
  t.bytes += bytes;
  ++t.sessions_ok;
  std::lock_guard lock(t.mu);
  t.bytes_by_hash[backend::SessionHash(name)] = bytes;
  t.names[backend::SessionHash(name)] = name;
}

// One junk connection of a random kind from `from` to `relay`.
void OneJunk(Load& load, const std::string& relay, const std::string& from, std::mt19937_64& rng) {
  Totals& t = load.t;
  ++t.junk;
  auto left = load.end - Clock::now();
  // Stalls are mostly short; one in four outlasts the relay's 15 s handshake deadline. None is
  // held past the end of the run.
  auto hold = std::min<Duration>(
      std::chrono::milliseconds(rng() % 4 ? 200 + rng() % 2800 : 15500 + rng() % 4500), left);
  switch (rng() % 6) {
    case 0:    // random bytes
    case 1: {  // plain text where TLS is expected
      auto c = DialFrom(relay, from);
      if (!c) return;
      std::string junk = (rng() % 2) ? RandomBytes(1 + rng() % 2048)
                                     : std::string("GET / HTTP/1.0\r\nHost: relay\r\n\r\n");
      (void)(*c)->Write(junk);
      if (DrainUntilClosed(**c, Clock::now() + kIo)) ++t.junk_closed_by_relay;
      (*c)->Close();
      return;
    }
    case 2: {  // TLS, then something that is not a hello
      auto c = DialFrom(relay, from);
      if (!c) return;
      auto tls = net::TlsConn::Client(*c);
      if (!tls) return;
      (*tls)->SetDeadline(Clock::now() + kIo);
      if ((*tls)->Handshake() && (*tls)->Write("NOTVELKA" + RandomBytes(60))) {
        if (DrainUntilClosed(**tls, Clock::now() + kIo)) ++t.junk_closed_by_relay;
      }
      (*tls)->Close();
      return;
    }
    case 3: {  // a wrong token
      auto c = Hello(relay, SessionText("bad", ""), 'C', from, "not-the-token");
      if (!c && Is(c.error(), tunnel::ErrAuth)) {
        ++t.bad_tokens;
        std::lock_guard lock(t.mu);
        ++t.bad_by_ip[from];
      }
      if (c) (*c)->Close();
      return;
    }
    case 4: {  // connect and say nothing
      auto c = DialFrom(relay, from);
      if (!c) return;
      if (DrainUntilClosed(**c, Clock::now() + hold)) ++t.junk_closed_by_relay;
      (*c)->Close();
      return;
    }
    default: {  // TLS and no hello
      auto c = DialFrom(relay, from);
      if (!c) return;
      auto tls = net::TlsConn::Client(*c);
      if (!tls) return;
      (*tls)->SetDeadline(Clock::now() + kIo);
      if ((*tls)->Handshake() && DrainUntilClosed(**tls, Clock::now() + hold)) {
        ++t.junk_closed_by_relay;
      }
      (*tls)->Close();
      return;
    }
  }
}

// The relay's limits per limit key: of 20 silent connections 16 are held in their handshake and
// 4 closed at once; of 40 waiters 32 are held and 8 closed. `from(i)` is the source of the i-th
// connection: one IPv4 address, or distinct addresses of one /64.
void ProbeLimits(int round, const std::string& what, const std::string& relay,
                 const std::function<std::string(int)>& from) {
  // A connection counts as held when the relay has not ended it within a short look.
  auto held = [](std::vector<net::ConnPtr>& conns) {
    std::vector<std::atomic<bool>> closed(conns.size());
    {
      TaskGroup g;
      for (std::size_t i = 0; i < conns.size(); ++i) {
        g.Spawn([&, i] { closed[i] = DrainUntilClosed(*conns[i], Clock::now() + 3s); });
      }
    }
    int n = 0;
    for (auto& c : closed) n += c ? 0 : 1;
    for (auto& c : conns) c->Close();
    return n;
  };
  std::vector<net::ConnPtr> silent;
  for (int i = 0; i < kHandshakeLimit + 4; ++i) {
    auto c = DialFrom(relay, from(i));
    if (c) silent.push_back(*c);
  }
  int n = held(silent);
  Check(n == kHandshakeLimit,
        fmt::format("{}: {} of {} silent connections held in their handshake, "
                    "the rest closed (limit {})",
                    what, n, kHandshakeLimit + 4, kHandshakeLimit));
  std::this_thread::sleep_for(500ms);  // the relay notices the closed ones
  std::vector<net::ConnPtr> waiters;
  int refused_hello = 0;
  for (int i = 0; i < kWaiterLimit + 8; ++i) {
    auto c = Hello(relay, SessionText(fmt::format("probe-{}-{}-{}", round, what, i), "probe"), 'C',
                   from(i));
    if (c) {
      waiters.push_back(*c);
    } else {
      ++refused_hello;
    }
  }
  n = held(waiters);
  Check(n == kWaiterLimit && refused_hello == 0,
        fmt::format("{}: {} of {} waiters held, the rest closed after their hello (limit {}); "
                    "{} hellos failed",
                    what, n, kWaiterLimit + 8, kWaiterLimit, refused_hello));
}

// One round of load until `load.end`: session and junk workers, the limit probe a third of the
// way in, and samples of the relay's figures.
void RunRound(const Options& o, Load& load, pid_t pid, Admin& site, bool v6, ProcFigures& peak,
              std::int64_t& peak_relay_sessions) {
  TaskGroup g;
  for (int w = 0; w < o.sessions; ++w) {
    g.Spawn([&load, w] {
      std::mt19937_64 rng(RandomUint64());
      // Start spread over a second, so the first handshakes do not all land at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000));
      for (std::int64_t k = 0; Clock::now() < load.end; ++k) OneSession(load, w, k, rng);
    });
  }
  for (int j = 0; j < o.junk; ++j) {
    g.Spawn([&load] {
      std::mt19937_64 rng(RandomUint64());
      while (Clock::now() < load.end) OneJunk(load, load.relay4, "127.0.0.66", rng);
    });
    if (v6) {
      g.Spawn([&load] {
        std::mt19937_64 rng(RandomUint64());
        while (Clock::now() < load.end) {
          OneJunk(load, load.relay6, fmt::format("fd00:1::{:x}", 1 + rng() % kJunkAddrs6), rng);
        }
      });
    }
  }
  // The relay's figures under load, sampled beside the probe.
  g.Spawn([&] {
    while (Clock::now() < load.end) {
      auto f = Sample(pid);
      peak.threads = std::max(peak.threads, f.threads);
      peak.fds = std::max(peak.fds, f.fds);
      peak.rss_kb = std::max(peak.rss_kb, f.rss_kb);
      if (auto st = site.Stats(); st && (*st)["sessions"].is_array()) {
        peak_relay_sessions = std::max<std::int64_t>(peak_relay_sessions, (*st)["sessions"].size());
      }
      std::this_thread::sleep_for(std::min<Duration>(load.end - Clock::now(), 500ms));
    }
  });
  // The limits, checked once the load is under way.
  std::this_thread::sleep_for(
      std::min<Duration>(load.end - Clock::now(), std::chrono::seconds(o.seconds) / 3));
  fmt::print("Limits under load (round {}):\n", load.round + 1);
  ProbeLimits(load.round, "127.0.0.77", load.relay4, [](int) { return std::string("127.0.0.77"); });
  if (v6) {
    ProbeLimits(load.round, "fd00:2::/64", load.relay6,
                [](int i) { return fmt::format("fd00:2::{:x}", 1 + i); });
  }
}

// ---- the run ----

bool SetUpNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    fmt::print("unshare(CLONE_NEWNET): {}\n", std::strerror(errno));
    return false;
  }
  std::string batch = "link set lo up\n";
  for (int i = 1; i <= kJunkAddrs6; ++i)
    batch += fmt::format("addr add fd00:1::{:x}/64 dev lo nodad\n", i);
  for (int i = 1; i <= kProbeAddrs6; ++i)
    batch += fmt::format("addr add fd00:2::{:x}/64 dev lo nodad\n", i);
  if (RunCommand({"ip", "-batch", "-"}, batch) != 0) {
    // This process is in the new namespace already, where loopback may still be down.
    fmt::print("ip -batch: the namespace's loopback and addresses could not be set\n");
    std::exit(1);
  }
  return true;
}

std::string FreePort() {
  auto l = net::Listen("127.0.0.1:0");
  if (!l) return "0";
  std::string a = (*l)->Addr();
  (*l)->Close();
  return a.substr(a.rfind(':') + 1);
}

std::int64_t J(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_number() ? j[key].get<std::int64_t>() : -1;
}

std::vector<Json> ReadLines(const std::string& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

int Main(const Options& o) {
  bool root = ::geteuid() == 0;
  bool v6 = root && SetUpNamespace();
  if (!v6) {
    fmt::print("The /64 part is skipped: {}\n",
               root ? "the namespace could not be made" : "it needs root for a network namespace");
  }
  char tmpl[] = "/tmp/velkaro-soak-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    fmt::print("mkdtemp failed\n");
    return 1;
  }
  std::string dir = tmpl;
  if (RunCommand({o.velkaro, "admin-password", "-state-dir", dir},
                 std::string(kAdminPassword) + "\n") != 0) {
    fmt::print("admin-password failed\n");
    return 1;
  }
  std::string port = v6 ? "13500" : FreePort();
  std::string admin_addr = "127.0.0.1:" + (v6 ? std::string("13580") : FreePort());
  RelayProcess relay;
  // Fork before this process starts any thread of its own.
  if (!relay.Start(o, dir, v6 ? ":" + port : "127.0.0.1:" + port, admin_addr)) {
    fmt::print("the relay could not be started\n");
    return 1;
  }
  platform::RaiseOpenFileLimit();
  SetLogSink([](std::string_view) {});

  auto ready_by = Clock::now() + 15s;
  while (relay.Running() && Clock::now() < ready_by &&
         (relay.LogCount("Relay-сервер слушает") == 0 || relay.LogCount("Страница статуса") == 0)) {
    std::this_thread::sleep_for(50ms);
  }
  if (!relay.Running() || relay.LogCount("Страница статуса") == 0) {
    fmt::print("the relay did not come up; its log:\n{}\n", relay.Log());
    return 1;
  }
  Admin site(admin_addr);
  if (auto r = site.Login(); !r) {
    fmt::print("status site: {}\n", r.error().Message());
    return 1;
  }
  auto before = site.Stats();
  if (!before) {
    fmt::print("status site: {}\n", before.error().Message());
    return 1;
  }
  std::this_thread::sleep_for(1s);
  ProcFigures idle = Steady(relay.Pid());
  fmt::print("Relay process {} at 127.0.0.1:{}{}; state in {}\n", relay.Pid(), port,
             v6 ? " and [::1]" : "", dir);
  fmt::print("Idle: {}\n", Show(idle));
  fmt::print("Load: {} round(s) of {} s, {} session workers, {} junk workers per source{}\n",
             o.rounds, o.seconds, o.sessions, o.junk,
             v6 ? " (127.0.0.66 and fd00:1::/64)" : " (127.0.0.66)");
  std::fflush(stdout);

  Load load;
  load.relay4 = "127.0.0.1:" + port;
  load.relay6 = v6 ? "[::1]:" + port : "";
  ProcFigures peak = idle;
  ProcFigures after = idle;
  std::vector<ProcFigures> after_rounds;
  std::int64_t peak_relay_sessions = 0;
  Result<Json> stats = Fail("not read");
  double load_secs = 0;
  double settle_secs = 0;
  for (int round = 0; round < o.rounds; ++round) {
    auto start = Clock::now();
    load.end = start + std::chrono::seconds(o.seconds);
    load.round = round;
    RunRound(o, load, relay.Pid(), site, v6, peak, peak_relay_sessions);
    load_secs += Seconds(Clock::now() - start).count();

    // Settle: every connection is closed now; the relay's tasks end when they notice.
    auto settle_start = Clock::now();
    while (Clock::now() - settle_start < kSettle) {
      stats = site.Stats();
      after = Steady(relay.Pid());
      if (after.threads == idle.threads && after.fds == idle.fds && stats &&
          J(*stats, "connections") == 0) {
        break;
      }
    }
    settle_secs = Seconds(Clock::now() - settle_start).count();
    after_rounds.push_back(after);
    fmt::print("After round {} of {}: {} (settled in {:.1f} s)\n", round + 1, o.rounds, Show(after),
               settle_secs);
    std::fflush(stdout);
  }
  Totals& t = load.t;

  fmt::print("\nFigures:\n");
  fmt::print(
      "  sessions: {} complete in {:.1f} s = {:.1f} sessions/s; {} failed; at most {} open at "
      "once (relay saw {} paired at once)\n",
      t.sessions_ok.load(), load_secs, t.sessions_ok / load_secs, t.sessions_failed.load(),
      t.max_in_flight.load(), peak_relay_sessions);
  fmt::print("  data: {:.1f} MiB checked end to end, {:.1f} MiB relayed\n", t.payload / 1048576.0,
             t.bytes / 1048576.0);
  fmt::print(
      "  junk: {} connections = {:.1f}/s ({} ended by the relay), {} wrong tokens, {} busy "
      "refusals\n",
      t.junk.load(), t.junk / load_secs, t.junk_closed_by_relay.load(), t.bad_tokens.load(),
      t.busy.load());
  fmt::print("  relay idle:  {}\n  relay peak:  {}\n  relay after: {} (last settle {:.1f} s)\n",
             Show(idle), Show(peak), Show(after), settle_secs);
  for (const auto& e : t.errors) fmt::print("  error: {}\n", e);

  fmt::print("\nChecks:\n");
  Check(t.sessions_failed == 0 && t.sessions_ok > 0,
        fmt::format("every session paired, echoed and ended ({} ok, {} failed)",
                    t.sessions_ok.load(), t.sessions_failed.load()));
  Check(after.threads == idle.threads,
        fmt::format("threads back to idle: {} -> {}", idle.threads, after.threads));
  Check(after.fds == idle.fds,
        fmt::format("descriptors back to idle: {} -> {}", idle.fds, after.fds));
  double grown_mb = (after_rounds.front().rss_kb - idle.rss_kb) / 1024.0;
  Check(grown_mb <= o.rss_margin_mb,
        fmt::format("RSS after the first round within {:.0f} MiB of idle (allocator caches, thread "
                    "stacks): {:+.1f} MiB",
                    o.rss_margin_mb, grown_mb));
  if (after_rounds.size() > 1) {
    // A leak grows with every round; caches stay at the level the first round left.
    double growth_mb = (after_rounds.back().rss_kb - after_rounds.front().rss_kb) / 1024.0;
    Check(growth_mb <= o.rss_round_growth_mb,
          fmt::format("RSS after round {} within {:.0f} MiB of after round 1: {:+.1f} MiB",
                      after_rounds.size(), o.rss_round_growth_mb, growth_mb));
  }
  if (!stats) {
    Check(false, "status site after the load: " + stats.error().Message());
  } else {
    const Json& a = *stats;
    const Json& b = *before;
    Check(J(a, "connections") == 0, fmt::format("no connection held: {}", J(a, "connections")));
    Check(a["sessions"].empty() && a["waiting"].empty(),
          fmt::format("no pair and no waiter left: {} and {}", a["sessions"].size(),
                      a["waiting"].size()));
    Check(J(a, "paired") - J(b, "paired") == t.paired,
          fmt::format("paired counter {} = sessions paired {}", J(a, "paired") - J(b, "paired"),
                      t.paired.load()));
    Check(J(a, "bytes") - J(b, "bytes") == t.bytes,
          fmt::format("bytes counter {} = bytes the sides wrote {}", J(a, "bytes") - J(b, "bytes"),
                      t.bytes.load()));
    Check(J(a, "busy") - J(b, "busy") == t.busy,
          fmt::format("busy counter {} = busy refusals {}", J(a, "busy") - J(b, "busy"),
                      t.busy.load()));
    Check(J(a, "authFailed") - J(b, "authFailed") == t.bad_tokens,
          fmt::format("bad-token counter {} = wrong tokens refused {}",
                      J(a, "authFailed") - J(b, "authFailed"), t.bad_tokens.load()));
    bool table_ok = true;
    for (const auto& r : a["rejected"]) {
      auto ip = r.value("ip", "");
      if (!t.bad_by_ip.contains(ip) || t.bad_by_ip[ip] != r.value("count", 0)) table_ok = false;
    }
    Check(table_ok && a["rejected"].size() ==
                          std::min<std::size_t>(t.bad_by_ip.size(), a["rejected"].size()),
          fmt::format("refused addresses listed with their counts ({} shown, {} addresses)",
                      a["rejected"].size(), t.bad_by_ip.size()));
  }

  int code = relay.Stop();
  Check(code == 0, fmt::format("the relay ended on SIGTERM with exit code {}", code));

  // The journals as written at the end.
  auto records = ReadLines(dir + "/sessions.jsonl");
  std::size_t matched = 0, open = 0, wrong = 0;
  std::int64_t sum = 0;
  for (const auto& r : records) {
    if (r.value("via", "") != "relay") continue;
    if (r.value("ended", std::int64_t{0}) == 0) ++open;
    auto it = t.bytes_by_hash.find(r.value("hash", ""));
    std::int64_t bytes = r.value("bytes", std::int64_t{0});
    sum += bytes;
    if (it != t.bytes_by_hash.end() && it->second == bytes) {
      ++matched;
    } else if (it != t.bytes_by_hash.end()) {
      if (++wrong <= 5) {
        fmt::print("  session {}: relayed {} bytes, the sides wrote {}\n", t.names[it->first],
                   bytes, it->second);
      }
    }
  }
  // The journal keeps the newest 5000 records (trimmed from 5500).
  std::size_t want = static_cast<std::size_t>(t.paired);
  bool trimmed = want > 5500;
  Check(trimmed ? records.size() >= 5000 && records.size() <= 5500 : records.size() == want,
        fmt::format("session journal: {} records for {} paired sessions", records.size(), want));
  Check(open == 0 && wrong == 0 && matched == records.size() && (trimmed || sum == t.bytes),
        fmt::format("session journal: every record ended ({} open) with the bytes of its session "
                    "({} match, {} differ, sum {})",
                    open, matched, wrong, sum));
  std::int64_t auth = 0, busy = 0, starts = 0;
  auto events = ReadLines(dir + "/events.jsonl");
  std::size_t event_lines = events.size();
  for (const auto& e : events) {
    auto kind = e.value("kind", "");
    auto n = e.value("count", std::int64_t{0});
    if (kind == "auth") auth += n;
    if (kind == "busy") busy += n;
    if (kind == "start") starts += n;
  }
  // The event journal keeps the newest 3000 entries (trimmed from 3300); every busy refusal
  // names its own session, so a long run trims it.
  if (event_lines < 3000) {
    Check(auth == t.bad_tokens && busy == t.busy && starts == 1,
          fmt::format("event journal: {} bad-token, {} busy, {} start", auth, busy, starts));
  } else {
    Check(event_lines <= 3300 && auth <= t.bad_tokens && busy <= t.busy,
          fmt::format("event journal trimmed to {} entries: {} bad-token, {} busy", event_lines,
                      auth, busy));
  }

  fmt::print("\n{}\n", g_failed == 0 ? "soak: all checks passed"
                                     : fmt::format("soak: {} checks failed", g_failed));
  if (g_failed == 0 && !o.keep) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  } else {
    fmt::print("relay log and journals kept in {}\n", dir);
  }
  return g_failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace velkaro::soak

int main(int argc, char** argv) {
  velkaro::soak::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--velkaro") {
      o.velkaro = next();
    } else if (a == "--seconds") {
      o.seconds = std::atoi(next().c_str());
    } else if (a == "--sessions") {
      o.sessions = std::atoi(next().c_str());
    } else if (a == "--junk") {
      o.junk = std::atoi(next().c_str());
    } else if (a == "--rss-margin-mb") {
      o.rss_margin_mb = std::atof(next().c_str());
    } else if (a == "--rounds") {
      o.rounds = std::atoi(next().c_str());
    } else if (a == "--rss-round-growth-mb") {
      o.rss_round_growth_mb = std::atof(next().c_str());
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s --velkaro PATH [--seconds S] [--sessions N] [--junk N] "
                   "[--rounds R] [--rss-margin-mb M] [--rss-round-growth-mb M] [--keep]\n",
                   argv[0]);
      return 2;
    }
  }
  if (o.velkaro.empty() || o.seconds < 1 || o.rounds < 1 || o.sessions < 1 || o.junk < 0) {
    std::fprintf(stderr, "%s: --velkaro PATH is needed; counts must be positive\n", argv[0]);
    return 2;
  }
  return velkaro::soak::Main(o);
}
