// A small vehicle for tests: a DoIP entity (ISO 13400-2) and, optionally, an HSFZ gateway.
//
// DoIP on UDP: answers vehicle identification requests (plain, by EID, by VIN), entity status
// and power mode requests, unicast and broadcast alike, and can announce itself at start the
// way a gateway does when the ignition comes on. DoIP on TCP: routing activation, then
// diagnostic messages answered with a positive acknowledgement and the UDS answer. HSFZ: the
// identification answer on UDP and diagnostic messages on TCP.
//
// UDS services: DiagnosticSessionControl (0x10), ReadDataByIdentifier (0x22: F190 the VIN,
// FD00 `bulk_size` bytes of pattern), ReadMemoryByAddress (0x23: any size up to kMaxUpload, for
// throughput), TesterPresent (0x3E), TransferData (0x36, acknowledged, for the other
// direction). Pattern bytes are BulkPattern(address, n), so a receiver can check every byte.
//
// Everything binds to one address (127.0.0.x in unit tests, 169.254.19.1 in a namespace); port
// 0 lets the system choose and the ports are then read back. Thread rules: all methods from any
// thread; the destructor stops the simulator (Stop joins every task it started).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "net/tcp.h"
#include "net/udp.h"

namespace velkaro::test {

struct VehicleSimOptions {
  std::string address = "127.0.0.1";
  std::uint16_t doip_port = 13400;  // UDP and TCP; 0: chosen by the system (then two ports)
  std::uint16_t hsfz_udp_port = 6811;
  std::uint16_t hsfz_tcp_port = 6801;
  bool doip = true;
  bool hsfz = false;
  // Binds the UDP ports to every address: a socket bound to one unicast address never sees
  // broadcasts, so a simulator in a namespace needs this to answer broadcast requests.
  bool udp_any_address = false;

  std::string vin = "VLKSXM12345678901";
  std::uint16_t logical_address = 0x1010;  // the gateway's DoIP address
  std::vector<std::uint16_t> ecus;         // further DoIP addresses answered behind it
  std::array<std::uint8_t, 6> eid = {0x00, 0x1A, 0x37, 0x5E, 0x11, 0x01};
  std::array<std::uint8_t, 6> gid = {0x00, 0x1A, 0x37, 0x5E, 0x11, 0x01};
  std::uint8_t hsfz_address = 0x10;  // the gateway's HSFZ diagnostic address

  // Vehicle announcements at start: how many (3 like a real gateway; 0 none), the pause before
  // the first and between them, and where to ("host:port").
  int announce_count = 0;
  Duration announce_delay = std::chrono::milliseconds(100);
  Duration announce_interval = std::chrono::milliseconds(500);
  std::string announce_to = "255.255.255.255:13400";

  std::size_t bulk_size = 64 * 1024;  // answer size of ReadDataByIdentifier FD00
};

// How the simulator treats TCP.
enum class TcpMode {
  kServe,   // answer everything
  kSilent,  // accept and read, answer nothing (a vehicle that hangs)
  kRefuse,  // no listener: connections are refused (a vehicle that went away)
};

class VehicleSim {
 public:
  static constexpr std::size_t kMaxUpload = 4 << 20;
  static constexpr std::uint16_t kBulkDID = 0xFD00;

  static Result<std::unique_ptr<VehicleSim>> Start(VehicleSimOptions options);
  ~VehicleSim();
  VehicleSim(const VehicleSim&) = delete;
  VehicleSim& operator=(const VehicleSim&) = delete;

  // Closes every socket and connection and joins every task. Idempotent.
  void Stop();

  const VehicleSimOptions& Options() const { return opts_; }
  std::uint16_t DoIPUdpPort() const { return doip_udp_port_; }
  std::uint16_t DoIPTcpPort() const { return doip_tcp_port_; }
  std::uint16_t HSFZUdpPort() const { return hsfz_udp_port_; }
  std::uint16_t HSFZTcpPort() const { return hsfz_tcp_port_; }

  // Controls for tests of vehicles that misbehave.
  Result<void> SetTcpMode(TcpMode mode);
  void SetAnswerIdentification(bool on) { answer_udp_ = on; }
  // Closes the TCP connections open now.
  void DropConnections();
  // Sends one DoIP vehicle announcement to `announce_to` now.
  Result<void> Announce();

  // What the simulator saw so far.
  int IdentificationRequests() const { return ident_requests_; }
  int Accepted() const { return accepted_; }
  int RoutingActivations() const { return activations_; }
  int DiagnosticRequests() const { return diag_requests_; }

  // The DoIP vehicle announcement / identification response this vehicle sends.
  std::string AnnouncementMessage() const;
  // The HSFZ identification answer this vehicle sends.
  std::string HSFZIdentificationMessage() const;
  // The UDS answer to `request` for a target this vehicle answers for; empty when no answer
  // is sent (suppressed positive response).
  std::string AnswerUDS(std::string_view request) const;

  static std::string BulkPattern(std::uint32_t address, std::size_t n);

 private:
  explicit VehicleSim(VehicleSimOptions options);
  Result<void> Open();
  Result<void> ListenTcp();
  void UdpLoop(net::UdpSocketPtr sock, bool hsfz);
  void AcceptLoop(net::ListenerPtr listener, bool hsfz);
  void ServeDoIP(net::ConnPtr conn);
  void ServeHSFZ(net::ConnPtr conn);
  void AnnounceLoop();
  bool KnownTarget(std::uint16_t address) const;
  void Track(const net::ConnPtr& conn);
  void Untrack(const net::ConnPtr& conn);
  bool Serving() const { return tcp_mode_.load() == TcpMode::kServe; }

  const VehicleSimOptions opts_;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::uint16_t doip_udp_port_ = 0, doip_tcp_port_ = 0, hsfz_udp_port_ = 0, hsfz_tcp_port_ = 0;
  net::UdpSocketPtr doip_udp_, hsfz_udp_;

  std::mutex mu_;  // guards the fields below
  bool stopped_ = false;
  net::ListenerPtr doip_listener_, hsfz_listener_;
  std::list<net::ConnPtr> conns_;

  std::atomic<TcpMode> tcp_mode_{TcpMode::kServe};
  std::atomic<bool> answer_udp_{true};
  std::atomic<int> ident_requests_{0}, accepted_{0}, activations_{0}, diag_requests_{0};
  TaskGroup tasks_;  // last: joined before the members above die
};

}  // namespace velkaro::test
