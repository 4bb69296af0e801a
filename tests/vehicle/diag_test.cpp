// The diag side's virtual vehicle on loopback addresses (127.35.x.y), with a tunnel whose far
// end the test drives frame by frame.
#include "vehicle/diag.h"

#include <gtest/gtest.h>

#include <atomic>

#include "sides_rig.h"

namespace velkaro::vehicle {
namespace {

using namespace std::chrono_literals;
using rig::Eventually;
using rig::kPatience;
using rig::LinkRig;
using rig::LogCapture;
using rig::UdpPeer;

// A diag side with its own board and a clock the test moves.
class DiagRig {
 public:
  DiagRig(std::string addr, std::string tcp, std::string udp, bool verbose = false) {
    cfg.Mode = "diag";
    cfg.Addr = std::move(addr);
    cfg.TCPPorts = std::move(tcp);
    cfg.UDPPorts = std::move(udp);
    cfg.Verbose = verbose;
    options.board = &board;
    options.now = [this] { return start_ + offset.load(); };
    options.mux.board = &board;
    options.mux.ping_interval = 1h;
  }
  ~DiagRig() {
    link.reset();
    side.reset();
  }

  Result<void> Open() {
    auto made = diagSide::Open(Context::Background(), cfg, options);
    if (!made) return Fail(made.error());
    side = std::move(*made);
    return {};
  }
  void Connect() {
    if (link) link->Break();
    link = std::make_unique<LinkRig>(
        [this](const Context& ctx, tunnel::LinkPtr l) { side->serve(ctx, std::move(l)); });
    ASSERT_TRUE(Eventually([&] { return side->currentMux() != nullptr; }));
  }
  std::string BoardVehicle() {
    auto snap = board.Get().first;
    return snap.Vehicle + " | " + snap.VehicleInfo;
  }

  std::atomic<Duration> offset{Duration::zero()};
  status::ByteCounters counters;
  status::Board board{&counters};
  config::Config cfg;
  DiagOptions options;
  DiagSidePtr side;
  std::unique_ptr<LinkRig> link;

 private:
  const Clock::time_point start_ = Clock::now();
};

std::string UDPFrame(std::uint32_t id, std::uint16_t port, std::string_view data) {
  return "4 " + std::to_string(id) + " " + rig::PortBytes(port) + std::string(data);
}

TEST(DiagSideTest, BusyPortStopsTheStart) {
  const std::string host = "127.35.1.2";
  auto taken_tcp = *net::Listen(host + ":0");
  UdpPeer taken_udp(host + ":0");
  const std::uint16_t free_tcp = rig::FreeTcpPort(host);
  const std::uint16_t free_udp = rig::FreeUdpPort(host);
  struct Case {
    std::string tcp, udp, want_prefix;
    std::uint16_t reopen;  // a port opened before the failure, free again afterwards
  } cases[] = {
      {std::to_string(free_tcp) + "," + std::to_string(taken_tcp->Port()), std::to_string(free_udp),
       "не удалось открыть TCP-порт " + std::to_string(taken_tcp->Port()) + " на " + host + ": ",
       free_tcp},
      {std::to_string(free_tcp), std::to_string(taken_udp.Port()),
       "не удалось открыть UDP-порт " + std::to_string(taken_udp.Port()) + " на " + host + ": ",
       free_tcp},
  };
  for (const auto& tc : cases) {
    DiagRig diag(host, tc.tcp, tc.udp);
    auto opened = diag.Open();
    ASSERT_FALSE(opened) << tc.tcp << " / " << tc.udp;
    const std::string& msg = opened.error().Message();
    EXPECT_EQ(msg.rfind(tc.want_prefix, 0), 0u) << msg;
    EXPECT_NE(msg.find("address already in use"), std::string::npos) << msg;
    EXPECT_TRUE(msg.ends_with(" (порт занят другой программой?)")) << msg;
    // Nothing of a failed start stays open.
    auto again = net::Listen(host + ":" + std::to_string(tc.reopen));
    EXPECT_TRUE(again) << again.error().Message();
  }
  DiagRig bad_port(host, "0", "13400");
  auto opened = bad_port.Open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "неверный порт \"0\"");
}

TEST(DiagSideTest, WarnsWhenOpenToTheWholeNetwork) {
  struct Case {
    std::string addr;
    bool warns;
  } cases[] = {{"0.0.0.0", true}, {"127.0.0.1", false}, {"", false}};
  for (const auto& tc : cases) {
    LogCapture log;
    const std::string host = tc.addr.empty() ? "127.0.0.1" : tc.addr;
    const std::uint16_t tcp = rig::FreeTcpPort(host), udp = rig::FreeUdpPort(host);
    DiagRig diag(tc.addr, std::to_string(tcp), std::to_string(udp));
    ASSERT_TRUE(diag.Open());
    EXPECT_TRUE(log.Has("Виртуальный автомобиль: адрес " + host + ", TCP [" + std::to_string(tcp) +
                        "], UDP [" + std::to_string(udp) + "]"))
        << log.All();
    EXPECT_EQ(log.Has("ВНИМАНИЕ: порты машины открыты для всей сети. В диагностической программе "
                      "укажите IP одного из адресов этого ПК:"),
              tc.warns)
        << tc.addr;
    EXPECT_EQ(log.Has("    127.0.0.1"), tc.warns) << tc.addr;
  }
}

// Without a tunnel TCP clients are sent away and datagrams dropped; the datagram's sender is
// still registered, so an announcement reaches it once the tunnel is there.
TEST(DiagSideTest, WithoutTunnelClientsAreTurnedAway) {
  LogCapture log;
  const std::string host = "127.35.2.2";
  const std::uint16_t tcp = rig::FreeTcpPort(host), udp = rig::FreeUdpPort(host);
  DiagRig diag(host, std::to_string(tcp), std::to_string(udp), /*verbose=*/true);
  ASSERT_TRUE(diag.Open());

  auto conn = net::Dial(Context::Background(), host + ":" + std::to_string(tcp));
  ASSERT_TRUE(conn);
  (*conn)->SetReadDeadline(Clock::now() + kPatience);
  char c;
  auto read = (*conn)->Read({&c, 1});
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), ErrEOF)) << read.error().Message();
  EXPECT_TRUE(log.WaitFor("Диагностика " + (*conn)->LocalAddr() + " подключилась к порту " +
                          std::to_string(tcp) + ", но туннель не установлен — отключаю"));

  UdpPeer client("127.35.2.10:0");
  client.SendTo("request", host + ":" + std::to_string(udp));
  EXPECT_TRUE(log.WaitFor("UDP от " + client.Addr() + " на порт " + std::to_string(udp) +
                          " проигнорирован: туннель не установлен"));

  diag.Connect();
  ASSERT_TRUE(diag.link->far->Send(tunnel::FrameUDP, 0, rig::PortBytes(udp), "announcement"));
  auto got = client.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "announcement");
}

// Each TCP client becomes a stream with the next id, also across tunnel connections, and the
// stream carries bytes both ways until either end closes.
TEST(DiagSideTest, TcpClientsBecomeStreams) {
  LogCapture log;
  const std::string host = "127.35.3.2";
  const std::uint16_t tcp = rig::FreeTcpPort(host), udp = rig::FreeUdpPort(host);
  DiagRig diag(host, std::to_string(tcp), std::to_string(udp));
  ASSERT_TRUE(diag.Open());
  diag.Connect();
  const std::string to = host + ":" + std::to_string(tcp);

  auto first = *net::Dial(Context::Background(), to);
  EXPECT_EQ(diag.link->NextText(), "1 1 " + rig::PortBytes(tcp));
  EXPECT_TRUE(log.WaitFor("Поток 1: диагностика " + first->LocalAddr() + " подключилась к порту " +
                          std::to_string(tcp)));
  ASSERT_TRUE(first->Write("request"));
  EXPECT_EQ(diag.link->NextText(), "2 1 request");
  ASSERT_TRUE(diag.link->far->Send(tunnel::FrameData, 1, "answer"));
  char buf[6];
  first->SetReadDeadline(Clock::now() + kPatience);
  ASSERT_TRUE(net::ReadFull(*first, buf));
  EXPECT_EQ(std::string(buf, 6), "answer");
  ASSERT_TRUE(diag.link->far->Send(tunnel::FrameClose, 1));
  auto read = first->Read(buf);
  EXPECT_FALSE(read);

  auto second = *net::Dial(Context::Background(), to);
  EXPECT_EQ(diag.link->NextText(), "1 2 " + rig::PortBytes(tcp));
  second->Close();
  EXPECT_EQ(diag.link->NextText(), "3 2 ");

  diag.Connect();
  auto third = *net::Dial(Context::Background(), to);
  EXPECT_EQ(diag.link->NextText(), "1 3 " + rig::PortBytes(tcp));
  third->Close();
}

// Local UDP clients get ids from 1; answers with an id go to that client only (from the socket
// of the answer's port), answers with id 0 to the port's clients heard from in the last 600 s.
TEST(DiagSideTest, DatagramsFindTheirClients) {
  const std::string host = "127.35.4.2";
  const std::uint16_t tcp = rig::FreeTcpPort(host);
  const std::uint16_t udp1 = rig::FreeUdpPort(host);
  UdpPeer unused_port(host + ":0");  // a port the diag side does not serve
  std::uint16_t udp2 = rig::FreeUdpPort(host);
  DiagRig diag(host, std::to_string(tcp), std::to_string(udp1) + "," + std::to_string(udp2));
  ASSERT_TRUE(diag.Open());
  diag.Connect();
  const std::string to1 = host + ":" + std::to_string(udp1);
  const std::string to2 = host + ":" + std::to_string(udp2);
  UdpPeer a("127.35.4.10:0"), b("127.35.4.11:0");

  a.SendTo("from-a", to1);
  EXPECT_EQ(diag.link->NextText(), UDPFrame(1, udp1, "from-a"));
  b.SendTo("from-b", to1);
  EXPECT_EQ(diag.link->NextText(), UDPFrame(2, udp1, "from-b"));
  a.SendTo("again-a", to1);
  EXPECT_EQ(diag.link->NextText(), UDPFrame(1, udp1, "again-a"));

  auto send = [&](std::uint32_t id, std::uint16_t port, std::string_view data) {
    ASSERT_TRUE(diag.link->far->Send(tunnel::FrameUDP, id, rig::PortBytes(port), data));
  };
  send(2, udp1, "for-b");
  send(0, udp1, "for-all");
  auto got = b.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "for-b");
  EXPECT_EQ(got->from.port, udp1);
  EXPECT_EQ(b.Receive()->data, "for-all");
  EXPECT_EQ(a.Receive()->data, "for-all");

  // a is silent for 600 s while b speaks: only b still counts as a recent client.
  diag.offset = 600s;
  b.SendTo("still-here", to1);
  EXPECT_EQ(diag.link->NextText(), UDPFrame(2, udp1, "still-here"));
  send(0, udp1, "recent-only");
  EXPECT_EQ(b.Receive()->data, "recent-only");

  // a comes back on the other port: same id, still a client of its first port.
  a.SendTo("on-port-2", to2);
  EXPECT_EQ(diag.link->NextText(), UDPFrame(1, udp2, "on-port-2"));
  send(0, udp2, "port-2-all");  // nobody was first seen on port 2
  send(99, udp1, "unknown-id");
  send(1, unused_port.Port(), "unserved-port");
  send(1, udp2, "for-a-on-2");
  got = a.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "for-a-on-2");
  EXPECT_EQ(got->from.port, udp2);
  EXPECT_FALSE(a.Receive(200ms));
  EXPECT_FALSE(b.Receive(200ms));
}

// Streams opened by the car side are refused; the car side's texts and vehicle notices are
// logged and shown, and the vehicle leaves the board with the tunnel connection.
TEST(DiagSideTest, CarSideFrames) {
  LogCapture log;
  const std::string host = "127.35.5.2";
  DiagRig diag(host, std::to_string(rig::FreeTcpPort(host)),
               std::to_string(rig::FreeUdpPort(host)));
  ASSERT_TRUE(diag.Open());
  diag.Connect();
  ASSERT_TRUE(diag.link->far->Send(tunnel::FrameOpen, 5, rig::PortBytes(13400)));
  EXPECT_EQ(diag.link->NextText(), "3 5 ");

  ASSERT_TRUE(diag.link->far->Send(tunnel::FrameVehicle, 0, "169.254.19.1\nDoIP"));
  EXPECT_TRUE(log.WaitFor("[сторона автомобиля] автомобиль 169.254.19.1 (DoIP)"));
  EXPECT_EQ(diag.BoardVehicle(), "169.254.19.1 | DoIP");
  ASSERT_TRUE(diag.link->far->Send(tunnel::FrameVehicle, 0, "\n"));
  EXPECT_TRUE(log.WaitFor("[сторона автомобиля] автомобиль не найден"));
  EXPECT_EQ(diag.BoardVehicle(), " | ");
  ASSERT_TRUE(diag.link->far->Send(tunnel::FrameVehicle, 0, "169.254.19.1\nзадан вручную"));
  ASSERT_TRUE(diag.link->far->Send(tunnel::FrameInfo, 0, "текст"));
  EXPECT_TRUE(log.WaitFor("[сторона автомобиля] текст"));
  EXPECT_EQ(diag.BoardVehicle(), "169.254.19.1 | задан вручную");

  diag.link->Break();
  EXPECT_EQ(diag.BoardVehicle(), " | ");
  EXPECT_EQ(diag.side->currentMux(), nullptr);
  EXPECT_TRUE(log.Has("Туннель: EOF"));
}

}  // namespace
}  // namespace velkaro::vehicle
