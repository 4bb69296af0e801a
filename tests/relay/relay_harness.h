// Helpers of the relay core tests: a relay on loopback with its own board, clients that speak
// the outer handshake from a chosen loopback address, a log capture and a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/random.h"
#include "base/sync.h"
#include "config/config.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "relay/core.h"
#include "status/status.h"
#include "support/log_capture.h"
#include "tunnel/handshake.h"

namespace velkaro::relay::harness {

using namespace std::chrono_literals;

inline constexpr std::string_view kToken = "relay-test-token";
using test::Eventually;
using test::kPatience;
using test::LogCapture;

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir()
      : path_(std::filesystem::temp_directory_path() /
              ("velkaro-relay-test-" + std::to_string(RandomUint64()))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A relay serving on 127.0.0.1 with a board of its own. The destructor stops it.
class TestRelay {
 public:
  TestRelay() = default;
  ~TestRelay() { Stop(); }
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // Opens and serves; an empty Listen is a free port on 127.0.0.1. Tests that do not watch an
  // executable get a path that never exists, so rebuilding the test binary stops nothing.
  Result<void> Start(RelayOptions options = {}, config::Config c = {}) {
    c.Mode = "relay";
    if (c.Listen.empty()) c.Listen = "127.0.0.1:0";
    if (c.Token.empty()) c.Token = std::string(kToken);
    options.board = &board_;
    if (options.executable.empty()) options.executable = "/nonexistent/velkaro-relay-test";
    std::tie(ctx_, cancel_) = WithCancel(Context());
    auto relay = Relay::Open(ctx_, c, std::move(options));
    if (!relay) return Fail(relay.error());
    relay_ = std::move(*relay);
    serving_.Spawn([this] {
      served_ = relay_->Serve();
      done_.Fire();
    });
    return {};
  }

  void Stop() {
    cancel_();
    serving_.Wait();
  }

  Relay& relay() { return *relay_; }
  std::string Addr() const { return relay_->Addr(); }
  RelayStats Stats() const { return relay_->Stats(); }
  status::Snapshot Board() const { return board_.Get().first; }
  // Fired when Serve returned; then Served() holds its result.
  const Event& Done() const { return done_; }
  const Result<void>& Served() const { return served_; }

 private:
  status::ByteCounters counters_;
  status::Board board_{&counters_};
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<Relay> relay_;
  Result<void> served_;
  Event done_;
  TaskGroup serving_;
};

// The hello's session text: the name, and a zero byte and the installation when there is one.
inline std::string SessionText(std::string_view name, std::string_view instance = {}) {
  std::string text(name);
  if (!instance.empty()) {
    text += '\0';
    text += instance;
  }
  return text;
}

// A TCP connection to `addr` from the loopback address `from` (empty: the system's choice).
inline Result<std::shared_ptr<net::TcpConn>> DialFrom(const std::string& addr,
                                                      const std::string& from = {}) {
  net::DialOptions d;
  d.bind = from;
  d.keep_alive = Duration::zero();
  return net::Dial(Context(), addr, d);
}

// Runs the outer handshake as a car or diag side does and gives the TLS connection, which then
// waits for its control bytes.
inline Result<net::ConnPtr> Hello(const std::string& addr, std::string_view session,
                                  std::uint8_t role, const std::string& from = {},
                                  std::string_view token = kToken) {
  auto tcp = DialFrom(addr, from);
  if (!tcp) return Fail(tcp.error());
  auto cfg = net::TlsClientConfig();
  if (!cfg) return Fail(cfg.error());
  auto tls = net::TlsConn::Client(*tcp, *cfg);
  if (!tls) return Fail(tls.error());
  if (auto r = tunnel::ClientHandshake(**tls, token, session, role); !r) {
    (*tls)->Close();
    return Fail(r.error());
  }
  return net::ConnPtr(*tls);
}

// The next byte, at most kPatience away.
inline Result<char> ReadByte(net::Conn& conn) {
  char b = 0;
  conn.SetReadDeadline(Clock::now() + kPatience);
  auto n = conn.Read(std::span<char>(&b, 1));
  conn.SetReadDeadline(std::nullopt);
  if (!n) return Fail(n.error());
  return b;
}

// True when the relay closed `conn`: a read ends without data, well before kPatience. Bytes
// still on their way (keep-alives, a TLS alert) are skipped.
inline bool ClosedByRelay(net::Conn& conn) {
  char buf[256];
  for (int i = 0; i < 1000; ++i) {
    conn.SetReadDeadline(Clock::now() + kPatience);
    auto n = conn.Read(buf);
    if (!n) return !Is(n.error(), ErrTimeout);
  }
  return false;
}

// Reads exactly `n` bytes.
inline Result<std::string> ReadN(net::Conn& conn, std::size_t n) {
  std::string out(n, '\0');
  conn.SetReadDeadline(Clock::now() + kPatience);
  auto r = net::ReadFull(conn, std::span<char>(out.data(), out.size()));
  conn.SetReadDeadline(std::nullopt);
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace velkaro::relay::harness
