// The car side against fake vehicles on loopback addresses (127.34.x.y) and a tunnel whose far
// end the test drives frame by frame.
#include "vehicle/car.h"

#include <gtest/gtest.h>

#include <set>

#include "sides_rig.h"
#include "vehicle/identify.h"
#include "wire.h"

namespace velkaro::vehicle {
namespace {

using namespace std::chrono_literals;
using rig::Eventually;
using rig::kPatience;
using rig::LinkRig;
using rig::LogCapture;
using rig::UdpPeer;

constexpr std::string_view kVIN1 = "VLKSXM12345678901";
constexpr std::string_view kVIN2 = "VLKSXM98765432109";
const std::string kIdentRequest("\x02\xFD\x00\x01\x00\x00\x00\x00", 8);

std::string Summary(std::string_view vin) {
  return "DoIP, VIN " + std::string(vin) + ", логический адрес 0x1010";
}

// A car side with its own board, on the loopback net 127.34.<net>.0: it binds to .100, its
// broadcasts go to the given addresses, and only .100 counts as its own address.
class CarRig {
 public:
  CarRig(int net, std::vector<std::string> broadcast_hosts, std::uint16_t udp_port,
         std::string vehicle = "") {
    prefix_ = "127.34." + std::to_string(net) + ".";
    cfg.Mode = "car";
    cfg.UDPPorts = std::to_string(udp_port);
    cfg.Vehicle = std::move(vehicle);
    options.board = &board;
    options.periodic_wait = 300ms;
    options.stream_wait = 100ms;
    options.discovery_pause = 20ms;
    options.connect_timeout = 2s;
    std::vector<IP> targets;
    for (const auto& h : broadcast_hosts) targets.push_back(*ParseIP(h));
    options.broadcast_targets = [targets](const std::optional<IP>&) { return targets; };
    options.local_addrs = [own = Bind()] { return std::set<std::string>{own}; };
    options.announce_broadcasts = [](const IP&) { return std::vector<IP>{}; };
    options.mux.board = &board;
    options.mux.ping_interval = 1h;
  }
  ~CarRig() {
    link.reset();
    side.reset();
  }

  std::string Host(int last) const { return prefix_ + std::to_string(last); }
  std::string Bind() const { return prefix_ + "100"; }

  // Makes the side and, with `announcements`, its announcement sockets.
  void Start(bool announcements = false) {
    auto made = newCarSide(Context::Background(), cfg, Bind(), options);
    ASSERT_TRUE(made) << made.error().Message();
    side = std::move(*made);
    if (announcements) {
      for (auto port : side->udpPorts()) side->listenAnnouncements(port);
    }
  }
  // Serves a new tunnel connection (the previous one, if any, is broken first).
  void Connect() {
    if (link) link->Break();
    link = std::make_unique<LinkRig>([this](const Context& ctx, tunnel::LinkPtr l) {
      side->serve(ctx, tunnel::NewMux(std::move(l), *side, options.mux));
    });
  }

  std::string BoardVehicle() {
    auto snap = board.Get().first;
    return snap.Vehicle + " | " + snap.VehicleInfo;
  }

  status::ByteCounters counters;
  status::Board board{&counters};
  config::Config cfg;
  CarOptions options;
  CarSidePtr side;
  std::unique_ptr<LinkRig> link;

 private:
  std::string prefix_;
};

std::string Notice(const std::string& vehicle, const std::string& info) {
  return "8 0 " + vehicle + "\n" + info;
}

// Plays a vehicle that answers the car's searches until `found` holds. Every request is
// answered, since an answer that comes after its search window is lost.
bool AnswerSearches(UdpPeer& vehicle, std::string_view vin, const std::function<bool()>& found) {
  auto until = Clock::now() + kPatience;
  while (!found()) {
    if (Clock::now() > until) return false;
    if (auto request = vehicle.ReceiveExactly(kIdentRequest, 100ms)) {
      vehicle.SendTo(wire::Announcement(vin, 0x1010), request->from);
    }
  }
  return true;
}

TEST(CarSideTest, RejectsBadAddresses) {
  struct Case {
    std::string bind, vehicle, udp, want;
  } cases[] = {
      {"abc", "", "13400", "неверный IP интерфейса: abc"},
      {"::1", "", "13400", "неверный IP интерфейса: ::1"},
      {"", "1.2.3", "13400", "неверный IP автомобиля: 1.2.3"},
      {"", "fe80::1", "13400", "неверный IP автомобиля: fe80::1"},
      {"", "", "13400,x", "неверный порт \"x\""},
      {"::ffff:127.34.0.100", "127.34.0.1", "13400", ""},
  };
  for (const auto& tc : cases) {
    config::Config c;
    c.Vehicle = tc.vehicle;
    c.UDPPorts = tc.udp;
    status::ByteCounters counters;
    status::Board board(&counters);
    CarOptions o;
    o.board = &board;
    auto side = newCarSide(Context::Background(), c, tc.bind, o);
    if (tc.want.empty()) {
      EXPECT_TRUE(side) << side.error().Message();
    } else {
      ASSERT_FALSE(side) << tc.bind << " " << tc.vehicle;
      EXPECT_EQ(side.error().Message(), tc.want);
    }
  }
}

// Without a vehicle a new connection hears so, discovery keeps asking the broadcast targets,
// and a datagram from the diag side goes to every broadcast target. The first identification
// answer makes that sender the vehicle, and its answer goes back with the client's id.
TEST(CarSideTest, WithoutVehicleDatagramsAreBroadcastAndTheAnswerFindsTheVehicle) {
  LogCapture log;
  UdpPeer vehicle("127.34.1.1:0");
  const std::uint16_t port = vehicle.Port();
  UdpPeer other("127.34.1.2:" + std::to_string(port));
  CarRig car(1, {"127.34.1.1", "127.34.1.2"}, port);
  car.Start();
  car.Connect();
  EXPECT_EQ(car.link->NextText(), Notice("", ""));
  EXPECT_EQ(car.link->NextText(), "7 0 автомобиль пока не найден — проверьте кабель и зажигание");

  // The periodic search reaches both targets, and its silence is reported once.
  ASSERT_TRUE(vehicle.ReceiveExactly(kIdentRequest));
  ASSERT_TRUE(other.ReceiveExactly(kIdentRequest));
  ASSERT_TRUE(
      log.WaitFor("Автомобиль не отвечает на поиск. Проверьте кабель, зажигание и "
                  "сетевой адаптер (продолжаю искать)"));

  ASSERT_TRUE(car.link->far->Send(tunnel::FrameUDP, 7, rig::PortBytes(port), "hello"));
  auto at_vehicle = vehicle.ReceiveExactly("hello");
  ASSERT_TRUE(at_vehicle);
  ASSERT_TRUE(other.ReceiveExactly("hello"));
  EXPECT_EQ(at_vehicle->from.ip.String(), car.Bind());

  const std::string answer = wire::Announcement(kVIN1, 0x1010);
  vehicle.SendTo(answer, at_vehicle->from);
  EXPECT_EQ(car.link->NextText(), Notice("127.34.1.1", Summary(kVIN1)));
  EXPECT_EQ(car.link->NextText(), "4 7 " + rig::PortBytes(port) + answer);
  EXPECT_EQ(car.BoardVehicle(), "127.34.1.1 | " + Summary(kVIN1));
  EXPECT_TRUE(log.Has("Найден автомобиль: 127.34.1.1 (" + Summary(kVIN1) + ")"));
  EXPECT_FALSE(car.side->needsDiscovery());

  // Known now: the next datagram goes to the vehicle only.
  ASSERT_TRUE(car.link->far->Send(tunnel::FrameUDP, 7, rig::PortBytes(port), "again"));
  EXPECT_TRUE(vehicle.ReceiveExactly("again"));
  EXPECT_FALSE(other.ReceiveExactly("again", 200ms));
  EXPECT_EQ(log.Count("Автомобиль не отвечает на поиск"), 1);
}

// Two clients of the same port get a socket each; answers come back with each one's id and
// with the port of the request, whichever port the answer came from. A new tunnel connection
// starts with fresh sockets. A fixed vehicle is never asked who it is.
TEST(CarSideTest, EachClientHasItsOwnSocketForOneConnection) {
  LogCapture log;
  UdpPeer vehicle("127.34.2.1:0");
  UdpPeer vehicle_other_port("127.34.2.1:0");
  const std::uint16_t port = vehicle.Port();
  CarRig car(2, {"127.34.2.1"}, port, "127.34.2.1");
  car.Start();
  EXPECT_TRUE(log.Has("IP автомобиля задан вручную: 127.34.2.1"));
  EXPECT_EQ(car.BoardVehicle(), "127.34.2.1 | задан вручную");
  car.Connect();
  EXPECT_EQ(car.link->NextText(), Notice("127.34.2.1", "задан вручную"));

  ASSERT_TRUE(car.link->far->Send(tunnel::FrameUDP, 1, rig::PortBytes(port), "from-1"));
  ASSERT_TRUE(car.link->far->Send(tunnel::FrameUDP, 2, rig::PortBytes(port), "from-2"));
  auto a = vehicle.Receive();
  auto b = vehicle.Receive();
  ASSERT_TRUE(a && b);
  if (a->data != "from-1") std::swap(a, b);
  ASSERT_EQ(a->data, "from-1");
  ASSERT_EQ(b->data, "from-2");
  EXPECT_NE(a->from.port, b->from.port);

  vehicle.SendTo("to-2", b->from);
  EXPECT_EQ(car.link->NextText(), "4 2 " + rig::PortBytes(port) + "to-2");
  vehicle_other_port.SendTo("to-1", a->from);
  EXPECT_EQ(car.link->NextText(), "4 1 " + rig::PortBytes(port) + "to-1");

  car.Connect();
  EXPECT_EQ(car.link->NextText(), Notice("127.34.2.1", "задан вручную"));
  ASSERT_TRUE(car.link->far->Send(tunnel::FrameUDP, 1, rig::PortBytes(port), "later"));
  auto c = vehicle.Receive();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->data, "later");
  EXPECT_NE(c->from.port, a->from.port);
  // The old socket is closed: what is sent to it reaches nobody.
  vehicle.SendTo("stale", a->from);
  vehicle.SendTo("fresh", c->from);
  EXPECT_EQ(car.link->NextText(), "4 1 " + rig::PortBytes(port) + "fresh");

  EXPECT_FALSE(vehicle.Receive(300ms)) << "a fixed vehicle got an identification request";
  EXPECT_EQ(car.BoardVehicle(), "127.34.2.1 | задан вручную");
}

// Announcements update the vehicle (unless it is fixed) and always reach the diag side with
// client id 0. Repeating one changes nothing; our own datagrams and other traffic are ignored.
TEST(CarSideTest, AnnouncementsUpdateTheVehicleAndAreForwarded) {
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed" : "discovered");
    LogCapture log;
    const int net = fixed ? 4 : 3;
    const std::string p = "127.34." + std::to_string(net) + ".";
    UdpPeer first(p + "1:0");
    const std::uint16_t port = first.Port();
    UdpPeer second(p + "2:0");
    UdpPeer self(p + "100:0");
    CarRig car(net, {}, port, fixed ? p + "9" : "");
    car.Start(/*announcements=*/true);
    car.Connect();
    car.link->Next();              // the first notice
    if (!fixed) car.link->Next();  // and the "not found yet" text
    const std::string to = car.Bind() + ":" + std::to_string(port);
    const std::string a1 = wire::Announcement(kVIN1, 0x1010);
    const std::string a2 = wire::Announcement(kVIN2, 0x1010);

    self.SendTo(a1, to);  // our own broadcast, heard back
    second.SendTo("not an identification", to);
    first.SendTo(a1, to);
    if (!fixed) {
      EXPECT_EQ(car.link->NextText(), Notice(p + "1", Summary(kVIN1)));
    }
    EXPECT_EQ(car.link->NextText(), "4 0 " + rig::PortBytes(port) + a1);
    first.SendTo(a1, to);
    EXPECT_EQ(car.link->NextText(), "4 0 " + rig::PortBytes(port) + a1);
    second.SendTo(a2, to);
    if (!fixed) {
      EXPECT_EQ(car.link->NextText(), Notice(p + "2", Summary(kVIN2)));
    }
    EXPECT_EQ(car.link->NextText(), "4 0 " + rig::PortBytes(port) + a2);

    EXPECT_EQ(log.Count("Найден автомобиль: "), fixed ? 0 : 2);
    EXPECT_EQ(car.BoardVehicle(), fixed ? p + "9 | задан вручную" : p + "2 | " + Summary(kVIN2));
  }
}

// A stream is connected to the vehicle on its port from the bind address, and carries bytes
// both ways; an id in use is refused at once.
TEST(CarSideTest, StreamsConnectToTheVehicleFromTheBindAddress) {
  auto vehicle = *net::Listen("127.34.5.1:0");
  const std::uint16_t port = vehicle->Port();
  CarRig car(5, {}, 13400, "127.34.5.1");
  car.Start();
  car.Connect();
  car.link->Next();
  ASSERT_TRUE(car.link->far->Send(tunnel::FrameOpen, 1, rig::PortBytes(port)));
  auto conn = vehicle->Accept();
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_EQ((*conn)->RemoteSocketAddr().ip.String(), car.Bind());

  ASSERT_TRUE(car.link->far->Send(tunnel::FrameOpen, 1, rig::PortBytes(port)));
  EXPECT_EQ(car.link->NextText(), "3 1 ");  // the duplicate
  ASSERT_TRUE(car.link->far->Send(tunnel::FrameData, 1, "request"));
  char buf[7];
  ASSERT_TRUE(net::ReadFull(**conn, buf));
  EXPECT_EQ(std::string(buf, 7), "request");
  ASSERT_TRUE((*conn)->Write("answer"));
  EXPECT_EQ(car.link->NextText(), "2 1 answer");
  (*conn)->Close();
  EXPECT_EQ(car.link->NextText(), "3 1 ");
}

// A vehicle that refuses the connection: the diag side is told why and the stream is closed.
// A discovered vehicle is forgotten (so the next stream searches again), a fixed one stays.
TEST(CarSideTest, UnreachableVehicleIsForgottenUnlessFixed) {
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed" : "discovered");
    LogCapture log;
    const int net = fixed ? 7 : 6;
    const std::string p = "127.34." + std::to_string(net) + ".";
    UdpPeer vehicle(p + "1:0");
    const std::uint16_t udp_port = vehicle.Port();
    const std::uint16_t closed_port = rig::FreeTcpPort(p + "1");
    CarRig car(net, {p + "1"}, udp_port, fixed ? p + "1" : "");
    car.Start();
    if (!fixed) {
      // Identified by its answer to the periodic search.
      ASSERT_TRUE(
          AnswerSearches(vehicle, kVIN1, [&] { return car.side->vehicleIP().has_value(); }));
    }
    car.Connect();
    car.link->Next();
    ASSERT_TRUE(car.link->far->Send(tunnel::FrameOpen, 3, rig::PortBytes(closed_port)));
    const std::string target = p + "1:" + std::to_string(closed_port);
    auto info = car.link->Next();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, tunnel::FrameInfo);
    EXPECT_EQ(info->payload.rfind("не удалось подключиться к " + target + ": ", 0), 0u)
        << info->payload;
    EXPECT_NE(info->payload.find("connection refused"), std::string::npos) << info->payload;
    if (!fixed) {
      EXPECT_EQ(car.link->NextText(), Notice("", ""));
    }
    EXPECT_EQ(car.link->NextText(), "3 3 ");
    EXPECT_TRUE(log.Has("Поток 3: не удалось подключиться к автомобилю " + target + ": "));
    if (fixed) {
      EXPECT_EQ(car.side->vehicleIP(), ParseIP(p + "1"));
      EXPECT_EQ(car.BoardVehicle(), p + "1 | задан вручную");
    } else {
      // Forgotten, and found again by the next search.
      EXPECT_EQ(car.BoardVehicle(), " | ");
      ASSERT_TRUE(
          AnswerSearches(vehicle, kVIN1, [&] { return car.side->vehicleIP().has_value(); }));
      EXPECT_EQ(car.link->NextText(), Notice(p + "1", Summary(kVIN1)));
    }
  }
}

// With no vehicle anywhere, a stream waits for one search and is then refused.
TEST(CarSideTest, StreamWithoutVehicleIsRefused) {
  LogCapture log;
  UdpPeer silent("127.34.8.1:0");
  CarRig car(8, {"127.34.8.1"}, silent.Port());
  car.Start();
  car.Connect();
  car.link->Next();
  car.link->Next();
  ASSERT_TRUE(car.link->far->Send(tunnel::FrameOpen, 1, rig::PortBytes(13400)));
  EXPECT_EQ(car.link->NextText(), "7 0 автомобиль не найден — соединение отклонено");
  EXPECT_EQ(car.link->NextText(), "3 1 ");
  EXPECT_TRUE(log.Has("Поток 1: автомобиль не найден, соединение отклонено"));
}

// The diag side's texts are logged; vehicle notices and frames are not the car side's business.
TEST(CarSideTest, LogsTheDiagSidesTexts) {
  LogCapture log;
  CarRig car(9, {}, 13400, "127.34.9.1");
  car.Start();
  car.Connect();
  car.link->Next();
  ASSERT_TRUE(car.link->far->Send(tunnel::FrameVehicle, 0, "1.2.3.4\nDoIP"));
  ASSERT_TRUE(car.link->far->Send(tunnel::FrameEth, 0, "frame"));
  ASSERT_TRUE(car.link->far->Send(tunnel::FrameInfo, 0, "привет"));
  EXPECT_TRUE(log.WaitFor("[сторона диагностики] привет"));
  EXPECT_EQ(car.BoardVehicle(), "127.34.9.1 | задан вручную");
}

}  // namespace
}  // namespace velkaro::vehicle
