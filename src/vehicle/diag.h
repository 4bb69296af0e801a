// The diag side: a virtual vehicle on this computer. The vehicle's TCP and UDP ports are opened
// on a local address, and everything the diagnostic software sends there travels through the
// tunnel to the car side, which replays it against the real vehicle. Nothing here interprets
// DoIP: TCP connections become streams, UDP datagrams are forwarded with the id of the local
// client that sent them, so that the answers find their way back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "config/config.h"
#include "net/addr.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "status/status.h"
#include "tunnel/loop.h"
#include "tunnel/mux.h"
#include "vehicle/car.h"

namespace velkaro::vehicle {

// The virtual vehicle's address when none is configured: this computer only.
inline constexpr std::string_view kDefaultVehicleAddr = "127.0.0.1";
// Pause after a failed accept (too many open files, ...), so the loop does not spin.
inline constexpr Duration kAcceptRetryPause = std::chrono::milliseconds(200);
// A datagram for "every client of the port" (announcements, answers to broadcasts) goes to the
// clients heard from within this time; older ones have most likely gone away.
inline constexpr Duration kRecentClient = std::chrono::seconds(600);

struct DiagOptions {
  Duration accept_retry = kAcceptRetryPause;
  Duration retry_pause = kUDPRetryPause;  // after a failed UDP read
  Duration recent_client = kRecentClient;
  // Clock of the clients' last activity; empty: the steady clock.
  std::function<Clock::time_point()> now;
  // Board for the vehicle fields (and the multiplexer's counters); nullptr: status::Global().
  status::Board* board = nullptr;
  tunnel::LoopOptions loop{};
  // `verbose` is taken from the configuration.
  tunnel::MuxOptions mux{};
};

// Runs the diag role until `ctx` ends (success), a port cannot be opened, or the connection
// loop fails.
Result<void> RunDiag(const Context& ctx, const config::Config& c, const DiagOptions& options = {});

class diagSide;
using DiagSidePtr = std::unique_ptr<diagSide>;

// Thread rules: every method from any thread. The destructor cancels the side's tasks, closes
// its ports and joins the tasks; call it after every Mux that uses this side has ended.
class diagSide : public tunnel::Handler {
 public:
  // Opens every TCP and UDP port of the configuration on `Addr` (127.0.0.1 when empty) and
  // starts their tasks. Fails with the first port that cannot be opened. `c` must outlive the
  // diagSide.
  static Result<DiagSidePtr> Open(const Context& ctx, const config::Config& c,
                                  const DiagOptions& options = {});
  ~diagSide() override;
  diagSide(const diagSide&) = delete;
  diagSide& operator=(const diagSide&) = delete;

  // Serves one tunnel connection: makes its Mux the current one and runs it until the link
  // ends. Blocks while the link lives.
  void serve(const Context& ctx, tunnel::LinkPtr link);

  tunnel::MuxPtr currentMux() const;

  // Handler: called by the multiplexer's reader task.
  void OnEth(tunnel::Mux& mux, std::string frame) override;
  void OnInfo(tunnel::Mux& mux, std::string text) override;
  void OnOpen(tunnel::Mux& mux, std::uint32_t id, std::uint16_t port) override;
  void OnUDP(tunnel::Mux& mux, std::uint32_t id, std::uint16_t port, std::string datagram) override;
  void OnVehicle(tunnel::Mux& mux, std::string vehicle, std::string info) override;

 private:
  // A local UDP peer of the virtual vehicle.
  struct udpClient {
    net::SocketAddr addr;
    std::uint16_t port = 0;  // the port it was first heard on
    Clock::time_point last;  // its latest datagram, on any port
  };

  diagSide(const Context& ctx, const config::Config& c, const DiagOptions& options);

  void acceptLoop(net::ListenerPtr listener, std::uint16_t port);
  void handleTCP(std::shared_ptr<net::TcpConn> conn, std::uint16_t port);
  void udpLoop(net::UdpSocketPtr sock, std::uint16_t port);
  Clock::time_point now() const;
  status::Board& board() const;

  const config::Config& cfg_;
  const DiagOptions options_;
  Context ctx_;
  CancelFunc cancel_;

  mutable std::mutex mu_;  // guards the fields below
  tunnel::MuxPtr mux_;
  std::uint32_t next_stream_ = 0;
  std::map<std::uint16_t, net::UdpSocketPtr> udp_socks_;
  std::vector<net::ListenerPtr> listeners_;
  std::map<std::uint32_t, udpClient> clients_;
  std::map<std::string, std::uint32_t> client_by_addr_;
  std::uint32_t next_client_ = 0;
  bool stopped_ = false;

  std::unique_ptr<OnCancel> close_on_cancel_;
  TaskGroup tasks_;  // last: joined before the members above go
};

}  // namespace velkaro::vehicle
