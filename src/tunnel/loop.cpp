/*
 * Keeps one side connected to the other. Loop picks ListenLoop when Listen is set, otherwise
 * DialLoop. DialLoop runs Connect (TCP through dialServer, TLS, the outer hello, the wait for the
 * peer), wraps the result end to end with the session key, hands it to RunLink, and retries
 * failures with a doubling pause. ListenLoop takes end-to-end connections from a TunnelListener,
 * whose accept task authenticates each one on its own task and passes it over the handover
 * channel; a newer connection closes the one before it. Both loops treat cancellation of ctx as
 * success.
 */
#include "tunnel/loop.h"

#include <cmath>
#include <mutex>

#include "base/addr.h"
#include "base/format.h"
#include "base/log.h"
#include "net/resolve.h"
#include "netdev/netdev.h"
#include "report/report.h"
#include "status/status.h"

namespace velkaro::tunnel {
namespace {

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

net::Resolver& ResolverOf(const LoopOptions& options) {
  return options.resolver != nullptr ? *options.resolver : net::Resolver::Default();
}

// The hello's session text: the name, then a zero byte and the installation when there is one.
std::string SessionText(const config::Config& c) {
  std::string text = c.Session;
  // With no installation the text is the bare name and no zero byte is sent.
  if (!c.Instance.empty()) {
    text += '\0';
    text += c.Instance;
  }
  return text;
}

// A duration rounded to whole seconds, as the log shows link lifetimes.
std::string WholeSeconds(Duration d) {
  // llround rounds to the nearest whole second, so a link that lasted 2.6 s logs as 3 s.
  auto secs = std::llround(std::chrono::duration<double>(d).count());
  return FormatDuration(std::chrono::seconds(secs));
}

// Runs `run` on one established link: the loop's part between "established" and "ended".
void RunLink(const Context& ctx, const config::Config& c, net::ConnPtr conn, const RunFunc& run,
             const LoopOptions& options) {
  Log("=== Туннель установлен ===");
  status::SetState("connected", "Туннель через " + c.Server);
  auto started = Clock::now();
  auto link = std::make_shared<Link>(std::move(conn), options.link);
  {
    // Cancelling ctx while run works closes the link, which makes run's blocked Send or Recv fail
    // so that it returns.
    OnCancel close_on_cancel(ctx, [link] { link->Close(); });
    run(ctx, link);
  }
  // Also needed when run returns without ctx being cancelled.
  link->Close();
  // On cancellation the loop is stopping, so no end-of-link log or reconnecting state is written.
  if (ctx.Done()) return;
  Log("=== Туннель разорван через {}, переподключение... ===",
      WholeSeconds(Clock::now() - started));
  status::SetState("reconnecting", "Связь прервалась, переподключаемся");
}

Result<void> DialLoop(const Context& ctx, const config::Config& c, std::uint8_t role,
                      const RunFunc& run, const LoopOptions& options) {
  for (;;) {
    // pause restarts after every established link; each failure doubles it, so the defaults give
    // 1, 2, 4, 8, then 10 s each time.
    Duration pause = options.first_pause;
    for (;;) {
      status::SetState("connecting", "Подключение к " + c.Server);
      Result<net::ConnPtr> conn = Connect(ctx, c, role, options);
      if (conn) {
        status::SetState("waiting", "Проверяем ключ сессии");
        net::ConnPtr outer = *conn;
        // The outer connection is closed on cancel only while the end-to-end handshake runs; the
        // guard ends with this block.
        OnCancel close_on_cancel(ctx, [outer] { outer->Close(); });
        conn = e2eWrap(outer, role, c.Key, options.handshake);
      }
      // A connection made just as ctx was cancelled is closed rather than run, and an error caused
      // by cancellation still returns success.
      if (ctx.Done()) {
        if (conn) (*conn)->Close();
        return {};
      }
      if (conn) {
        RunLink(ctx, c, *conn, run, options);
        break;
      }
      const Error& err = conn.error();
      // ErrAuth and ErrBusy end the loop on both sides; ErrSessionKey ends it only on the diag
      // side, so the car side keeps retrying.
      if (Is(err, ErrAuth) || Is(err, ErrBusy)) return Fail(err);
      if (Is(err, ErrSessionKey) && role == kRoleDiag) return Fail(err);
      status::SetState("reconnecting", "Нет связи: " + shortErr(err));
      Log("Не удалось установить туннель: {}. Повтор через {}", err, FormatDuration(pause));
      report::Error("tunnel", "Не удалось установить туннель: " + err.Message());
      // Sleep returns false when ctx is cancelled during the pause.
      if (!Sleep(ctx, pause)) return {};
      pause = std::min(pause * 2, options.max_pause);
    }
    if (ctx.Done()) return {};
    if (!Sleep(ctx, options.relink_pause)) return {};
  }
}

Result<void> ListenLoop(const Context& ctx, const config::Config& c, std::uint8_t role,
                        const RunFunc& run, const LoopOptions& options) {
  auto listener = TunnelListener::Open(ctx, c, role, options);
  if (!listener) return Fail(listener.error());
  const std::string waiting = "Ждём подключения на порту " + config::PortOf(c.Listen);
  status::SetState("listening", waiting);

  // mu guards current, the link being served. Served tasks capture mu, current, waiting, ctx and
  // run by reference; served.Wait() below keeps them alive until every task ends.
  std::mutex mu;
  std::shared_ptr<Link> current;
  TaskGroup served;
  // Next returns nullptr only once the listener's context has ended.
  while (net::ConnPtr conn = (*listener)->Next()) {
    auto link = std::make_shared<Link>(conn, options.link);
    std::string remote = conn->RemoteAddr();
    {
      std::lock_guard lock(mu);
      // One link at a time: closing the previous link makes its run return on its own task.
      if (current) {
        Log("Новое подключение заменяет текущее");
        current->Close();
      }
      current = link;
    }
    status::SetState("connected", "Вторая сторона: " + remote);
    served.Spawn([&, link] {
      {
        OnCancel close_on_cancel(ctx, [link] { link->Close(); });
        run(ctx, link);
      }
      link->Close();
      std::lock_guard lock(mu);
      // A replaced link leaves current and the state to the newer link; only the latest one, on
      // ending, goes back to listening.
      if (current != link) return;
      current.reset();
      if (!ctx.Done()) status::SetState("listening", waiting);
    });
  }
  {
    std::lock_guard lock(mu);
    if (current) current->Close();
  }
  (*listener)->Close();
  served.Wait();
  return {};
}

}  // namespace

Result<std::shared_ptr<net::TcpConn>> dialServer(const Context& ctx, std::string_view address,
                                                 const LoopOptions& options) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  const auto& [host, port] = *hp;
  net::DialOptions dial;
  dial.connect_timeout = options.connect_timeout;
  dial.keep_alive = options.dial_keep_alive;
  dial.resolve_timeout = options.resolve_timeout;
  dial.resolver = options.resolver;
  // An IP literal is dialed as given, without the resolver.
  if (ParseIP(host)) return net::Dial(ctx, address, dial);

  // The addresses are tried in order and the first connection wins.
  auto addrs = ResolverOf(options).LookupCached(ctx, host, options.resolve_timeout);
  if (!addrs) return Fail(addrs.error());
  std::optional<Error> last;
  for (const IP& ip : *addrs) {
    auto conn = net::Dial(ctx, JoinHostPort(ip.String(), port), dial);
    if (conn) return conn;
    last = conn.error();
    if (ctx.Done()) break;
  }
  // An empty address list leaves last unset, giving "no such host", which shortErr shows as the
  // address not found.
  if (!last) return Fail(Errorf("lookup {}: no such host", host));
  return Fail(*last);
}

Result<net::ConnPtr> Connect(const Context& ctx, const config::Config& c, std::uint8_t role,
                             const LoopOptions& options) {
  auto tcp = dialServer(ctx, c.Server, options);
  if (!tcp) return Fail(tcp.error());
  // Each failure after the TCP dial closes what was opened before returning.
  auto client_config = net::TlsClientConfig();
  if (!client_config) {
    (*tcp)->Close();
    return Fail(client_config.error());
  }
  auto tls = net::TlsConn::Client(*tcp, *client_config);
  if (!tls) {
    (*tcp)->Close();
    return Fail(tls.error());
  }
  net::ConnPtr conn = *tls;
  // Cancelling ctx closes the TLS connection, unblocking the hello and the wait for the peer; the
  // guard ends when Connect returns.
  OnCancel close_on_cancel(ctx, [conn] { conn->Close(); });
  if (auto r = ClientHandshake(**tls, c.Token, SessionText(c), role, options.handshake); !r) {
    conn->Close();
    return Fail(r.error());
  }
  Log("Подключено к {}, ожидание второй стороны (сессия {})...", c.Server, ShortSession(c.Session));
  status::SetState("waiting", "Сервер на связи, ждём вторую сторону");
  if (auto r = waitPaired(*conn, options.wait_byte_timeout); !r) {
    conn->Close();
    return Fail(r.error());
  }
  return conn;
}

Result<void> Loop(const Context& ctx, const config::Config& c, std::uint8_t role,
                  const RunFunc& run, const LoopOptions& options) {
  if (!c.Listen.empty()) return ListenLoop(ctx, c, role, run, options);
  return DialLoop(ctx, c, role, run, options);
}

Result<std::unique_ptr<TunnelListener>> TunnelListener::Open(const Context& ctx,
                                                             const config::Config& c,
                                                             std::uint8_t role,
                                                             const LoopOptions& options) {
  auto tls = net::TLSServerConfig();
  if (!tls) return Fail(tls.error());
  auto listener = net::Listen(c.Listen);
  if (!listener) {
    return Fail(Wrapf(listener.error(), "не удалось открыть порт туннеля {}: {}", c.Listen,
                      listener.error()));
  }
  Log("Ожидание прямого подключения второй стороны на {}", c.Listen);
  netdev::PrintLocalIPs();
  // The accept task's raw pointer stays valid because the destructor cancels and joins tasks_
  // before members go.
  std::unique_ptr<TunnelListener> l(new TunnelListener(ctx, c, role, options, *tls, *listener));
  l->tasks_.Spawn([raw = l.get()] { raw->AcceptLoop(); });
  return l;
}

TunnelListener::TunnelListener(const Context& ctx, const config::Config& c, std::uint8_t role,
                               const LoopOptions& options, net::TlsConfigPtr tls,
                               net::ListenerPtr listener)
    : config_(c),
      role_(role),
      options_(options),
      tls_(std::move(tls)),
      listener_(std::move(listener)) {
  // A context of its own, derived from ctx, so Close stops the listener without cancelling the
  // caller.
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  // Closing the listener unblocks Accept; closing handover_ unblocks Next and any Serve waiting in
  // Send.
  close_on_cancel_ = std::make_unique<OnCancel>(ctx_, [this] {
    listener_->Close();
    handover_.Close();
  });
}

TunnelListener::~TunnelListener() {
  Close();
  // Joined before draining, so no Serve can still be sending on handover_.
  tasks_.Wait();
  // Connections handed over but never taken.
  while (auto conn = handover_.TryRecv()) (*conn)->Close();
}

void TunnelListener::Close() { cancel_(); }

std::string TunnelListener::Addr() const { return listener_->Addr(); }

net::ConnPtr TunnelListener::Next() {
  auto conn = handover_.Recv(ctx_);
  return conn ? *conn : nullptr;
}

void TunnelListener::AcceptLoop() {
  while (!ctx_.Done()) {
    auto conn = listener_->Accept();
    if (!conn) {
      // ErrClosed or cancellation means the listener is going away; any other accept error is
      // logged and retried after accept_retry.
      if (ctx_.Done() || Is(conn.error(), ErrClosed)) return;
      Log("accept: {}", conn.error());
      if (!Sleep(ctx_, options_.accept_retry)) return;
      continue;
    }
    // Each connection is authenticated on its own task, so a slow handshake does not hold up
    // Accept.
    tasks_.Spawn([this, tcp = *conn] { Serve(tcp); });
  }
}

void TunnelListener::Serve(std::shared_ptr<net::TcpConn> tcp) {
  const std::string remote = tcp->RemoteAddr();
  (void)tcp->SetKeepAlive(options_.accept_keep_alive);
  // Closing the raw TCP connection on cancel makes a blocked TLS or hello read fail.
  OnCancel close_on_cancel(ctx_, [tcp] { tcp->Close(); });
  auto tls = net::TlsConn::Server(tcp, tls_);
  if (!tls) {
    Log("{}: отклонено: {}", remote, tls.error());
    tcp->Close();
    return;
  }
  auto hello = ServerHandshake(**tls, config_.Token, options_.handshake);
  if (!hello) {
    Log("{}: отклонено: {}", remote, hello.error());
    (*tls)->Close();
    return;
  }
  // Two sides with the same role cannot pair: the peer gets kCtlSameRole, written best-effort,
  // then the connection is closed.
  if (hello->role == role_) {
    Log("{}: отклонено: подключилась сторона с той же ролью ({})", remote, RoleName(hello->role));
    (void)(*tls)->Write(std::string(1, kCtlSameRole));
    (*tls)->Close();
    return;
  }
  // kCtlPaired tells the dialing side, as a relay would, that the other side is here; only then
  // does the end-to-end handshake start.
  if (auto r = (*tls)->Write(std::string(1, kCtlPaired)); !r) {
    (*tls)->Close();
    return;
  }
  auto e2e = e2eWrap(*tls, role_, config_.Key, options_.handshake);
  if (!e2e) {
    Log("{}: отклонено: {}", remote, e2e.error());
    return;
  }
  Log("Вторая сторона подключилась: {}", remote);
  net::ConnPtr conn = *e2e;
  // Send blocks until Next takes the connection or ctx_ ends; a connection nobody took is closed.
  if (!handover_.Send(ctx_, conn)) conn->Close();
}

std::string shortErr(const Error& err) {
  const std::string& text = err.Message();
  // First match wins: a message holding both "timeout" and "reset" reads as the server not
  // answering. Unmatched messages go to Shorten with a limit of 80.
  if (Contains(text, "refused")) return "сервер не принимает подключения";
  if (Contains(text, "timeout") || Contains(text, "timed out")) return "сервер не отвечает";
  if (Contains(text, "no such host")) return "адрес сервера не найден";
  if (Contains(text, "EOF") || Contains(text, "reset") || Contains(text, "forcibly closed")) {
    return "соединение сброшено";
  }
  return Shorten(text, 80);
}

}  // namespace velkaro::tunnel
