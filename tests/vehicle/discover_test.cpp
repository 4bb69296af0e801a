// Discovery against vehicles on loopback addresses (127.31.0.x). Nothing is broadcast: the
// broadcast targets are replaced, so the tests never send to a real network.
#include "vehicle/discover.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/sync.h"
#include "net/udp.h"
#include "support/vehicle_sim.h"
#include "vehicle/identify.h"
#include "wire.h"

namespace velkaro::vehicle {
namespace {

using namespace std::chrono_literals;
using test::VehicleSim;
using test::VehicleSimOptions;

// Dereferences ParseIP's result unchecked, so it is meant only for literal IPv4 texts that the
// tests know will parse.
IP V4(std::string_view text) { return *ParseIP(text); }

// The summary that discovery builds from the simulated vehicle's identification answer, which is
// also what wire::Announcement with this VIN and logical address 0x1010 produces.
const std::string kSummary = "DoIP, VIN VLKSXM12345678901, логический адрес 0x1010";

// With an empty target list, the only addresses asked are the `extra` ones each test passes to
// discoverVehicle.
DiscoverOptions NoBroadcast() {
  DiscoverOptions o;
  o.broadcast_targets = [](const std::optional<IP>&) { return std::vector<IP>{}; };
  return o;
}

// A failed start is reported as a test failure with its message, and null comes back, so each
// caller follows with ASSERT_TRUE(sim).
std::unique_ptr<VehicleSim> StartSim(VehicleSimOptions o) {
  auto sim = VehicleSim::Start(std::move(o));
  EXPECT_TRUE(sim) << sim.error().Message();
  return sim ? std::move(*sim) : nullptr;
}

// A UDP peer on a loopback address that answers the first request it gets with `answers`,
// optionally only after `before` fired, and fires `after` once they are sent.
class Responder {
 public:
  // If the socket cannot be opened, the test fails and the object keeps no socket, so Port()
  // returns 0. The 10 s read deadline bounds how long the task waits for a request that never
  // comes.
  Responder(std::string ip, std::vector<std::string> answers, Event* before = nullptr,
            Event* after = nullptr) {
    auto sock = net::UdpSocket::Listen(ip + ":0");
    EXPECT_TRUE(sock) << sock.error().Message();
    if (!sock) return;
    sock_ = *sock;
    sock_->SetReadDeadline(Clock::now() + 10s);
    // Only the first datagram is read, and later requests go unanswered. The answers are sent back
    // to that request's sender. If `before` does not fire within 10 s, nothing is sent and `after`
    // never fires.
    tasks_.Spawn([this, answers = std::move(answers), before, after] {
      char buf[512];
      auto got = sock_->ReadFrom(buf);
      if (!got) return;
      request_.assign(buf, got->size);
      if (before != nullptr && !before->WaitFor(10s)) return;
      for (const auto& a : answers) (void)sock_->WriteTo(a, got->from);
      if (after != nullptr) after->Fire();
    });
  }
  // The socket is closed before the task is awaited, then Wait() joins the task before the members
  // it uses are destroyed.
  ~Responder() {
    if (sock_) sock_->Close();
    tasks_.Wait();
  }
  std::uint16_t Port() const { return sock_ ? sock_->LocalAddr().port : 0; }
  // The request received; read after the discovery returned.
  std::string Request() {
    // Waiting for the task ensures request_ has been written before it is read. Called too early,
    // this blocks until the answers are sent or a deadline passes.
    tasks_.Wait();
    return request_;
  }

 private:
  net::UdpSocketPtr sock_;
  std::string request_;
  TaskGroup tasks_;
};

// The bind address given to discoverVehicle is the one handed to broadcast_targets. Doip_port 0
// lets the simulator pick a free port, and exactly one identification request must reach it.
TEST(DiscoverVehicle, FindsTheSimulatedVehicle) {
  VehicleSimOptions o;
  o.address = "127.31.0.2";
  o.doip_port = 0;
  auto sim = StartSim(o);
  ASSERT_TRUE(sim);

  DiscoverOptions opts = NoBroadcast();
  std::optional<IP> asked_for;
  opts.broadcast_targets = [&](const std::optional<IP>& bind) {
    asked_for = bind;
    return std::vector<IP>{};
  };
  const std::uint16_t ports[] = {sim->DoIPUdpPort()};
  const IP extra[] = {V4("127.31.0.2")};
  auto got = discoverVehicle(V4("127.0.0.1"), ports, extra, 5s, opts);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->vehicle);
  EXPECT_EQ(got->vehicle->String(), "127.31.0.2");
  EXPECT_EQ(got->summary, kSummary);
  EXPECT_EQ(asked_for, V4("127.0.0.1"));
  EXPECT_EQ(sim->IdentificationRequests(), 1);
}

// Discovery picks the HSFZ request form from the port number alone, which is why the simulator
// must listen on kHSFZUDPPort itself.
TEST(DiscoverVehicle, HSFZOnItsPort) {
  VehicleSimOptions o;
  o.address = "127.31.0.3";
  o.doip = false;
  o.hsfz = true;
  o.hsfz_udp_port = kHSFZUDPPort;  // the port picks the request form
  o.hsfz_tcp_port = 0;
  auto sim = StartSim(o);
  ASSERT_TRUE(sim);
  const std::uint16_t ports[] = {kHSFZUDPPort};
  const IP extra[] = {V4("127.31.0.3")};
  auto got = discoverVehicle(std::nullopt, ports, extra, 5s, NoBroadcast());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->vehicle);
  EXPECT_EQ(got->vehicle->String(), "127.31.0.3");
  EXPECT_EQ(got->summary, "BMW HSFZ, VIN VLKSXM12345678901");
}

// Order through the Event: `plain` sends its answer without a VIN first, and only then does `full`
// send an unparseable datagram, another answer without a VIN and an announcement with a VIN. The
// VIN answer wins although it came last. The expected request IdentificationRequest(13400) shows
// that the DoIP form does not depend on the responder's port.
TEST(DiscoverVehicle, AnswerWithVINBeatsAnEarlierOneWithout) {
  Event first_answered;
  Responder plain("127.31.0.4", {wire::DoIP(0x0004, "")}, nullptr, &first_answered);
  Responder full(
      "127.31.0.5",
      {"garbage", wire::DoIP(0x0001, ""), wire::Announcement("VLKSXM12345678901", 0x1010)},
      &first_answered);
  const std::uint16_t ports[] = {plain.Port(), full.Port()};
  const IP extra[] = {V4("127.31.0.4"), V4("127.31.0.5")};
  auto got = discoverVehicle(std::nullopt, ports, extra, 5s, NoBroadcast());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->vehicle);
  EXPECT_EQ(got->vehicle->String(), "127.31.0.5");
  EXPECT_EQ(got->summary, kSummary);
  EXPECT_EQ(plain.Request(), IdentificationRequest(13400));
}

// Neither answer carries a VIN, so the earliest usable one wins. The "noise" before it is skipped,
// and the HSFZ answer, which arrives after it, is not taken.
TEST(DiscoverVehicle, FirstAnswerWithoutVINWhenNoneHasOne) {
  Event first_answered;
  Responder first("127.31.0.6", {"noise", wire::DoIP(0x0004, "")}, nullptr, &first_answered);
  Responder second("127.31.0.7", {wire::HSFZ(0x0011, "DIAGADR10")}, &first_answered);
  const std::uint16_t ports[] = {first.Port(), second.Port()};
  const IP extra[] = {V4("127.31.0.6"), V4("127.31.0.7")};
  auto got = discoverVehicle(std::nullopt, ports, extra, 300ms, NoBroadcast());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->vehicle);
  EXPECT_EQ(got->vehicle->String(), "127.31.0.6");
  EXPECT_EQ(got->summary, "DoIP");
}

// The simulator's own address is listed as local, so its answer is dropped. The result is success
// with no vehicle and an empty summary.
TEST(DiscoverVehicle, AnswersFromOwnAddressesAreNotVehicles) {
  VehicleSimOptions o;
  o.address = "127.31.0.8";
  o.doip_port = 0;
  auto sim = StartSim(o);
  ASSERT_TRUE(sim);
  DiscoverOptions opts = NoBroadcast();
  opts.local_addrs = [] { return std::set<std::string>{"127.0.0.1", "127.31.0.8"}; };
  const std::uint16_t ports[] = {sim->DoIPUdpPort()};
  const IP extra[] = {V4("127.31.0.8")};
  auto got = discoverVehicle(std::nullopt, ports, extra, 300ms, opts);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->vehicle);
  EXPECT_EQ(got->summary, "");
  EXPECT_EQ(sim->IdentificationRequests(), 1);  // it did answer
}

// No answer within the 100 ms window is a successful result with no vehicle, not an error.
TEST(DiscoverVehicle, NobodyAnswersIsNotAnError) {
  Responder silent("127.31.0.9", {});
  const std::uint16_t ports[] = {silent.Port()};
  const IP extra[] = {V4("127.31.0.9")};
  auto got = discoverVehicle(std::nullopt, ports, extra, 100ms, NoBroadcast());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->vehicle);
  EXPECT_EQ(got->summary, "");
}

TEST(DiscoverVehicle, OnlyTheSocketErrorIsReported) {
  const std::uint16_t ports[] = {13400};
  // 192.0.2.1 (documentation range) is not an address of this computer: bind fails before
  // anything is sent.
  auto got = discoverVehicle(V4("192.0.2.1"), ports, {}, 100ms, NoBroadcast());
  // Unlike silence, a failure to open the socket fails the whole call with a non-empty message.
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Message().empty());
}

TEST(DiscoverVehicle, CancelledSearchTakesNoAnswer) {
  VehicleSimOptions o;
  o.address = "127.31.0.10";
  o.doip_port = 0;
  auto sim = StartSim(o);
  ASSERT_TRUE(sim);
  // The context is cancelled before the call, so even a simulator that is reachable within the 5 s
  // window yields success without a vehicle.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  DiscoverOptions opts = NoBroadcast();
  opts.ctx = ctx;
  const std::uint16_t ports[] = {sim->DoIPUdpPort()};
  const IP extra[] = {V4("127.31.0.10")};
  auto got = discoverVehicle(std::nullopt, ports, extra, 5s, opts);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->vehicle);
}

}  // namespace
}  // namespace velkaro::vehicle
