// The car side: finds the vehicle on the car network, keeps the diag side told about it, and
// replays on the vehicle network what the diag side's multiplexer delivers — TCP streams to the
// vehicle on the same port, UDP datagrams to the vehicle (or broadcast while none is known) with
// the answers routed back to the client that asked.
//
// The vehicle state outlives tunnel connections; the UDP sockets toward the vehicle live for
// one tunnel connection. The adapter bridge reuses carSide and feeds it with what it sees in
// captured frames (seenOnWire, sawIdentification).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/addr.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "config/config.h"
#include "net/udp.h"
#include "status/status.h"
#include "tunnel/loop.h"
#include "tunnel/mux.h"
#include "vehicle/discover.h"

namespace velkaro::vehicle {

// A vehicle that does not accept a TCP connection within this time is taken as gone.
inline constexpr Duration kVehicleConnectTimeout = std::chrono::seconds(5);
// Pauses of the discovery loop. The bridge sees the vehicle's traffic anyway, so it asks less.
inline constexpr Duration kDiscoveryPause = std::chrono::seconds(5);
inline constexpr Duration kBridgeDiscoveryPause = std::chrono::seconds(30);
// A UDP read that fails for another reason than a close is retried after this pause, so a
// socket that keeps failing cannot spin a core.
inline constexpr Duration kUDPRetryPause = std::chrono::milliseconds(10);
// Room for the largest UDP datagram.
inline constexpr std::size_t kDatagramBuffer = 65536;

// `info` of a vehicle address given by the user, and of one only seen on the wire.
inline constexpr std::string_view kInfoManual = "задан вручную";
inline constexpr std::string_view kInfoOnWire = "устройство в сети машины";

struct CarOptions {
  Duration periodic_wait = kPeriodicDiscoveryWait;
  Duration stream_wait = kStreamDiscoveryWait;
  Duration discovery_pause = kDiscoveryPause;
  Duration bridge_discovery_pause = kBridgeDiscoveryPause;
  Duration connect_timeout = kVehicleConnectTimeout;
  Duration retry_pause = kUDPRetryPause;
  // Board for the vehicle fields (and the multiplexer's counters); nullptr: status::Global().
  status::Board* board = nullptr;
  // Where broadcasts for a bind address go; empty: netdev::BroadcastTargets.
  std::function<std::vector<IP>(const std::optional<IP>& bind)> broadcast_targets;
  // This computer's IPv4 addresses, whose datagrams (our own broadcasts) are ignored; empty:
  // netdev::LocalIPv4s.
  std::function<std::set<std::string>()> local_addrs;
  // Extra addresses to hear announcements on beside the bind address. A socket bound to a
  // unicast address never receives broadcasts on this system, so with a bind address the
  // announcements (sent to 255.255.255.255 or the subnet's broadcast address) need sockets of
  // their own. Empty function: the real broadcast addresses of the bind address's subnet.
  std::function<std::vector<IP>(const IP& bind)> announce_broadcasts;
  tunnel::LoopOptions loop{};
  // `verbose` is taken from the configuration.
  tunnel::MuxOptions mux{};
};

// Runs the car role until `ctx` ends (success) or the connection loop fails.
Result<void> RunCar(const Context& ctx, const config::Config& c, const CarOptions& options = {});

class carSide;
using CarSidePtr = std::unique_ptr<carSide>;

// Validates the bind and vehicle addresses and starts the discovery loop unless the vehicle is
// fixed. `bind` is the configuration's Bind for the car role, the capture adapter's address for
// the bridge. `c` must outlive the carSide.
Result<CarSidePtr> newCarSide(const Context& ctx, const config::Config& c, std::string_view bind,
                              const CarOptions& options = {});

// Thread rules: every method from any thread. The destructor cancels the side's tasks, closes
// its sockets and joins the tasks; call it after every Mux that uses this side has ended.
class carSide : public tunnel::Handler {
 public:
  ~carSide() override;
  carSide(const carSide&) = delete;
  carSide& operator=(const carSide&) = delete;

  // Opens the announcement socket(s) of `port` and starts their reader. A busy port costs only
  // the announcements: it is logged and the side goes on.
  void listenAnnouncements(std::uint16_t port);

  // Serves one tunnel connection: announces the vehicle, runs `mux` until its link ends, then
  // drops the connection's UDP sockets. Blocks while the link lives.
  void serve(const Context& ctx, const tunnel::MuxPtr& mux);

  // Vehicle state, also fed by the adapter bridge.
  void seenOnWire(const IP& address);
  void sawIdentification(const IP& address, std::string_view summary);
  bool needsDiscovery() const;
  std::optional<IP> vehicleIP() const;
  tunnel::MuxPtr currentMux() const;
  // The current summary (or one of the fixed info texts).
  std::string vehicleInfo() const;
  const std::vector<std::uint16_t>& udpPorts() const { return udp_ports_; }

  // Runs one discovery unless none is needed (or one already ran while waiting for the lock).
  void discover(Duration wait);

  // Handler: called by the multiplexer's reader task.
  void OnEth(tunnel::Mux& mux, std::string frame) override;
  void OnInfo(tunnel::Mux& mux, std::string text) override;
  void OnOpen(tunnel::Mux& mux, std::uint32_t id, std::uint16_t port) override;
  void OnUDP(tunnel::Mux& mux, std::uint32_t id, std::uint16_t port, std::string datagram) override;
  void OnVehicle(tunnel::Mux& mux, std::string vehicle, std::string info) override;

 private:
  friend Result<CarSidePtr> newCarSide(const Context& ctx, const config::Config& c,
                                       std::string_view bind, const CarOptions& options);

  // One UDP socket toward the vehicle per local client of the diag side and vehicle port.
  struct udpKey {
    std::uint32_t id = 0;
    std::uint16_t port = 0;
    friend auto operator<=>(const udpKey&, const udpKey&) = default;
  };

  carSide(const Context& ctx, const config::Config& c, std::optional<IP> bind,
          std::vector<std::uint16_t> udp_ports, const CarOptions& options);

  void setVehicle(const IP& address, const std::string& summary);
  void forgetVehicle(const IP& address);
  void discoveryLoop();
  void announcementReader(net::UdpSocketPtr sock, std::uint16_t port);
  void connectStream(tunnel::MuxPtr mux, tunnel::StreamPtr stream);
  void udpReader(tunnel::MuxPtr mux, net::UdpSocketPtr sock, udpKey key);
  // Closes and forgets every UDP socket toward the vehicle. Caller holds mu_.
  void closeSocksLocked();
  bool ownAddress(const IP& ip) const;
  std::vector<IP> broadcastTargets() const;
  status::Board& board() const;

  const config::Config& cfg_;
  const CarOptions options_;
  const std::optional<IP> bind_;
  const std::vector<std::uint16_t> udp_ports_;
  const bool fixed_;
  Context ctx_;
  CancelFunc cancel_;

  std::mutex disc_mu_;  // one discovery at a time; taken before mu_

  mutable std::mutex mu_;  // guards the fields below
  std::optional<IP> vehicle_;
  std::string info_;
  bool passive_ = false;
  tunnel::MuxPtr mux_;
  std::map<udpKey, net::UdpSocketPtr> socks_;
  std::vector<net::UdpSocketPtr> announce_socks_;
  bool stopped_ = false;

  std::unique_ptr<OnCancel> close_on_cancel_;
  TaskGroup tasks_;  // last: joined before the members above go
};

}  // namespace velkaro::vehicle
