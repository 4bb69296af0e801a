// The connection loop of a car or diag side: meet the other side (dial the relay or a listening
// peer, or listen for it), hand each end-to-end link to the side's run function, and reconnect
// when it ends. The loop keeps the board's State and Detail current.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "config/config.h"
#include "net/tcp.h"
#include "tunnel/handshake.h"
#include "tunnel/link.h"

namespace velkaro::tunnel {

// Gets each established link; returns when the link has ended.
using RunFunc = std::function<void(const Context& ctx, std::shared_ptr<Link> link)>;

struct LoopOptions {
  // Pauses between failed attempts: first_pause, doubled up to max_pause.
  Duration first_pause = std::chrono::seconds(1);
  Duration max_pause = std::chrono::seconds(10);
  // Pause after an established link ended, before the next attempt.
  Duration relink_pause = std::chrono::milliseconds(200);
  // Pause after a failed accept.
  Duration accept_retry = std::chrono::milliseconds(200);
  Duration connect_timeout = std::chrono::seconds(10);
  Duration dial_keep_alive = std::chrono::seconds(10);
  Duration accept_keep_alive = std::chrono::seconds(15);
  Duration resolve_timeout = std::chrono::seconds(5);
  Duration wait_byte_timeout = kWaitByteTimeout;
  HandshakeOptions handshake{};
  LinkOptions link{};
  // Resolver of relay host names; nullptr: the process's (with its cache of answers).
  net::Resolver* resolver = nullptr;
};

// Runs until `ctx` is cancelled (success) or a fatal error: ErrAuth, ErrBusy, ErrSessionKey on
// the diag side, or a listener that cannot open its port.
Result<void> Loop(const Context& ctx, const config::Config& c, std::uint8_t role,
                  const RunFunc& run, const LoopOptions& options = {});

// Dials `Server`, runs the outer handshake and waits until the peer is there. Cancelling `ctx`
// closes the connection.
Result<net::ConnPtr> Connect(const Context& ctx, const config::Config& c, std::uint8_t role,
                             const LoopOptions& options = {});

// Connects to host:port; a host name is resolved with a time limit, and when resolving fails
// the addresses it had last time are dialed.
Result<std::shared_ptr<net::TcpConn>> dialServer(const Context& ctx, std::string_view address,
                                                 const LoopOptions& options = {});

// Accepts direct connections of the other side, authenticates them as a relay would and hands
// over the end-to-end connections. Owns its tasks: Close() (or the destructor) stops and joins
// them. Thread rules: Next from one task; Close from any thread.
class TunnelListener {
 public:
  static Result<std::unique_ptr<TunnelListener>> Open(const Context& ctx, const config::Config& c,
                                                      std::uint8_t role,
                                                      const LoopOptions& options = {});
  ~TunnelListener();
  TunnelListener(const TunnelListener&) = delete;
  TunnelListener& operator=(const TunnelListener&) = delete;

  // The next authenticated end-to-end connection; nullptr once the context ended.
  net::ConnPtr Next();
  void Close();
  std::string Addr() const;

 private:
  TunnelListener(const Context& ctx, const config::Config& c, std::uint8_t role,
                 const LoopOptions& options, net::TlsConfigPtr tls, net::ListenerPtr listener);
  void AcceptLoop();
  void Serve(std::shared_ptr<net::TcpConn> conn);

  Context ctx_;
  CancelFunc cancel_;
  config::Config config_;
  std::uint8_t role_;
  LoopOptions options_;
  net::TlsConfigPtr tls_;
  net::ListenerPtr listener_;
  Channel<net::ConnPtr> handover_{0};
  std::unique_ptr<OnCancel> close_on_cancel_;
  TaskGroup tasks_;  // last: joined before the rest goes
};

// A short Russian text for an error shown in the status detail.
std::string shortErr(const Error& err);

}  // namespace velkaro::tunnel
