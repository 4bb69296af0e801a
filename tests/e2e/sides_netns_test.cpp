// The car and diag programs end to end, in network namespaces made for the test:
//
//   vehicle ns  v0 169.254.19.1/16  ──veth──  c0 169.254.10.20/16  car ns
//   car ns      c1 10.213.0.2/30    ──veth──  d1 10.213.0.1/30     diag ns
//
// The vehicle simulator runs in the vehicle namespace and answers broadcasts there, `velkaro
// car` listens for the tunnel in the car-laptop namespace, `velkaro diag` dials it from the
// diag namespace and opens the virtual vehicle on that namespace's 127.0.0.1, where the test
// plays the diagnostic software. Broadcasts, link-local addresses and -bind are real; nothing
// outside these namespaces is contacted. Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "netns_util.h"
#include "support/doip_client.h"
#include "vehicle/identify.h"

namespace velkaro::e2e {
namespace {

using namespace std::chrono_literals;
using test::DoIPTester;
using test::UdpTester;

constexpr std::string_view kPrefix = "vlk";
const std::string kLogDirPrefix = "/tmp/velkaro-e2e-";
constexpr std::string_view kVIN = "VLKSXM12345678901";
const std::string kVehicleIP = "169.254.19.1";
const std::string kCarIP = "169.254.10.20";
const std::string kTunnel = "10.213.0.2:13500";
const std::string kRelay = "10.213.0.2:13600";
const std::vector<std::string> kSecrets = {"-token", "e2e-token-0123456789", "-session", "s-e2e"};

std::string DoIPSummary() { return "DoIP, VIN " + std::string(kVIN) + ", логический адрес 0x1010"; }

struct World {
  std::unique_ptr<Netns> vehicle, car, diag;
  std::string dir;  // logs of the children
};

World* world = nullptr;
std::string world_error;

Result<void> BuildWorld(World& w) {
  const std::string base = std::string(kPrefix) + std::to_string(::getpid());
  for (auto [slot, suffix] : {std::pair{&w.vehicle, "-v"}, {&w.car, "-c"}, {&w.diag, "-d"}}) {
    auto ns = Netns::Create(base + suffix);
    if (!ns) return Fail(ns.error());
    *slot = std::move(*ns);
  }
  // The veth pairs are made inside the namespaces, so nothing appears outside them.
  if (auto ok = w.vehicle->Ip(
          {"link", "add", "v0", "type", "veth", "peer", "name", "c0", "netns", w.car->Name()});
      !ok) {
    return ok;
  }
  if (auto ok = w.car->Ip(
          {"link", "add", "c1", "type", "veth", "peer", "name", "d1", "netns", w.diag->Name()});
      !ok) {
    return ok;
  }
  const struct {
    const Netns* ns;
    const char* dev;
    const char* addr;
  } links[] = {{w.vehicle.get(), "v0", "169.254.19.1/16"},
               {w.car.get(), "c0", "169.254.10.20/16"},
               {w.car.get(), "c1", "10.213.0.2/30"},
               {w.diag.get(), "d1", "10.213.0.1/30"}};
  for (const auto& l : links) {
    if (auto ok = l.ns->Ip({"addr", "add", l.addr, "dev", l.dev}); !ok) return ok;
    if (auto ok = l.ns->Ip({"link", "set", l.dev, "up"}); !ok) return ok;
  }
  // Like a gateway's, the simulator's announcements go to 255.255.255.255, which needs a route.
  if (auto ok = w.vehicle->Ip({"route", "add", "default", "dev", "v0"}); !ok) return ok;
  w.dir = kLogDirPrefix + std::to_string(::getpid());
  std::filesystem::create_directories(w.dir);
  return {};
}

class SidesNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_error = NetnsUnavailable();
    if (!world_error.empty()) return;
    RemoveStale(kPrefix, kLogDirPrefix);
    world = new World;
    if (auto ok = BuildWorld(*world); !ok) world_error = "setup failed: " + ok.error().Message();
  }
  static void TearDownTestSuite() {
    if (world != nullptr) {
      std::error_code ec;
      std::filesystem::remove_all(world->dir, ec);
    }
    delete world;  // deletes the namespaces, and with them the veth pairs
    world = nullptr;
  }

  void SetUp() override {
    if (world == nullptr) GTEST_SKIP() << world_error;
    ASSERT_TRUE(world_error.empty()) << world_error;
  }

  void TearDown() override {
    for (auto [child, name] :
         {std::pair{&diag_, "diag"}, {&car_, "car"}, {&relay_, "relay"}, {&sim_, "vehicle"}}) {
      if (*child == nullptr) continue;
      // An interrupt ends every program normally; anything else (a sanitizer's report among
      // them) is a fault.
      const std::string status = (*child)->Stop();
      EXPECT_EQ(status, "exit 0") << name;
      if (HasFailure()) std::cerr << "--- " << name << ": " << status << "\n" << (*child)->Log();
      child->reset();
    }
  }

  std::unique_ptr<Child> Start(const Netns& ns, const std::string& name,
                               std::vector<std::string> args, bool pipe_stdio = false) {
    auto child = Child::StartIn(ns, args, world->dir + "/" + name + ".log", pipe_stdio);
    EXPECT_TRUE(child) << child.error().Message();
    return child ? std::move(*child) : nullptr;
  }

  // The simulator with DoIP and HSFZ, ready to answer.
  void StartVehicle() {
    sim_ = Start(*world->vehicle, "vehicle", {VELKARO_VEHICLE_SIM, "-addr", kVehicleIP, "-hsfz"},
                 /*pipe_stdio=*/true);
    ASSERT_TRUE(sim_);
    auto ready = sim_->ReadLine(20s);
    ASSERT_TRUE(ready) << ready.error().Message() << "\n" << sim_->Log();
    ASSERT_EQ(ready->rfind("ready ", 0), 0u) << *ready;
  }

  void StartCar(std::vector<std::string> flags) {
    std::vector<std::string> args{VELKARO_BINARY, "car", "-listen", kTunnel};
    args.insert(args.end(), kSecrets.begin(), kSecrets.end());
    args.insert(args.end(), flags.begin(), flags.end());
    car_ = Start(*world->car, "car", args);
    ASSERT_TRUE(car_);
    ASSERT_TRUE(car_->WaitLog("Ожидание прямого подключения второй стороны на " + kTunnel))
        << car_->Log();
  }

  void StartDiag(std::vector<std::string> flags) {
    std::vector<std::string> args{VELKARO_BINARY, "diag", "-server", kTunnel};
    args.insert(args.end(), kSecrets.begin(), kSecrets.end());
    args.insert(args.end(), flags.begin(), flags.end());
    diag_ = Start(*world->diag, "diag", args);
    ASSERT_TRUE(diag_);
    ASSERT_TRUE(diag_->WaitLog("=== Туннель установлен ===")) << diag_->Log();
  }

  Result<UdpTester> Client() {
    return world->diag->Run([] { return UdpTester::Open("127.0.0.1:0"); });
  }
  Result<DoIPTester> Tester(std::uint16_t port, DoIPTester::Protocol protocol) {
    return world->diag->Run(
        [&] { return DoIPTester::Connect("127.0.0.1:" + std::to_string(port), protocol); });
  }

  // A DoIP session on the virtual vehicle that reads the VIN.
  void ReadVINOverDoIP() {
    auto tester = Tester(13400, DoIPTester::Protocol::kDoIP);
    ASSERT_TRUE(tester) << tester.error().Message();
    ASSERT_TRUE(tester->Activate());
    auto vin = tester->Ask(0x1010, test::kReadVIN);
    ASSERT_TRUE(vin) << vin.error().Message();
    EXPECT_EQ(*vin, "\x62\xF1\x90" + std::string(kVIN));
  }

  // A relay in the car-laptop namespace, on the address the diag namespace reaches.
  void StartRelay(const std::string& log_name) {
    relay_ = Start(*world->car, log_name,
                   {VELKARO_BINARY, "relay", "-listen", kRelay, kSecrets[0], kSecrets[1],
                    "-state-dir", world->dir + "/relay-state"});
    ASSERT_TRUE(relay_);
    ASSERT_TRUE(relay_->WaitLog("Relay-сервер слушает " + kRelay)) << relay_->Log();
  }

  std::unique_ptr<Child> sim_, car_, diag_, relay_;
};

// The car side bound to its link-local address finds the vehicle by broadcast and never takes
// its own broadcasts for one; the diagnostic software identifies the vehicle over UDP, reads
// its VIN over DoIP, and hears its announcements, two clients on one port each with their own
// answers.
TEST_F(SidesNetns, DiscoveryIdentificationSessionAndAnnouncements) {
  StartVehicle();
  ASSERT_TRUE(sim_->Command("udp off"));
  StartCar({"-bind", kCarIP, "-v"});
  ASSERT_TRUE(car_->WaitLog("Автомобиль не отвечает на поиск")) << car_->Log();
  StartDiag({});
  ASSERT_TRUE(diag_->WaitLog("[сторона автомобиля] автомобиль не найден"));

  // While no vehicle is known the car side broadcasts what the clients send. An announcement
  // sent that way comes back to the car side itself and must not become the vehicle.
  auto a = Client();
  auto b = Client();
  ASSERT_TRUE(a && b);
  const std::string fake = test::DoIPMessage(
      0x0004, "VLKECH00000000001" + std::string("\x20\x20", 2) + std::string(14, '\0'));
  ASSERT_TRUE(a->Send(fake, "127.0.0.1:13400"));
  ASSERT_TRUE(b->Send(test::DoIPEntityStatusRequest(), "127.0.0.1:13400"));
  ASSERT_TRUE(car_->WaitLog("UDP[2] <- туннель, порт 13400: ")) << car_->Log();

  ASSERT_TRUE(sim_->Command("udp on"));
  ASSERT_TRUE(sim_->Command("announce"));
  ASSERT_TRUE(car_->WaitLog("Найден автомобиль: " + kVehicleIP + " (" + DoIPSummary() + ")"));
  ASSERT_TRUE(
      diag_->WaitLog("[сторона автомобиля] автомобиль " + kVehicleIP + " (" + DoIPSummary() + ")"));
  for (auto* client : {&*a, &*b}) {
    auto announcement = client->Receive();
    ASSERT_TRUE(announcement) << announcement.error().Message();
    EXPECT_EQ(vehicle::ParseIdentification(*announcement), DoIPSummary());
  }
  EXPECT_FALSE(car_->LogHas("Найден автомобиль: " + kCarIP)) << car_->Log();
  EXPECT_EQ(car_->LogCount("Найден автомобиль: "), 1) << car_->Log();

  ASSERT_TRUE(a->Send(test::DoIPIdentRequest(), "127.0.0.1:13400"));
  ASSERT_TRUE(b->Send(test::DoIPEntityStatusRequest(), "127.0.0.1:13400"));
  auto ident = a->Receive();
  ASSERT_TRUE(ident) << ident.error().Message();
  EXPECT_EQ(vehicle::ParseIdentification(*ident), DoIPSummary());
  auto status = b->Receive();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(test::DoIPType(*status), 0x4002);
  EXPECT_FALSE(a->Receive(300ms));
  EXPECT_FALSE(b->Receive(300ms));

  ReadVINOverDoIP();
}

// A vehicle address given with -vehicle is used as it is and never replaced.
TEST_F(SidesNetns, FixedVehicle) {
  StartVehicle();
  StartCar({"-vehicle", kVehicleIP});
  StartDiag({});
  ASSERT_TRUE(diag_->WaitLog("[сторона автомобиля] автомобиль " + kVehicleIP + " (задан вручную)"));
  auto client = Client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send(test::DoIPIdentRequest(), "127.0.0.1:13400"));
  ASSERT_TRUE(client->Receive());
  ASSERT_TRUE(sim_->Command("announce"));
  auto announcement = client->Receive();
  ASSERT_TRUE(announcement) << announcement.error().Message();
  ReadVINOverDoIP();
  EXPECT_TRUE(car_->LogHas("IP автомобиля задан вручную: " + kVehicleIP));
  EXPECT_FALSE(car_->LogHas("IP автомобиля будет найден автоматически"));
  EXPECT_FALSE(car_->LogHas("Найден автомобиль"));
}

// A vehicle that stops taking TCP connections: the diagnostic software's connection is closed,
// the diag side is told why, the address is forgotten, and the vehicle is found again and
// serves once it is back.
TEST_F(SidesNetns, VehicleThatStopsAnsweringTcp) {
  StartVehicle();
  StartCar({"-bind", kCarIP});
  StartDiag({});
  ASSERT_TRUE(car_->WaitLog("Найден автомобиль: " + kVehicleIP));
  ReadVINOverDoIP();

  ASSERT_TRUE(sim_->Command("tcp refuse"));
  auto tester = Tester(13400, DoIPTester::Protocol::kDoIP);
  ASSERT_TRUE(tester) << tester.error().Message();
  auto closed = tester->Read();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrEOF)) << closed.error().Message();
  EXPECT_TRUE(
      diag_->WaitLog("[сторона автомобиля] не удалось подключиться к " + kVehicleIP + ":13400: "));
  EXPECT_TRUE(car_->LogHas("не удалось подключиться к автомобилю " + kVehicleIP + ":13400: "));
  EXPECT_TRUE(diag_->WaitLog("[сторона автомобиля] автомобиль не найден"));
  ASSERT_TRUE(car_->WaitLog("Найден автомобиль: " + kVehicleIP, 30s, 2)) << car_->Log();

  ASSERT_TRUE(sim_->Command("tcp serve"));
  ReadVINOverDoIP();
}

// BMW mode: HSFZ identification on 6811 and diagnostics on 6801 beside DoIP on 13400.
TEST_F(SidesNetns, BMWMode) {
  StartVehicle();
  StartCar({"-bind", kCarIP, "-bmw"});
  StartDiag({"-bmw"});
  ASSERT_TRUE(
      diag_->WaitLog("Виртуальный автомобиль: адрес 127.0.0.1, TCP [13400 6801], UDP "
                     "[13400 6811]"));
  ASSERT_TRUE(car_->WaitLog("Найден автомобиль: " + kVehicleIP));

  auto client = Client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send(test::HSFZIdentRequest(), "127.0.0.1:6811"));
  auto ident = client->Receive();
  ASSERT_TRUE(ident) << ident.error().Message();
  EXPECT_EQ(vehicle::ParseIdentification(*ident), "BMW HSFZ, VIN " + std::string(kVIN));

  auto hsfz = Tester(6801, DoIPTester::Protocol::kHSFZ);
  ASSERT_TRUE(hsfz) << hsfz.error().Message();
  auto vin = hsfz->Ask(0x10, test::kReadVIN);
  ASSERT_TRUE(vin) << vin.error().Message();
  EXPECT_EQ(*vin, "\x62\xF1\x90" + std::string(kVIN));
  ReadVINOverDoIP();
}

// Both sides meet through a relay. When the relay is stopped and started again, both sides
// reconnect by themselves and the diagnostic software works again.
TEST_F(SidesNetns, ThroughARelayThatRestarts) {
  StartVehicle();
  StartRelay("relay");
  std::vector<std::string> car_args{VELKARO_BINARY, "car", "-server", kRelay, "-bind", kCarIP};
  car_args.insert(car_args.end(), kSecrets.begin(), kSecrets.end());
  car_ = Start(*world->car, "car", car_args);
  ASSERT_TRUE(car_);
  std::vector<std::string> diag_args{VELKARO_BINARY, "diag", "-server", kRelay};
  diag_args.insert(diag_args.end(), kSecrets.begin(), kSecrets.end());
  diag_ = Start(*world->diag, "diag", diag_args);
  ASSERT_TRUE(diag_);
  ASSERT_TRUE(diag_->WaitLog("=== Туннель установлен ===")) << diag_->Log();
  ASSERT_TRUE(car_->WaitLog("Найден автомобиль: " + kVehicleIP)) << car_->Log();
  ASSERT_TRUE(relay_->WaitLog("стороны соединены")) << relay_->Log();
  ReadVINOverDoIP();

  EXPECT_EQ(relay_->Stop(), "exit 0");
  relay_.reset();
  ASSERT_TRUE(diag_->WaitLog("Не удалось установить туннель")) << diag_->Log();
  StartRelay("relay-again");
  ASSERT_TRUE(diag_->WaitLog("=== Туннель установлен ===", 30s, 2)) << diag_->Log();
  ASSERT_TRUE(car_->WaitLog("=== Туннель установлен ===", 30s, 2)) << car_->Log();
  ReadVINOverDoIP();
}

}  // namespace
}  // namespace velkaro::e2e
