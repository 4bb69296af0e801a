// A car side and a diag side joined by a real direct tunnel (TLS on loopback), with the vehicle
// simulator as the vehicle and a tester playing the diagnostic software. Each test has its own
// loopback net 127.36.<n>.0: the vehicle at .1, the virtual vehicle at .2, the car side binds
// to .100. Broadcasts of the car side go to the vehicle's address, which stands for the car
// network here.
#include <gtest/gtest.h>

#include "sides_rig.h"
#include "support/doip_client.h"
#include "support/vehicle_sim.h"
#include "vehicle/car.h"
#include "vehicle/diag.h"
#include "vehicle/identify.h"

namespace velkaro::vehicle {
namespace {

using namespace std::chrono_literals;
using rig::Eventually;
using rig::kPatience;
using rig::LogCapture;
using test::DoIPTester;
using test::UdpTester;
using test::VehicleSim;
using test::VehicleSimOptions;

constexpr std::string_view kVIN = "VLKSXM12345678901";

tunnel::LoopOptions FastLoop() {
  tunnel::LoopOptions o;
  o.first_pause = 5ms;
  o.max_pause = 50ms;
  o.relink_pause = 5ms;
  o.accept_retry = 5ms;
  return o;
}

struct SidesSetup {
  int net = 0;
  bool diag_listens = false;
  bool fixed_vehicle = false;
  bool hsfz_only = false;  // a BMW vehicle on 6801/6811 that speaks no DoIP
};

// The vehicle, both sides and the tunnel between them.
class Sides {
 public:
  explicit Sides(SidesSetup setup) : setup_(setup) {
    prefix_ = "127.36." + std::to_string(setup.net) + ".";
    VehicleSimOptions so;
    so.address = Host(1);
    if (setup.hsfz_only) {
      so.doip = false;
      so.hsfz = true;
      so.hsfz_udp_port = udp_port = kHSFZUDPPort;
      so.hsfz_tcp_port = tcp_port = kHSFZDiagPort;
    } else {
      // One port for UDP and TCP, known before the start, so that the simulator can announce
      // to the car side's announcement socket on it.
      so.doip_port = udp_port = tcp_port = rig::FreeTcpPort(Host(1));
      so.announce_to = Host(100) + ":" + std::to_string(udp_port);
    }
    auto started = VehicleSim::Start(so);
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return;
    sim = std::move(*started);
    Start();
  }
  ~Sides() { Stop(); }

  std::string Host(int last) const { return prefix_ + std::to_string(last); }
  std::string DiagTcp() const { return Host(2) + ":" + std::to_string(tcp_port); }
  std::string DiagUdp() const { return Host(2) + ":" + std::to_string(udp_port); }

  void Stop() {
    cancel_();
    tasks_.Wait();
  }

  std::string DiagVehicle() {
    auto snap = diag_board.Get().first;
    return snap.Vehicle + " | " + snap.VehicleInfo;
  }
  bool WaitDiagVehicle(const std::string& want) {
    return Eventually([&] { return DiagVehicle() == want; });
  }

  std::unique_ptr<VehicleSim> sim;
  std::uint16_t udp_port = 0, tcp_port = 0;
  status::ByteCounters counters;
  status::Board car_board{&counters}, diag_board{&counters};
  Result<void> car_result, diag_result;

 private:
  void Start() {
    std::string tunnel_addr = "127.0.0.1:" + std::to_string(rig::FreeTcpPort("127.0.0.1"));
    for (auto* c : {&car_cfg_, &diag_cfg_}) {
      c->Session = "s-sides";
      c->Token = "sides-token-0123456";
      c->Key = "sides-key-0123456";
      c->Instance = "inst";
      c->UDPPorts = std::to_string(udp_port);
      c->TCPPorts = std::to_string(tcp_port);
    }
    car_cfg_.Mode = "car";
    diag_cfg_.Mode = "diag";
    (setup_.diag_listens ? diag_cfg_.Listen : car_cfg_.Listen) = tunnel_addr;
    (setup_.diag_listens ? car_cfg_.Server : diag_cfg_.Server) = tunnel_addr;
    car_cfg_.Bind = Host(100);
    if (setup_.fixed_vehicle) car_cfg_.Vehicle = Host(1);
    diag_cfg_.Addr = Host(2);

    CarOptions co;
    co.periodic_wait = 300ms;
    co.stream_wait = 500ms;
    co.discovery_pause = 20ms;
    co.board = &car_board;
    co.broadcast_targets = [vehicle = *ParseIP(Host(1))](const std::optional<IP>&) {
      return std::vector<IP>{vehicle};
    };
    co.local_addrs = [own = Host(100)] { return std::set<std::string>{own}; };
    co.announce_broadcasts = [](const IP&) { return std::vector<IP>{}; };
    co.loop = FastLoop();
    DiagOptions dopt;
    dopt.board = &diag_board;
    dopt.loop = FastLoop();

    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    tasks_.Spawn([this, co] { car_result = RunCar(ctx_, car_cfg_, co); });
    tasks_.Spawn([this, dopt] { diag_result = RunDiag(ctx_, diag_cfg_, dopt); });
  }

  SidesSetup setup_;
  std::string prefix_;
  config::Config car_cfg_, diag_cfg_;
  Context ctx_;
  CancelFunc cancel_;
  TaskGroup tasks_;
};

std::string DoIPSummary() { return "DoIP, VIN " + std::string(kVIN) + ", логический адрес 0x1010"; }

// The diagnostic software's whole day: identification by UDP through the virtual vehicle, then
// a DoIP session that reads the VIN. Two clients of the same UDP port each get their own
// answers, and the vehicle's announcements reach both of them.
TEST(SidesTest, DoIPThroughTheTunnel) {
  Sides s({.net = 1});
  ASSERT_TRUE(s.sim);
  ASSERT_TRUE(s.WaitDiagVehicle(s.Host(1) + " | " + DoIPSummary()));

  auto a = *UdpTester::Open("127.36.1.10:0");
  auto b = *UdpTester::Open("127.36.1.11:0");
  ASSERT_TRUE(a.Send(test::DoIPIdentRequest(), s.DiagUdp()));
  ASSERT_TRUE(b.Send(test::DoIPEntityStatusRequest(), s.DiagUdp()));
  auto ident = a.Receive();
  ASSERT_TRUE(ident) << ident.error().Message();
  EXPECT_EQ(ParseIdentification(*ident), DoIPSummary());
  auto status = b.Receive();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(test::DoIPType(*status), 0x4002);
  EXPECT_FALSE(a.Receive(200ms));
  EXPECT_FALSE(b.Receive(200ms));

  ASSERT_TRUE(s.sim->Announce());
  for (auto* client : {&a, &b}) {
    auto announcement = client->Receive();
    ASSERT_TRUE(announcement) << announcement.error().Message();
    EXPECT_EQ(ParseIdentification(*announcement), DoIPSummary());
  }

  auto tester = DoIPTester::Connect(s.DiagTcp(), DoIPTester::Protocol::kDoIP);
  ASSERT_TRUE(tester) << tester.error().Message();
  ASSERT_TRUE(tester->Activate());
  auto vin = tester->Ask(0x1010, test::kReadVIN);
  ASSERT_TRUE(vin) << vin.error().Message();
  EXPECT_EQ(*vin, "\x62\xF1\x90" + std::string(kVIN));
  EXPECT_EQ(s.sim->RoutingActivations(), 1);
  tester->Close();

  s.Stop();
  EXPECT_TRUE(s.car_result) << s.car_result.error().Message();
  EXPECT_TRUE(s.diag_result) << s.diag_result.error().Message();
}

// A vehicle given by the user is never searched; the tunnel works the other way round too
// (the diag side listens, the car side dials).
TEST(SidesTest, FixedVehicleIsNeverSearched) {
  LogCapture log;
  Sides s({.net = 2, .diag_listens = true, .fixed_vehicle = true});
  ASSERT_TRUE(s.sim);
  ASSERT_TRUE(s.WaitDiagVehicle(s.Host(1) + " | задан вручную"));
  auto tester = DoIPTester::Connect(s.DiagTcp(), DoIPTester::Protocol::kDoIP);
  ASSERT_TRUE(tester) << tester.error().Message();
  ASSERT_TRUE(tester->Activate());
  auto vin = tester->Ask(0x1010, test::kReadVIN);
  ASSERT_TRUE(vin) << vin.error().Message();
  EXPECT_EQ(*vin, "\x62\xF1\x90" + std::string(kVIN));
  EXPECT_EQ(s.sim->IdentificationRequests(), 0);
  EXPECT_FALSE(log.Has("IP автомобиля будет найден автоматически"));
}

// A vehicle that stops taking TCP connections: the diagnostic software's connection is closed,
// the diag side is told why, the address is forgotten and found again by the next search, and
// the vehicle serves again once it is back.
TEST(SidesTest, VehicleThatStopsAnsweringTcpIsFoundAgain) {
  LogCapture log;
  Sides s({.net = 3});
  ASSERT_TRUE(s.sim);
  ASSERT_TRUE(s.WaitDiagVehicle(s.Host(1) + " | " + DoIPSummary()));
  ASSERT_TRUE(s.sim->SetTcpMode(test::TcpMode::kRefuse));

  auto tester = DoIPTester::Connect(s.DiagTcp(), DoIPTester::Protocol::kDoIP);
  ASSERT_TRUE(tester) << tester.error().Message();
  auto refused = tester->Read();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrEOF)) << refused.error().Message();
  EXPECT_TRUE(log.WaitFor("[сторона автомобиля] не удалось подключиться к " + s.Host(1) + ":" +
                          std::to_string(s.tcp_port) + ": "));
  EXPECT_TRUE(log.WaitFor("[сторона автомобиля] автомобиль не найден"));
  ASSERT_TRUE(log.WaitFor("Найден автомобиль: " + s.Host(1)) &&
              Eventually([&] { return log.Count("Найден автомобиль: " + s.Host(1)) >= 2; }));
  ASSERT_TRUE(s.WaitDiagVehicle(s.Host(1) + " | " + DoIPSummary()));

  ASSERT_TRUE(s.sim->SetTcpMode(test::TcpMode::kServe));
  auto again = DoIPTester::Connect(s.DiagTcp(), DoIPTester::Protocol::kDoIP);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_TRUE(again->Activate());
  auto vin = again->Ask(0x1010, test::kReadVIN);
  ASSERT_TRUE(vin) << vin.error().Message();
  EXPECT_EQ(*vin, "\x62\xF1\x90" + std::string(kVIN));
}

// A BMW vehicle on its own ports: HSFZ identification on 6811, diagnostics on 6801.
TEST(SidesTest, BMWPorts) {
  Sides s({.net = 4, .hsfz_only = true});
  ASSERT_TRUE(s.sim);
  const std::string summary = "BMW HSFZ, VIN " + std::string(kVIN);
  ASSERT_TRUE(s.WaitDiagVehicle(s.Host(1) + " | " + summary));

  auto client = *UdpTester::Open("127.36.4.10:0");
  ASSERT_TRUE(client.Send(test::HSFZIdentRequest(), s.Host(2) + ":6811"));
  auto ident = client.Receive();
  ASSERT_TRUE(ident) << ident.error().Message();
  EXPECT_EQ(ParseIdentification(*ident), summary);

  auto tester = DoIPTester::Connect(s.Host(2) + ":6801", DoIPTester::Protocol::kHSFZ);
  ASSERT_TRUE(tester) << tester.error().Message();
  auto vin = tester->Ask(0x10, test::kReadVIN);
  ASSERT_TRUE(vin) << vin.error().Message();
  EXPECT_EQ(*vin, "\x62\xF1\x90" + std::string(kVIN));
}

}  // namespace
}  // namespace velkaro::vehicle
