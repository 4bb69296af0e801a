// The relay: a rendezvous server that pairs the car side and the diag side of a session and
// copies bytes between their TLS connections.
//
// Rule of src/relay: the server role only. It uses src/tunnel for the handshake and src/net
// for sockets; nothing below it includes it, and only the entry (src/app) starts it.
//
// Each side dials the relay, proves the access token and names its session. The first side of
// a session waits (it gets 'W' every 10 s), the opposite role pairs with it ('P' to both, the
// waiting side first), and from then on the relay forwards bytes it cannot read: the two sides
// run their own end-to-end TLS inside. A second computer that claims a role already held gets
// 'B'; the same installation coming back replaces its own stale connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "config/config.h"
#include "net/conn.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "platform/fileinfo.h"
#include "relay/journal.h"
#include "status/status.h"
#include "tunnel/handshake.h"

namespace velkaro::relay {

using namespace std::chrono_literals;

// Connections holding a slot, in total and per exact peer address.
inline constexpr std::size_t kMaxConnections = 4096;
inline constexpr std::size_t kMaxConnectionsPerHost = 256;
// Per limit key (an IPv4 address, or an IPv6 /64 block, since one client holds a whole block).
inline constexpr int kMaxHandshakes = 16;
inline constexpr int kMaxWaiters = 32;
// Addresses remembered for a bad token; the one refused longest ago goes first.
inline constexpr std::size_t kMaxRejected = 500;

inline constexpr Duration kKeepAlivePeriod = 10s;
// Well within the 60 s a client waits between two control bytes.
inline constexpr Duration kWaitTick = 10s;
inline constexpr Duration kWaitWriteTimeout = 10s;
inline constexpr Duration kPairWriteTimeout = 10s;
inline constexpr Duration kBusyWriteTimeout = 5s;
// A pair ends when a side sends nothing, or takes nothing, for this long.
inline constexpr Duration kIdleTimeout = 30s;
inline constexpr Duration kWriteTimeout = 30s;
inline constexpr Duration kAcceptRetry = 200ms;
inline constexpr Duration kUpgradeCheck = 5s;
// Two TLS records: one read usually empties what arrived.
inline constexpr std::size_t kCopyBuffer = 32 * 1024;

inline constexpr std::string_view kBadTokenWhy = "неверный токен";

class Relay;

// The status site, started by Run when the configuration names an admin address. It serves
// until the relay's context ends; Run destroys it (which must stop and join whatever it
// started) before it returns, and before the relay it reads from goes.
class AdminSite {
 public:
  virtual ~AdminSite() = default;
};
using AdminStarter = std::function<Result<std::unique_ptr<AdminSite>>(
    const Context& ctx, const config::Config& c, Relay& relay)>;

struct RelayOptions {
  std::size_t max_connections = kMaxConnections;
  std::size_t max_per_host = kMaxConnectionsPerHost;
  int max_handshakes = kMaxHandshakes;
  int max_waiters = kMaxWaiters;
  std::size_t max_rejected = kMaxRejected;

  Duration keep_alive = kKeepAlivePeriod;
  Duration wait_tick = kWaitTick;
  Duration wait_write_timeout = kWaitWriteTimeout;
  Duration pair_write_timeout = kPairWriteTimeout;
  Duration busy_write_timeout = kBusyWriteTimeout;
  Duration idle_timeout = kIdleTimeout;
  Duration write_timeout = kWriteTimeout;
  Duration accept_retry = kAcceptRetry;
  Duration upgrade_check = kUpgradeCheck;
  std::size_t copy_buffer = kCopyBuffer;
  tunnel::HandshakeOptions handshake{};

  // The file whose replacement makes the relay end for a restart; empty: the running
  // executable.
  std::string executable;
  // Wall clock in ms since 1970 UTC for the times the relay shows; empty: the system clock.
  std::function<std::int64_t()> now;
  // Board for the relay's state and session counts; nullptr: the process board.
  status::Board* board = nullptr;
  JournalOptions journal{};
  // Starts the status site; empty: the built-in one.
  AdminStarter serve_admin;
};

// What the relay holds at one moment, copied under its lock for the status site. Session names
// appear only in their short form.
struct WaiterInfo {
  std::string session;  // short form
  std::uint8_t role = 0;
  std::string ip;
  std::int64_t since = 0;  // ms
};

struct PairInfo {
  std::string session;  // short form
  std::string car;
  std::string diag;
  std::int64_t since = 0;  // ms
  std::int64_t bytes = 0;
  sessionRecord record;  // empty when the pair has none
};

struct RejectInfo {
  std::string ip;
  std::int64_t count = 0;
  std::int64_t last = 0;  // ms
  std::string why;
};

struct RelayStats {
  std::int64_t started = 0;  // ms
  std::int64_t connections = 0;
  std::int64_t accepted = 0;
  std::int64_t authFailed = 0;
  std::int64_t busy = 0;
  std::int64_t paired = 0;
  std::int64_t bytes = 0;
  bool upgradePending = false;
  // In no particular order.
  std::vector<PairInfo> sessions;
  std::vector<WaiterInfo> waiting;
  std::vector<RejectInfo> rejected;
};

// One relay run. Thread rules: Open and Serve on the owner's task (Serve once); Addr, Stats and
// the journals from any thread while the object lives. The destructor ends whatever still runs
// (cancel, close, join), so no task outlives the object.
class Relay {
 public:
  // Makes the TLS identity, listens on `Listen`, opens the journals under `StateDir` and starts
  // the status site when `Admin` is set. Cancelling `ctx` ends the run.
  static Result<std::unique_ptr<Relay>> Open(const Context& ctx, const config::Config& c,
                                             RelayOptions options = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Accepts and serves connections until the context ends or a replaced executable is due for
  // its restart; then closes every connection, joins every task, writes the journals and
  // returns success.
  Result<void> Serve();

  // The listener's bound address ("127.0.0.1:40123").
  std::string Addr() const;
  RelayStats Stats() const;
  eventStore& Events() { return *events_; }
  sessionStore& Sessions() { return *sessions_; }

 private:
  struct waiter;
  struct pairedSession;
  struct arrival;
  using CountMap = std::unordered_map<std::string, int>;

  Relay(const Context& ctx, const config::Config& c, RelayOptions options, net::TlsConfigPtr conf,
        net::ListenerPtr listener);

  void handle(const std::shared_ptr<net::TcpConn>& tcp);
  void admit(const net::ConnPtr& conn, const std::string& addr, const std::string& host,
             const std::string& key, const tunnel::Hello& hello);
  void wait(const std::shared_ptr<waiter>& w, const std::string& addr, const std::string& key,
            const std::string& own_key);
  void pairUp(const std::shared_ptr<waiter>& w, arrival a);
  void waiterGone(const std::shared_ptr<waiter>& w, const std::string& own_key);
  void endPair(const std::shared_ptr<pairedSession>& ps, std::int64_t bytes);
  bool acquire(const std::string& host);
  void release(const std::string& host);
  bool bump(CountMap& m, const std::string& key, int limit);
  void drop(CountMap& m, const std::string& key);
  void rejectBusy(const net::ConnPtr& conn, const std::string& addr, const std::string& host,
                  std::uint8_t role, const std::string& name);
  void noteReject(const std::string& host, const Error& err);
  void upgradeWhenIdle(const std::string& path, const platform::FileInfo& first);
  void addEvent(std::string_view level, std::string_view kind, std::string message, std::string ip);
  std::int64_t Now() const;
  void shutdown();

  const std::string token_;
  const net::TlsConfigPtr conf_;
  const RelayOptions options_;
  const config::Config config_;
  status::Board& board_;
  std::unique_ptr<eventStore> events_;
  std::unique_ptr<sessionStore> sessions_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<waiter>> waiting_;
  std::unordered_map<std::string, std::shared_ptr<pairedSession>> active_;
  CountMap perIP_;
  std::int64_t total_ = 0;
  CountMap handsh_;
  CountMap waitIP_;
  std::unordered_map<std::string, RejectInfo> rejected_;
  std::int64_t started_ = 0;

  std::atomic<std::int64_t> accepted_{0};
  std::atomic<std::int64_t> authFailed_{0};
  std::atomic<std::int64_t> pairedTotal_{0};
  std::atomic<std::int64_t> busy_{0};
  std::atomic<std::int64_t> bytesTotal_{0};
  std::atomic<bool> upgradePending_{false};
  std::string exe_;
  std::optional<platform::FileInfo> exe_info_;

  Context ctx_;
  CancelFunc cancel_;
  net::ListenerPtr listener_;
  std::unique_ptr<OnCancel> close_listener_;
  std::unique_ptr<AdminSite> admin_;
  std::once_flag shut_;
  TaskGroup tasks_;  // last: joined before the rest goes
};

// Runs the relay role until `ctx` ends (success) or it cannot start.
Result<void> Run(const Context& ctx, const config::Config& c, RelayOptions options = {});

// "512 Б", "1.5 КБ", "3.0 МБ", "1.25 ГБ".
std::string humanBytes(std::int64_t n);
// A session's lifetime in whole seconds: "0s", "45s", "4m5s", "1h2m3s".
std::string wholeSeconds(Duration d);
// The host of a "host:port" address (IPv6 without brackets); the whole text when it does not
// split.
std::string hostOf(std::string_view addr);
// The session name as logs and the status site show it: at most its first 8 bytes and "…",
// with bytes that could forge a line or break the page's text replaced by "?".
std::string shortName(std::string_view name);
// "машина" for the car side, "диагност" otherwise.
std::string roleTitleRu(std::uint8_t role);

namespace detail {

struct BridgeOptions {
  Duration pair_write_timeout = kPairWriteTimeout;
  Duration idle_timeout = kIdleTimeout;
  Duration write_timeout = kWriteTimeout;
  std::size_t copy_buffer = kCopyBuffer;
  status::Board* board = nullptr;  // nullptr: the process board
};

// Tells both sides they are paired ('P' to `a`, the side that waited, then to `b`) and copies
// bytes both ways until one side ends, stays silent or stops taking bytes; every byte written
// is added to each of `counters`. Closes both connections before it returns. Runs on the
// caller's task; its two copy tasks are joined before it returns.
void bridge(std::string_view short_name, net::Conn& a, net::Conn& b,
            const std::vector<std::atomic<std::int64_t>*>& counters, const BridgeOptions& options);

}  // namespace detail

}  // namespace velkaro::relay
