#include "relay/core.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/time.h"
#include "buildinfo/buildinfo.h"
#include "platform/fileinfo.h"
#include "platform/paths.h"
#include "relay/limiter.h"
#include "relay/site.h"

namespace velkaro::relay {

namespace {

// Runs `fn` once when the scope ends unless it ran before.
class Once {
 public:
  explicit Once(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Once() { Run(); }
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;
  void Run() {
    if (fn_) std::exchange(fn_, nullptr)();
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

struct Relay::pairedSession {
  std::string name;
  std::string car;
  std::string diag;
  std::string carInst;
  std::string diagInst;
  std::int64_t since = 0;
  std::atomic<std::int64_t> bytes{0};
  RecordRef rec;
  std::once_flag closeOnce;
  // [0] the side that arrived second, [1] the side that waited.
  std::array<net::ConnPtr, 2> conns;

  const std::string& instance(std::uint8_t role) const {
    return role == tunnel::kRoleCar ? carInst : diagInst;
  }
  void close() {
    std::call_once(closeOnce, [this] {
      for (auto& c : conns) c->Close();
    });
  }
};

struct Relay::arrival {
  net::ConnPtr conn;
  std::shared_ptr<pairedSession> ps;
};

// A side parked until its partner comes. The partner's task hands it the pairing, a newer
// connection of the same installation kicks it; both happen under the relay's lock while the
// entry in `waiting_` is still this waiter, so at most one of them ever happens.
struct Relay::waiter {
  net::ConnPtr conn;
  std::uint8_t role = 0;
  std::string sess;
  std::string inst;
  std::string host;
  std::string shortSess;
  std::int64_t since = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::optional<arrival> paired;
  bool kicked = false;

  void Arrive(arrival a) {
    std::lock_guard lock(mu);
    paired = std::move(a);
    cv.notify_all();
  }
  void Kick() {
    std::lock_guard lock(mu);
    kicked = true;
    cv.notify_all();
  }
  void Wake() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

Relay::Relay(const Context& ctx, const config::Config& c, RelayOptions options,
             net::TlsConfigPtr conf, net::ListenerPtr listener)
    : token_(c.Token),
      conf_(std::move(conf)),
      options_(std::move(options)),
      config_(c),
      board_(options_.board != nullptr ? *options_.board : status::Global()),
      listener_(std::move(listener)) {
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  close_listener_ = std::make_unique<OnCancel>(ctx_, [l = listener_] { l->Close(); });
}

Relay::~Relay() { shutdown(); }

Result<std::unique_ptr<Relay>> Relay::Open(const Context& ctx, const config::Config& c,
                                           RelayOptions options) {
  auto conf = net::TLSServerConfig();
  if (!conf) return Fail(conf.error());
  auto listener = net::Listen(c.Listen);
  if (!listener) return Fail(listener.error());
  std::unique_ptr<Relay> r(new Relay(ctx, c, std::move(options), *conf, *listener));

  Log("Relay-сервер слушает {}", c.Listen);
  r->board_.SetState("relay", "Принимаем подключения на порту " + config::PortOf(c.Listen));
  r->events_ = openEventStore(c.StateDir, r->options_.journal);
  r->sessions_ = openSessionStore(c.StateDir, r->options_.journal);
  r->started_ = r->Now();
  r->addEvent("info", "start", "Сервер запущен, версия " + std::string(buildinfo::kVersion), "");
  // The executable as it is now is what a replacement is measured against. Without its path
  // or its information no restart will ever happen.
  r->exe_ = r->options_.executable;
  if (r->exe_.empty()) r->exe_ = platform::ExecutablePath().value_or("");
  if (!r->exe_.empty()) {
    if (auto info = platform::Stat(r->exe_)) r->exe_info_ = *info;
  }

  if (!c.Admin.empty()) {
    auto start = r->options_.serve_admin ? r->options_.serve_admin : AdminSiteStarter({});
    auto site = start(r->ctx_, c, *r);
    if (!site) {
      r->shutdown();
      return Fail(site.error());
    }
    r->admin_ = std::move(*site);
  }
  return r;
}

Result<void> Relay::Serve() {
  if (exe_info_) tasks_.Spawn([this] { upgradeWhenIdle(exe_, *exe_info_); });
  for (;;) {
    auto accepted = listener_->Accept();
    if (!accepted) {
      if (ctx_.Done() || Is(accepted.error(), ErrClosed)) break;
      Log("accept: {}", accepted.error());
      if (!Sleep(ctx_, options_.accept_retry)) break;
      continue;
    }
    std::shared_ptr<net::TcpConn> conn = *accepted;
    std::string host = hostOf(conn->RemoteAddr());
    if (!acquire(host)) {
      conn->Close();
      continue;
    }
    bool started = tasks_.Spawn([this, conn, host] {
      handle(conn);
      release(host);
    });
    if (!started) {
      conn->Close();
      release(host);
    }
  }
  shutdown();
  return {};
}

void Relay::shutdown() {
  std::call_once(shut_, [this] {
    cancel_();
    listener_->Close();
    // The site reads the maps and journals below: it goes first.
    admin_.reset();
    tasks_.Wait();
    // Written after every task ended, so the records the shutdown closed are in the files.
    if (sessions_) sessions_->Close();
    if (events_) events_->Close();
  });
}

std::string Relay::Addr() const { return listener_->Addr(); }

std::int64_t Relay::Now() const { return options_.now ? options_.now() : NowMillis(); }

void Relay::addEvent(std::string_view level, std::string_view kind, std::string message,
                     std::string ip) {
  event e;
  e.Source = "server";
  e.Level = std::string(level);
  e.Kind = std::string(kind);
  e.Message = std::move(message);
  e.IP = std::move(ip);
  events_->add(std::move(e));
}

// ---- limits ----

bool Relay::acquire(const std::string& host) {
  std::lock_guard lock(mu_);
  auto it = perIP_.find(host);
  int mine = it == perIP_.end() ? 0 : it->second;
  if (total_ >= static_cast<std::int64_t>(options_.max_connections) ||
      mine >= static_cast<int>(options_.max_per_host)) {
    return false;
  }
  ++total_;
  ++perIP_[host];
  return true;
}

void Relay::release(const std::string& host) {
  std::lock_guard lock(mu_);
  --total_;
  auto it = perIP_.find(host);
  if (it != perIP_.end() && --it->second < 1) perIP_.erase(it);
}

bool Relay::bump(CountMap& m, const std::string& key, int limit) {
  std::lock_guard lock(mu_);
  auto it = m.find(key);
  if ((it == m.end() ? 0 : it->second) >= limit) return false;
  ++m[key];
  return true;
}

void Relay::drop(CountMap& m, const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = m.find(key);
  if (it != m.end() && --it->second < 1) m.erase(it);
}

// ---- one connection ----

void Relay::handle(const std::shared_ptr<net::TcpConn>& tcp) {
  // Until this task hands the connection over, shutting down must unblock it here.
  OnCancel close_on_cancel(ctx_, [tcp] { tcp->Close(); });
  (void)tcp->SetKeepAlive(options_.keep_alive);
  const std::string addr = tcp->RemoteAddr();
  const std::string host = hostOf(addr);
  const std::string key = limitKey(host);

  if (!bump(handsh_, key, options_.max_handshakes)) {
    tcp->Close();
    return;
  }
  auto tls = net::TlsConn::Server(tcp, conf_);
  accepted_.fetch_add(1);
  Result<tunnel::Hello> hello = tls ? tunnel::ServerHandshake(**tls, token_, options_.handshake)
                                    : Result<tunnel::Hello>(Fail(tls.error()));
  drop(handsh_, key);
  if (!hello) {
    // A shutdown closing the handshake is no refusal of the peer.
    if (!ctx_.Done()) {
      Log("{}: отклонено: {}", addr, hello.error());
      noteReject(host, hello.error());
    }
    tcp->Close();
    return;
  }
  admit(*tls, addr, host, key, *hello);
}

void Relay::admit(const net::ConnPtr& conn, const std::string& addr, const std::string& host,
                  const std::string& key, const tunnel::Hello& hello) {
  auto [name, inst] = tunnel::SplitSession(hello.session);
  const std::uint8_t role = hello.role;
  const std::string title = roleTitleRu(role);
  const std::string short_name = shortName(name);
  Log("{}: подключился {}, сессия {}", addr, title, short_name);
  const std::string own_key = name + "/" + tunnel::RoleName(role);
  const std::string other_key = name + "/" + tunnel::OtherRole(role);

  std::unique_lock lock(mu_);
  // Checked again after each stale pair is closed: another connection of this session may have
  // formed a new pair while the lock was released.
  for (auto it = active_.find(name); it != active_.end(); it = active_.find(name)) {
    std::shared_ptr<pairedSession> old = it->second;
    const std::string& held = old->instance(role);
    if (!inst.empty() && !held.empty() && inst != held) {
      lock.unlock();
      rejectBusy(conn, addr, host, role, name);
      return;
    }
    // The same installation is back: its old pair is stale. The old bridge ends and finishes
    // its record; the partner's client reconnects by itself and pairs with this one.
    active_.erase(it);
    lock.unlock();
    old->close();
    Log("Сессия {}: {} переподключился, старое соединение закрыто", short_name, title);
    lock.lock();
  }

  if (auto it = waiting_.find(other_key); it != waiting_.end()) {
    std::shared_ptr<waiter> w = it->second;
    waiting_.erase(it);
    auto ps = std::make_shared<pairedSession>();
    ps->name = name;
    ps->since = Now();
    if (role == tunnel::kRoleCar) {
      ps->car = host;
      ps->carInst = inst;
      ps->diag = w->host;
      ps->diagInst = w->inst;
    } else {
      ps->diag = host;
      ps->diagInst = inst;
      ps->car = w->host;
      ps->carInst = w->inst;
    }
    ps->conns = {conn, w->conn};
    ps->rec = sessions_->begin(name, ps->car, ps->carInst, ps->diag, ps->diagInst);
    // No pair of this session is left in active_ (see above).
    active_[name] = ps;
    lock.unlock();
    // From here the waiter's task owns both connections.
    w->Arrive(arrival{conn, std::move(ps)});
    return;
  }

  if (auto it = waiting_.find(own_key); it != waiting_.end()) {
    const std::shared_ptr<waiter>& old = it->second;
    if (!inst.empty() && !old->inst.empty() && inst != old->inst) {
      lock.unlock();
      rejectBusy(conn, addr, host, role, name);
      return;
    }
    // A replacement of the same installation is let in past the per-key limit: it frees the
    // old waiter's place as soon as that one sees the kick.
    old->Kick();
  } else if (auto n = waitIP_.find(key);
             (n == waitIP_.end() ? 0 : n->second) >= options_.max_waiters) {
    lock.unlock();
    Log("{}: отклонено: слишком много ожидающих подключений с этого адреса", addr);
    conn->Close();
    return;
  }
  ++waitIP_[key];
  auto w = std::make_shared<waiter>();
  w->conn = conn;
  w->role = role;
  w->sess = name;
  w->inst = inst;
  w->host = host;
  w->shortSess = short_name;
  w->since = Now();
  waiting_[own_key] = w;
  lock.unlock();
  board_.AddSessions(0, 1);
  wait(w, addr, key, own_key);
}

void Relay::wait(const std::shared_ptr<waiter>& w, const std::string& addr, const std::string& key,
                 const std::string& own_key) {
  // Whichever way the wait ends, the board's count and the per-key count go down exactly once.
  Once cleanup([this, key] {
    drop(waitIP_, key);
    board_.AddSessions(0, -1);
  });
  const std::string title = roleTitleRu(w->role);
  OnCancel wake(ctx_, [w] { w->Wake(); });
  auto next_tick = Clock::now() + options_.wait_tick;
  for (;;) {
    std::unique_lock wl(w->mu);
    w->cv.wait_until(wl, next_tick, [&] { return w->paired || w->kicked || ctx_.Done(); });
    if (w->paired) {
      arrival a = std::move(*w->paired);
      w->paired.reset();
      wl.unlock();
      cleanup.Run();
      pairUp(w, std::move(a));
      return;
    }
    if (w->kicked) {
      wl.unlock();
      // The entry in waiting_ belongs to the newcomer now.
      Log("{}: заменён новым подключением ({}, сессия {})", addr, title, w->shortSess);
      w->conn->Close();
      return;
    }
    if (ctx_.Done()) {
      wl.unlock();
      w->conn->Close();
      waiterGone(w, own_key);
      return;
    }
    if (Clock::now() < next_tick) continue;
    wl.unlock();
    next_tick = Clock::now() + options_.wait_tick;
    w->conn->SetWriteDeadline(Clock::now() + options_.wait_write_timeout);
    auto wrote = w->conn->Write(std::string_view(&tunnel::kCtlWaiting, 1));
    w->conn->SetWriteDeadline(std::nullopt);
    if (!wrote) {
      waiterGone(w, own_key);
      Log("{}: отключился ({}, сессия {})", addr, title, w->shortSess);
      w->conn->Close();
      return;
    }
  }
}

// The waiter's connection is gone (or the relay stops): take it out of waiting_, unless a
// partner or a replacement took the entry at the same moment. A partner's pair must then be
// closed here, since nobody else will.
void Relay::waiterGone(const std::shared_ptr<waiter>& w, const std::string& own_key) {
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(own_key);
    if (it != waiting_.end() && it->second == w) {
      waiting_.erase(it);
      return;
    }
  }
  std::unique_lock wl(w->mu);
  // Bounded: whoever took the entry kicks or hands over right after releasing mu_.
  w->cv.wait(wl, [&] { return w->paired || w->kicked; });
  if (!w->paired) return;
  arrival a = std::move(*w->paired);
  w->paired.reset();
  wl.unlock();
  a.ps->close();
  endPair(a.ps, 0);
}

void Relay::pairUp(const std::shared_ptr<waiter>& w, arrival a) {
  pairedTotal_.fetch_add(1);
  std::shared_ptr<pairedSession> ps = a.ps;
  {
    OnCancel close_on_cancel(ctx_, [ps] { ps->close(); });
    detail::BridgeOptions bo;
    bo.pair_write_timeout = options_.pair_write_timeout;
    bo.idle_timeout = options_.idle_timeout;
    bo.write_timeout = options_.write_timeout;
    bo.copy_buffer = options_.copy_buffer;
    bo.board = &board_;
    detail::bridge(w->shortSess, *w->conn, *a.conn, {&ps->bytes, &bytesTotal_}, bo);
  }
  ps->close();
  endPair(ps, ps->bytes.load());
}

void Relay::endPair(const std::shared_ptr<pairedSession>& ps, std::int64_t bytes) {
  sessions_->finish(ps->rec, bytes);
  std::lock_guard lock(mu_);
  // A replacement may have put a newer pair of this session there.
  auto it = active_.find(ps->name);
  if (it != active_.end() && it->second == ps) active_.erase(it);
}

void Relay::rejectBusy(const net::ConnPtr& conn, const std::string& addr, const std::string& host,
                       std::uint8_t role, const std::string& name) {
  busy_.fetch_add(1);
  conn->SetWriteDeadline(Clock::now() + options_.busy_write_timeout);
  (void)conn->Write(std::string_view(&tunnel::kCtlBusy, 1));
  conn->Close();
  std::string message =
      fmt::format("Второй компьютер ({}) пытается подключиться к занятой сессии {}",
                  roleTitleRu(role), shortName(name));
  Log("{}: отклонено: {}", addr, message);
  addEvent("warn", "busy", std::move(message), host);
}

void Relay::noteReject(const std::string& host, const Error& err) {
  if (!Is(err, tunnel::ErrAuth)) return;
  authFailed_.fetch_add(1);
  addEvent("warn", "auth", "Неверный токен сервера (устаревшая версия или чужая программа)", host);
  const std::int64_t now = Now();
  std::lock_guard lock(mu_);
  auto it = rejected_.find(host);
  if (it == rejected_.end()) {
    if (rejected_.size() >= options_.max_rejected && !rejected_.empty()) {
      auto oldest = std::min_element(rejected_.begin(), rejected_.end(), [](auto& x, auto& y) {
        return x.second.last < y.second.last;
      });
      rejected_.erase(oldest);
    }
    it = rejected_.emplace(host, RejectInfo{host, 0, 0, std::string(kBadTokenWhy)}).first;
  }
  it->second.count++;
  it->second.last = now;
  it->second.why = std::string(kBadTokenWhy);
}

// ---- restart into a replaced executable ----

void Relay::upgradeWhenIdle(const std::string& path, const platform::FileInfo& first) {
  while (Sleep(ctx_, options_.upgrade_check)) {
    if (!upgradePending_.load()) {
      // A file caught in the middle of being replaced (missing for a moment) counts as unchanged.
      auto now = platform::Stat(path);
      bool unchanged = !now || (now->SameFile(first) && now->mtime_ns == first.mtime_ns &&
                                now->size == first.size);
      if (unchanged) continue;
      upgradePending_.store(true);
      Log("Загружена новая версия сервера: перезапуск, когда не будет активных сессий");
    }
    {
      std::lock_guard lock(mu_);
      if (!active_.empty()) continue;
    }
    Log("Активных сессий нет: перезапуск в новую версию");
    addEvent("info", "upgrade", "Перезапуск в новую версию сервера", "");
    cancel_();
    return;
  }
}

// ---- for the status site ----

RelayStats Relay::Stats() const {
  RelayStats s;
  s.accepted = accepted_.load();
  s.authFailed = authFailed_.load();
  s.busy = busy_.load();
  s.paired = pairedTotal_.load();
  s.bytes = bytesTotal_.load();
  s.upgradePending = upgradePending_.load();
  std::lock_guard lock(mu_);
  s.started = started_;
  s.connections = total_;
  for (const auto& [name, ps] : active_) {
    PairInfo p;
    p.session = shortName(name);
    p.car = ps->car;
    p.diag = ps->diag;
    p.since = ps->since;
    p.bytes = ps->bytes.load();
    // The journal's lock inside ours: the order every path keeps.
    p.record = sessions_->snapshot(ps->rec);
    s.sessions.push_back(std::move(p));
  }
  for (const auto& [key, w] : waiting_) {
    s.waiting.push_back(WaiterInfo{w->shortSess, w->role, w->host, w->since});
  }
  for (const auto& [host, r] : rejected_) s.rejected.push_back(r);
  return s;
}

Result<void> Run(const Context& ctx, const config::Config& c, RelayOptions options) {
  auto relay = Relay::Open(ctx, c, std::move(options));
  if (!relay) return Fail(relay.error());
  return (*relay)->Serve();
}

}  // namespace velkaro::relay
