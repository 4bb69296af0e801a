/*
 * Runs the diag end: it acts as the vehicle on local TCP and UDP ports and carries the diagnostic
 * clients' traffic through the tunnel. Open binds every configured port, fails on the first one it
 * cannot bind, and starts acceptLoop or udpLoop per socket. RunDiag hands each tunnel link to
 * serve, which publishes the mux in mux_ for those loops. Each accepted connection becomes a
 * stream with a fresh id. Each UDP sender address gets a nonzero client id that routes answers
 * back, and id 0 answers reach every recent client of the port.
 */
#include "vehicle/diag.h"

#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "netdev/netdev.h"

namespace velkaro::vehicle {
namespace {

// High byte first: port 13400 (0x3458) gives the bytes 0x34, 0x58.
std::string PortBytes(std::uint16_t port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

}  // namespace

diagSide::diagSide(const Context& ctx, const config::Config& c, const DiagOptions& options)
    : cfg_(c), options_(options) {
  // ctx_ is a child context, so the destructor's cancel stops this side only.
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  // Closing listeners and sockets unblocks Accept and ReadFrom, whose loops then return.
  close_on_cancel_ = std::make_unique<OnCancel>(ctx_, [this] {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& l : listeners_) l->Close();
    for (auto& [port, sock] : udp_socks_) sock->Close();
  });
}

diagSide::~diagSide() {
  // Cancel first so blocked loops wake before the wait.
  cancel_();
  tasks_.Wait();
}

Result<DiagSidePtr> diagSide::Open(const Context& ctx, const config::Config& c,
                                   const DiagOptions& options) {
  auto tcp_ports = config::ParsePorts(c.TCPPorts);
  if (!tcp_ports) return Fail(tcp_ports.error());
  auto udp_ports = config::ParsePorts(c.UDPPorts);
  if (!udp_ports) return Fail(udp_ports.error());
  // An empty Addr falls back to kDefaultVehicleAddr.
  const std::string addr = c.Addr.empty() ? std::string(kDefaultVehicleAddr) : c.Addr;

  DiagSidePtr side(new diagSide(ctx, c, options));
  for (std::uint16_t port : *tcp_ports) {
    auto listener = net::Listen(JoinHostPort(addr, std::to_string(port)));
    if (!listener) {
      return Fail(Wrapf(listener.error(),
                        "не удалось открыть TCP-порт {} на {}: {} (порт занят другой программой?)",
                        port, addr, listener.error()));
    }
    {
      std::lock_guard lock(side->mu_);
      side->listeners_.push_back(*listener);
      // If the side already stopped, the new listener is closed at once, so its acceptLoop returns
      // on the first Accept.
      if (side->stopped_) (*listener)->Close();
    }
    side->tasks_.Spawn([raw = side.get(), l = *listener, port] { raw->acceptLoop(l, port); });
  }

  // An address that is not an IP literal listens everywhere, as the system would take it.
  const IP udp_ip = ParseIP(addr).value_or(IP::FromV4(0, 0, 0, 0));
  for (std::uint16_t port : *udp_ports) {
    auto sock = net::UdpSocket::Bind(net::SocketAddr{udp_ip, port});
    if (!sock) {
      return Fail(Wrapf(sock.error(),
                        "не удалось открыть UDP-порт {} на {}: {} (порт занят другой программой?)",
                        port, addr, sock.error()));
    }
    {
      std::lock_guard lock(side->mu_);
      side->udp_socks_[port] = *sock;
      if (side->stopped_) (*sock)->Close();
    }
    side->tasks_.Spawn([raw = side.get(), s = *sock, port] { raw->udpLoop(s, port); });
  }

  Log("Виртуальный автомобиль: адрес {}, TCP {}, UDP {}", addr, FormatPorts(*tcp_ports),
      FormatPorts(*udp_ports));
  if (addr == "0.0.0.0") {
    Log("ВНИМАНИЕ: порты машины открыты для всей сети. В диагностической программе укажите IP "
        "одного из адресов этого ПК:");
    netdev::PrintLocalIPs();
  }
  return side;
}

status::Board& diagSide::board() const {
  return options_.board != nullptr ? *options_.board : status::Global();
}

Clock::time_point diagSide::now() const { return options_.now ? options_.now() : Clock::now(); }

tunnel::MuxPtr diagSide::currentMux() const {
  std::lock_guard lock(mu_);
  return mux_;
}

// --- tunnel connection ---

void diagSide::serve(const Context& ctx, tunnel::LinkPtr link) {
  tunnel::MuxOptions mux_options = options_.mux;
  mux_options.verbose = cfg_.Verbose;
  // Merged as on the car side: verbose from the configuration, the board from the side's options
  // unless set.
  if (mux_options.board == nullptr) mux_options.board = options_.board;
  auto mux = tunnel::NewMux(std::move(link), *this, mux_options);
  {
    std::lock_guard lock(mu_);
    mux_ = mux;
  }
  Error err = mux->Run(ctx);
  {
    std::lock_guard lock(mu_);
    // Only the newest link clears mux_ and resets the board's vehicle.
    if (mux_ == mux) {
      mux_.reset();
      // The board's lock is the innermost one, so it may be taken here.
      board().SetVehicle("", "");
    }
  }
  if (!ctx.Done()) Log("Туннель: {}", err);
}

// --- TCP ---

void diagSide::acceptLoop(net::ListenerPtr listener, std::uint16_t port) {
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) {
      // Cancellation or a closed listener ends the loop; any other error is logged and retried
      // after accept_retry.
      if (ctx_.Done() || Is(conn.error(), ErrClosed)) return;
      Log("accept: {}", conn.error());
      if (!Sleep(ctx_, options_.accept_retry)) return;
      continue;
    }
    tasks_.Spawn([this, c = *conn, port] { handleTCP(c, port); });
  }
}

void diagSide::handleTCP(std::shared_ptr<net::TcpConn> conn, std::uint16_t port) {
  // With no tunnel the connection is dropped at once.
  auto mux = currentMux();
  if (!mux) {
    Log("Диагностика {} подключилась к порту {}, но туннель не установлен — отключаю",
        conn->RemoteAddr(), port);
    conn->Close();
    return;
  }
  // Accepted connections already have Nagle off: request/response traffic would stall.
  std::uint32_t id = 0;
  {
    std::lock_guard lock(mu_);
    // Stream ids start at 1 and come from next_stream_ under mu_.
    id = ++next_stream_;
  }
  auto stream = mux->AddStream(id, port);
  if (!stream) {
    conn->Close();
    return;
  }
  Log("Поток {}: диагностика {} подключилась к порту {}", id, conn->RemoteAddr(), port);
  // If the open frame cannot be sent, the stream is removed and the connection closed.
  if (!mux->Send(tunnel::FrameOpen, id, PortBytes(port))) {
    mux->CloseStream(id, false);
    conn->Close();
    return;
  }
  mux->Attach(stream, conn);
}

// --- UDP ---

void diagSide::udpLoop(net::UdpSocketPtr sock, std::uint16_t port) {
  std::vector<char> buf(kDatagramBuffer);
  for (;;) {
    auto got = sock->ReadFrom(buf);
    if (!got) {
      if (ctx_.Done() || sock->Closed()) return;
      if (!Sleep(ctx_, options_.retry_pause)) return;
      continue;
    }
    // The key includes the source port, so two programs on one host get separate client ids.
    const std::string from = got->from.String();
    std::uint32_t id = 0;
    tunnel::MuxPtr mux;
    {
      std::lock_guard lock(mu_);
      auto it = client_by_addr_.find(from);
      if (it != client_by_addr_.end()) {
        id = it->second;
      } else {
        // Id 0 means "every recent client" on the wire, so it is never handed out, also not
        // after the counter wrapped.
        if (++next_client_ == 0) ++next_client_;
        id = next_client_;
        client_by_addr_.emplace(from, id);
        clients_[id] = udpClient{got->from, port, {}};
      }
      // Refreshed on each datagram; OnUDP's recent_client window is measured from it.
      clients_[id].last = now();
      mux = mux_;
    }
    // Without a tunnel the datagram is dropped, but the client stays registered.
    if (!mux) {
      if (cfg_.Verbose) {
        Log("UDP от {} на порт {} проигнорирован: туннель не установлен", from, port);
      }
      continue;
    }
    (void)mux->SendUDP(id, port, std::string_view(buf.data(), got->size));
  }
}

// Only ports this side listens on are served. A nonzero id reaches that client and an unknown id
// is dropped. Id 0 reaches the port's clients heard within recent_client: with a 10-second window,
// one last heard 4 s ago gets it, one at 12 s does not.
void diagSide::OnUDP(tunnel::Mux&, std::uint32_t id, std::uint16_t port, std::string datagram) {
  net::UdpSocketPtr sock;
  std::vector<net::SocketAddr> dests;
  {
    std::lock_guard lock(mu_);
    auto s = udp_socks_.find(port);
    if (s == udp_socks_.end()) return;
    sock = s->second;
    if (id != 0) {
      auto c = clients_.find(id);
      if (c != clients_.end()) dests.push_back(c->second.addr);
    } else {
      const auto t = now();
      for (const auto& [cid, client] : clients_) {
        if (client.port == port && t - client.last < options_.recent_client) {
          dests.push_back(client.addr);
        }
      }
    }
  }
  // Written after mu_ is released.
  for (const auto& dest : dests) (void)sock->WriteTo(datagram, dest);
}

// --- other frames ---

void diagSide::OnOpen(tunnel::Mux& mux, std::uint32_t id, std::uint16_t) {
  // Streams start on this side only: the car side has no local clients to open them for.
  (void)mux.Send(tunnel::FrameClose, id);
}

void diagSide::OnVehicle(tunnel::Mux&, std::string vehicle, std::string info) {
  // An empty vehicle means the car side has none; the board is updated either way.
  if (!vehicle.empty()) {
    Log("[сторона автомобиля] автомобиль {} ({})", vehicle, info);
  } else {
    Log("[сторона автомобиля] автомобиль не найден");
  }
  board().SetVehicle(vehicle, info);
}

void diagSide::OnInfo(tunnel::Mux&, std::string text) { Log("[сторона автомобиля] {}", text); }

void diagSide::OnEth(tunnel::Mux&, std::string) {}

// --- the role ---

Result<void> RunDiag(const Context& ctx, const config::Config& c, const DiagOptions& options) {
  // diag is a reference into side, which outlives the Loop call that uses it.
  auto side = diagSide::Open(ctx, c, options);
  if (!side) return Fail(side.error());
  diagSide& diag = **side;
  return tunnel::Loop(
      ctx, c, tunnel::kRoleDiag,
      [&](const Context& link_ctx, tunnel::LinkPtr link) { diag.serve(link_ctx, std::move(link)); },
      options.loop);
}

}  // namespace velkaro::vehicle
