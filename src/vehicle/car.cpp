/*
 * Runs the car end of the tunnel. It keeps one vehicle address and reports each change to the
 * status board and the current multiplexer. It carries the multiplexer's TCP streams and UDP
 * datagrams to that address. The address comes from configuration, from discovery, from
 * announcements or from the bridge. newCarSide checks the addresses and starts discoveryLoop
 * unless the address is fixed. RunCar then opens the announcement listeners and hands each tunnel
 * link to serve, which publishes the mux in mux_ for the handlers and readers to look up under
 * mu_. Vehicle state lasts across links, while the per-client UDP sockets in socks_ are dropped
 * whenever a link starts or ends.
 */
#include "vehicle/car.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "net/tcp.h"
#include "netdev/netdev.h"
#include "vehicle/identify.h"
#include "vehicle/vin.h"

namespace velkaro::vehicle {
namespace {

// Sent as info by serve when a link starts and no vehicle is known yet.
constexpr std::string_view kNotFoundYet =
    "автомобиль пока не найден — проверьте кабель и зажигание";
// Sent when a stream must be refused because no vehicle is known even after a discovery.
constexpr std::string_view kStreamRefused = "автомобиль не найден — соединение отклонено";

// The well-known addresses vehicles give their gateway; the bridge asks them directly, since a
// broadcast may not reach a vehicle whose network the laptop only half joined.
const IP kWellKnownVehicles[] = {IP::FromV4(169, 254, 19, 1), IP::FromV4(169, 254, 15, 118)};

// Wildcard bind for announcement and UDP sockets when no bind address is given.
const IP kAnyAddress = IP::FromV4(0, 0, 0, 0);

}  // namespace

// Configuration errors return before anything is started. An empty bind or vehicle string means
// none, and a given one must parse as IPv4.
Result<CarSidePtr> newCarSide(const Context& ctx, const config::Config& c, std::string_view bind,
                              const CarOptions& options) {
  auto ports = config::ParsePorts(c.UDPPorts);
  if (!ports) return Fail(ports.error());
  std::optional<IP> bind_ip;
  if (!bind.empty()) {
    bind_ip = ParseIP(bind);
    if (!bind_ip || !bind_ip->Is4()) return Fail(Errorf("неверный IP интерфейса: {}", bind));
  }
  std::optional<IP> vehicle;
  if (!c.Vehicle.empty()) {
    vehicle = ParseIP(c.Vehicle);
    if (!vehicle || !vehicle->Is4()) {
      return Fail(Errorf("неверный IP автомобиля: {}", c.Vehicle));
    }
  }

  // The constructor is private and reached through friendship, so the side is built with plain new
  // rather than make_unique.
  CarSidePtr side(new carSide(ctx, c, bind_ip, std::move(*ports), options));
  if (vehicle) {
    {
      std::lock_guard lock(side->mu_);
      side->vehicle_ = vehicle;
      side->info_ = kInfoManual;
    }
    // The board is updated only after mu_ is released.
    side->board().SetVehicle(vehicle->String(), kInfoManual);
    Log("IP автомобиля задан вручную: {}", vehicle->String());
    return side;
  }
  if (!c.Bridge) {
    Log("IP автомобиля будет найден автоматически (UDP {})", FormatPorts(side->udp_ports_));
  }
  // The task holds a raw pointer; the destructor cancels ctx_ and waits on tasks_ before the side
  // is freed.
  side->tasks_.Spawn([raw = side.get()] { raw->discoveryLoop(); });
  return side;
}

carSide::carSide(const Context& ctx, const config::Config& c, std::optional<IP> bind,
                 std::vector<std::uint16_t> udp_ports, const CarOptions& options)
    : cfg_(c),
      options_(options),
      bind_(bind),
      udp_ports_(std::move(udp_ports)),
      fixed_(!c.Vehicle.empty()) {
  // ctx_ is a child of the caller's context, so the destructor's cancel stops this side's loops
  // only.
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  // Closing every socket unblocks readers waiting in ReadFrom. stopped_ makes any socket opened
  // later be closed or not opened.
  close_on_cancel_ = std::make_unique<OnCancel>(ctx_, [this] {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& s : announce_socks_) s->Close();
    closeSocksLocked();
  });
}

carSide::~carSide() {
  // Cancelling first wakes the blocked readers and sleeps; waiting first would hang on them.
  cancel_();
  tasks_.Wait();
}

status::Board& carSide::board() const {
  return options_.board != nullptr ? *options_.board : status::Global();
}

bool carSide::ownAddress(const IP& ip) const {
  // The address set is fetched on each call, so an address added while running is still filtered.
  auto own = options_.local_addrs ? options_.local_addrs() : netdev::LocalIPv4s();
  return own.contains(ip.String());
}

std::vector<IP> carSide::broadcastTargets() const {
  return options_.broadcast_targets ? options_.broadcast_targets(bind_)
                                    : netdev::BroadcastTargets(bind_);
}

void carSide::closeSocksLocked() {
  // A closed socket makes its udpReader see Closed() and return.
  for (auto& [key, sock] : socks_) sock->Close();
  socks_.clear();
}

// --- vehicle state ---

bool carSide::needsDiscovery() const {
  // fixed_ is const, so it is read without the lock.
  if (fixed_) return false;
  std::lock_guard lock(mu_);
  // passive_ marks an address only seen on the wire, so discovery keeps running until an
  // identification replaces it.
  return !vehicle_ || passive_;
}

std::optional<IP> carSide::vehicleIP() const {
  std::lock_guard lock(mu_);
  return vehicle_;
}

std::string carSide::vehicleInfo() const {
  std::lock_guard lock(mu_);
  return info_;
}

tunnel::MuxPtr carSide::currentMux() const {
  std::lock_guard lock(mu_);
  return mux_;
}

void carSide::setVehicle(const IP& address, const std::string& summary) {
  tunnel::MuxPtr mux;
  {
    std::lock_guard lock(mu_);
    // passive_ is cleared even when nothing changed, so a repeated report still ends discovery for
    // a passive address; notifications go out only on a change, outside mu_.
    const bool changed = vehicle_ != address || info_ != summary;
    vehicle_ = address;
    info_ = summary;
    passive_ = false;
    if (!changed) return;
    mux = mux_;
  }
  Log("Найден автомобиль: {} ({})", address.String(), summary);
  board().SetVehicle(address.String(), summary);
  if (mux) (void)mux->SendVehicle(address.String(), summary);
}

// Fills only an empty slot and never overrides an identified or manual address.
void carSide::seenOnWire(const IP& address) {
  if (fixed_) return;
  tunnel::MuxPtr mux;
  {
    std::lock_guard lock(mu_);
    if (vehicle_) return;
    vehicle_ = address;
    info_ = kInfoOnWire;
    passive_ = true;
    mux = mux_;
  }
  Log("В сети машины отвечает {}", address.String());
  board().SetVehicle(address.String(), kInfoOnWire);
  if (mux) (void)mux->SendVehicle(address.String(), kInfoOnWire);
}

// Skips only when the address matches and vin::Of gives the same result for the old and new
// summary. The lock is released before setVehicle, which takes the non-recursive mu_ itself.
void carSide::sawIdentification(const IP& address, std::string_view summary) {
  if (fixed_) return;
  {
    std::lock_guard lock(mu_);
    if (vehicle_ == address && vin::Of(info_) == vin::Of(summary)) return;
  }
  setVehicle(address, std::string(summary));
}

// Forgets only if the address is still current, so a failed dial to an older address cannot erase
// a newer one.
void carSide::forgetVehicle(const IP& address) {
  if (fixed_) return;
  tunnel::MuxPtr mux;
  {
    std::lock_guard lock(mu_);
    if (vehicle_ != address) return;
    vehicle_.reset();
    mux = mux_;
  }
  board().SetVehicle("", "");
  if (mux) (void)mux->SendVehicle("", "");
}

// --- discovery ---

void carSide::discover(Duration wait) {
  // disc_mu_ lets one discovery run at a time. needsDiscovery is checked after it is taken, so a
  // caller that waited behind a successful discovery returns at once. Lock order is disc_mu_ then
  // mu_.
  std::lock_guard disc(disc_mu_);
  if (!needsDiscovery()) return;
  std::vector<std::uint16_t> ports = udp_ports_;
  std::vector<IP> extra;
  if (cfg_.Bridge) {
    // The bridge always probes kHSFZUDPPort, added only if the configured list lacks it.
    if (std::find(ports.begin(), ports.end(), kHSFZUDPPort) == ports.end()) {
      ports.push_back(kHSFZUDPPort);
    }
    extra.assign(std::begin(kWellKnownVehicles), std::end(kWellKnownVehicles));
    // The current, possibly passive, address is asked directly as well.
    if (auto current = vehicleIP()) extra.push_back(*current);
  }
  DiscoverOptions opts;
  opts.ctx = ctx_;
  opts.broadcast_targets = options_.broadcast_targets;
  opts.local_addrs = options_.local_addrs;
  auto found = discoverVehicle(bind_, ports, extra, wait, opts);
  if (!found) {
    if (!cfg_.Bridge) Log("Поиск автомобиля: {}", found.error());
    return;
  }
  // A successful discovery without a vehicle leaves the state untouched.
  if (found->vehicle) setVehicle(*found->vehicle, found->summary);
}

void carSide::discoveryLoop() {
  // The no-answer warning is logged once per spell without a vehicle. It is re-armed when
  // discovery becomes unnecessary, so a vehicle lost later warns again.
  bool warned = false;
  for (;;) {
    Duration pause = options_.discovery_pause;
    if (needsDiscovery()) {
      discover(options_.periodic_wait);
      // discover may return early on cancellation; checked before logging a warning.
      if (ctx_.Done()) return;
      if (!vehicleIP() && !cfg_.Bridge && !warned) {
        Log("Автомобиль не отвечает на поиск. Проверьте кабель, зажигание и сетевой адаптер "
            "(продолжаю искать)");
        warned = true;
      }
      if (cfg_.Bridge) pause = options_.bridge_discovery_pause;
    } else {
      warned = false;
    }
    // A false result from Sleep ends the loop.
    if (!Sleep(ctx_, pause)) return;
  }
}

// --- announcements ---

void carSide::listenAnnouncements(std::uint16_t port) {
  // The first entry is the bind address or the wildcard. Broadcast addresses are added only with a
  // bind address, for the reason given at CarOptions::announce_broadcasts.
  std::vector<IP> addrs{bind_.value_or(kAnyAddress)};
  if (bind_) {
    auto extra = options_.announce_broadcasts ? options_.announce_broadcasts(*bind_)
                                              : netdev::BroadcastTargets(bind_);
    addrs.insert(addrs.end(), extra.begin(), extra.end());
  }
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    auto sock = net::UdpSocket::Bind(net::SocketAddr{addrs[i], port});
    if (!sock) {
      // The broadcast sockets only add to the first; their failure is not worth a warning of
      // its own when the first one works.
      if (i == 0) {
        Log("Предупреждение: не удалось слушать анонсы на UDP {}: {}", port, sock.error());
      }
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Checked under mu_ so a socket bound while the side stops is closed here rather than left
      // open after close_on_cancel_ ran.
      if (stopped_) {
        (*sock)->Close();
        return;
      }
      announce_socks_.push_back(*sock);
    }
    tasks_.Spawn([this, s = *sock, port] { announcementReader(s, port); });
  }
}

// Each valid identification updates the vehicle unless it is fixed. Its raw datagram is forwarded
// with id 0, which the diag side's OnUDP sends to every recent client of that port.
void carSide::announcementReader(net::UdpSocketPtr sock, std::uint16_t port) {
  std::vector<char> buf(kDatagramBuffer);
  for (;;) {
    auto got = sock->ReadFrom(buf);
    if (!got) {
      // A closed socket or a cancelled context ends the reader; any other error is retried after
      // retry_pause.
      if (ctx_.Done() || sock->Closed()) return;
      if (!Sleep(ctx_, options_.retry_pause)) return;
      continue;
    }
    const IP from = got->from.ip;
    // Drops non-IPv4 senders and this computer's own broadcasts heard back.
    if (!from.Is4() || ownAddress(from)) continue;
    std::string datagram(buf.data(), got->size);
    auto summary = ParseIdentification(datagram);
    // Datagrams that are not identifications are neither used nor forwarded.
    if (!summary) continue;
    if (!fixed_) setVehicle(from, *summary);
    if (auto mux = currentMux()) (void)mux->SendUDP(0, port, datagram);
  }
}

// --- tunnel connection ---

void carSide::serve(const Context& ctx, const tunnel::MuxPtr& mux) {
  std::optional<IP> vehicle;
  std::string info;
  {
    std::lock_guard lock(mu_);
    // Drops the sockets of a previous link. The vehicle is snapshotted under mu_ and announced
    // outside it, or an empty vehicle plus kNotFoundYet.
    closeSocksLocked();
    mux_ = mux;
    vehicle = vehicle_;
    info = info_;
  }
  if (vehicle) {
    (void)mux->SendVehicle(vehicle->String(), info);
  } else {
    (void)mux->SendVehicle("", "");
    (void)mux->SendInfo(kNotFoundYet);
  }

  Error err = mux->Run(ctx);

  {
    std::lock_guard lock(mu_);
    // Cleared only if no newer serve has replaced mux_, or a late-ending old link would drop the
    // new link's sockets.
    if (mux_ == mux) {
      closeSocksLocked();
      mux_.reset();
    }
  }
  // The link's error is logged only when it ended without cancellation.
  if (!ctx.Done()) Log("Туннель: {}", err);
}

// The car side ignores Ethernet and vehicle frames.
void carSide::OnEth(tunnel::Mux&, std::string) {}

void carSide::OnVehicle(tunnel::Mux&, std::string, std::string) {}

void carSide::OnInfo(tunnel::Mux&, std::string text) { Log("[сторона диагностики] {}", text); }

// The dial runs in its own task so discovery and the connect time-out do not hold up the
// multiplexer's reader. A stream that cannot be added is answered with a close frame.
void carSide::OnOpen(tunnel::Mux& mux, std::uint32_t id, std::uint16_t port) {
  auto stream = mux.AddStream(id, port);
  if (!stream) {
    (void)mux.Send(tunnel::FrameClose, id);
    return;
  }
  // shared_from_this keeps the mux alive for the task.
  tasks_.Spawn([this, m = mux.shared_from_this(), stream] { connectStream(m, stream); });
}

void carSide::connectStream(tunnel::MuxPtr mux, tunnel::StreamPtr stream) {
  const std::uint32_t id = stream->Id();
  auto vehicle = vehicleIP();
  // A fixed side never discovers; stream_wait bounds the wait.
  if (!vehicle && !fixed_) {
    discover(options_.stream_wait);
    vehicle = vehicleIP();
  }
  if (!vehicle) {
    Log("Поток {}: автомобиль не найден, соединение отклонено", id);
    (void)mux->SendInfo(kStreamRefused);
    mux->CloseStream(id, true);
    return;
  }

  const std::string target = JoinHostPort(vehicle->String(), std::to_string(stream->Port()));
  net::DialOptions dial;
  dial.connect_timeout = options_.connect_timeout;
  if (bind_) dial.bind = bind_->String();
  // The attempt ends with the side rather than running out its time-out after a stop.
  auto conn = net::Dial(ctx_, target, dial);
  // Cancellation closes the stream without a report. Any other failure is logged, told to the diag
  // side, and forgets the vehicle, so the next stream discovers again.
  if (!conn) {
    if (ctx_.Done()) {
      mux->CloseStream(id, true);
      return;
    }
    Log("Поток {}: не удалось подключиться к автомобилю {}: {}", id, target, conn.error());
    (void)mux->SendInfo(fmt::format("не удалось подключиться к {}: {}", target, conn.error()));
    forgetVehicle(*vehicle);
    mux->CloseStream(id, true);
    return;
  }
  Log("Поток {}: подключено к автомобилю {}", id, target);
  mux->Attach(stream, *conn);
}

// --- UDP toward the vehicle ---

void carSide::OnUDP(tunnel::Mux& mux, std::uint32_t id, std::uint16_t port, std::string datagram) {
  // One socket per (client id, vehicle port), created on the first datagram with broadcast on. It
  // is created under mu_ so two datagrams of one client cannot open two sockets. Datagrams of a
  // stale mux or after a stop are dropped.
  net::UdpSocketPtr sock;
  std::optional<IP> vehicle;
  std::optional<Error> open_err;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || mux_.get() != &mux) return;
    const udpKey key{id, port};
    auto it = socks_.find(key);
    if (it != socks_.end()) {
      sock = it->second;
    } else {
      net::UdpOptions udp;
      udp.broadcast = true;
      // Port 0 lets the system choose; the vehicle's answers return to this socket and its
      // udpReader.
      auto opened = net::UdpSocket::Bind(net::SocketAddr{bind_.value_or(kAnyAddress), 0}, udp);
      if (opened) {
        sock = *opened;
        socks_.emplace(key, sock);
        tasks_.Spawn([this, m = mux_, sock, key] { udpReader(m, sock, key); });
      } else {
        open_err = opened.error();
      }
    }
    vehicle = vehicle_;
  }
  // An open failure drops only this datagram; the next one tries to open again.
  if (open_err) {
    Log("UDP: {}", *open_err);
    return;
  }
  // A known vehicle gets the datagram directly; otherwise it goes to every broadcast target.
  if (vehicle) {
    (void)sock->WriteTo(datagram, net::SocketAddr{*vehicle, port});
    return;
  }
  for (const IP& target : broadcastTargets()) {
    (void)sock->WriteTo(datagram, net::SocketAddr{target, port});
  }
}

// Answers are forwarded under the requester's key; identifications among them also update the
// vehicle. A failed SendUDP ends the reader.
void carSide::udpReader(tunnel::MuxPtr mux, net::UdpSocketPtr sock, udpKey key) {
  std::vector<char> buf(kDatagramBuffer);
  for (;;) {
    auto got = sock->ReadFrom(buf);
    if (!got) {
      // Cancellation closes every socket in socks_, so this check also covers a stop.
      if (sock->Closed()) return;
      if (!Sleep(ctx_, options_.retry_pause)) return;
      continue;
    }
    const IP from = got->from.ip;
    if (!from.Is4() || ownAddress(from)) continue;
    std::string_view datagram(buf.data(), got->size);
    if (!fixed_) {
      if (auto summary = ParseIdentification(datagram)) setVehicle(from, *summary);
    }
    // The vehicle port of the request, not the answer's source port: the diag side routes by
    // the port its client used.
    if (!mux->SendUDP(key.id, key.port, datagram)) return;
  }
}

// --- the role ---

Result<void> RunCar(const Context& ctx, const config::Config& c, const CarOptions& options) {
  // Announcement listeners are opened before the link loop. The side lives until Loop returns, and
  // every link's mux uses it as handler.
  auto side = newCarSide(ctx, c, c.Bind, options);
  if (!side) return Fail(side.error());
  carSide& car = **side;
  for (std::uint16_t port : car.udpPorts()) car.listenAnnouncements(port);

  tunnel::MuxOptions mux_options = options.mux;
  mux_options.verbose = c.Verbose;
  // The multiplexer counts on the same board as the side unless the options name another.
  if (mux_options.board == nullptr) mux_options.board = options.board;
  return tunnel::Loop(
      ctx, c, tunnel::kRoleCar,
      [&](const Context& link_ctx, tunnel::LinkPtr link) {
        car.serve(link_ctx, tunnel::NewMux(std::move(link), car, mux_options));
      },
      options.loop);
}

}  // namespace velkaro::vehicle
