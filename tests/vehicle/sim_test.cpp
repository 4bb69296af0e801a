// The vehicle simulator behaves like a DoIP entity and an HSFZ gateway, so the car side can be
// tested against it. Everything runs on loopback addresses 127.32.0.x.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "net/tcp.h"
#include "net/udp.h"
#include "support/vehicle_sim.h"
#include "vehicle/identify.h"
#include "vehicle/vin.h"
#include "wire.h"

// Declared so that posix_spawn hands the simulator program the test's own environment.
extern char** environ;

namespace velkaro::vehicle {
namespace {

using namespace std::chrono_literals;
using test::TcpMode;
using test::VehicleSim;
using test::VehicleSimOptions;

// StartSim sets no VIN, yet the tests expect this one, so it is the VIN the simulator reports by
// default.
constexpr std::string_view kVin = "VLKSXM12345678901";
// Tester address put as source into every request; the simulator echoes it in activation answers
// and acknowledgements.
constexpr std::uint16_t kTester = 0x0E80;

// Port 0 for every listener lets the system pick free ports, which the tests read back through the
// sim's port getters; ecus adds 0x1011 as a second target next to 0x1010. A failed start records a
// test failure and returns nullptr, so callers ASSERT_TRUE the result.
std::unique_ptr<VehicleSim> StartSim(std::string address, bool hsfz = false) {
  VehicleSimOptions o;
  o.address = std::move(address);
  o.doip_port = 0;
  o.hsfz = hsfz;
  o.hsfz_udp_port = 0;
  o.hsfz_tcp_port = 0;
  o.ecus = {0x1011};
  auto sim = VehicleSim::Start(std::move(o));
  EXPECT_TRUE(sim) << sim.error().Message();
  return sim ? std::move(*sim) : nullptr;
}

Result<std::shared_ptr<net::TcpConn>> DialTo(const std::string& hostport) {
  return net::Dial(Context::Background(), hostport);
}

// One DoIP message as Tester::Read returns it: the payload type from the header and the payload it
// announced.
struct Message {
  std::uint16_t type = 0;
  std::string payload;
};

// A tester's end of a DoIP connection.
class Tester {
 public:
  // A failed dial leaves conn_ null, which operator bool reports. The ten-second read deadline
  // turns a missing answer into a failed read rather than a hung test.
  Tester(const std::string& host, std::uint16_t port) {
    auto conn = DialTo(host + ":" + std::to_string(port));
    EXPECT_TRUE(conn) << conn.error().Message();
    if (conn) conn_ = *conn;
    if (conn_) conn_->SetReadDeadline(Clock::now() + 10s);
  }
  explicit operator bool() const { return conn_ != nullptr; }
  net::Conn& Conn() { return *conn_; }

  void Send(const std::string& bytes) { ASSERT_TRUE(conn_->Write(bytes)); }
  // Diagnostic message of type 0x8001: tester address, target address, then the UDS bytes.
  void SendDiag(std::uint16_t target, std::string_view uds) {
    std::string p;
    wire::Put16(p, kTester);
    wire::Put16(p, target);
    p.append(uds);
    Send(wire::DoIP(0x8001, p));
  }
  // Reads exactly the 8-byte header, takes the type from bytes 2 and 3 and the payload length from
  // bytes 4 to 7, both big-endian, then reads exactly that many bytes. Length bytes 00 00 00 09
  // give a 9-byte payload; a length of 0 skips the second read. Version bytes are not checked, so
  // header nacks read the same way.
  Result<Message> Read() {
    char h[8];
    if (auto ok = net::ReadFull(*conn_, h); !ok) return Fail(ok.error());
    const std::string_view hv(h, 8);
    Message m;
    m.type = static_cast<std::uint16_t>((static_cast<std::uint8_t>(hv[2]) << 8) |
                                        static_cast<std::uint8_t>(hv[3]));
    std::uint32_t len = 0;
    for (int i = 4; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(hv[i]);
    m.payload.resize(len);
    if (len > 0) {
      if (auto ok = net::ReadFull(*conn_, m.payload); !ok) return Fail(ok.error());
    }
    return m;
  }
  // Seven-byte payload: tester address, one zero byte and four more zero bytes. The 9-byte answer
  // of type 0x0006 must start with tester 0x0E80 and entity 0x1010 and have 0x10 in its fifth
  // byte.
  void Activate() {
    std::string p;
    wire::Put16(p, kTester);
    p += '\x00';
    p.append(4, '\0');
    Send(wire::DoIP(0x0005, p));
    auto m = Read();
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->type, 0x0006);
    ASSERT_EQ(m->payload.size(), 9u);
    EXPECT_EQ(m->payload.substr(0, 4), std::string("\x0E\x80\x10\x10", 4));
    EXPECT_EQ(static_cast<std::uint8_t>(m->payload[4]), 0x10);  // activated
  }
  // The acknowledgement and the answer of one diagnostic request.
  std::string Ask(std::uint16_t target, std::string_view uds) {
    // The acknowledgement payload is target, tester and one zero byte; the answer repeats target
    // and tester in its first four bytes, and the rest is returned. Either read failing gives an
    // empty string.
    SendDiag(target, uds);
    auto ack = Read();
    EXPECT_TRUE(ack);
    if (!ack) return {};
    EXPECT_EQ(ack->type, 0x8002);
    std::string want_ack;
    wire::Put16(want_ack, target);
    wire::Put16(want_ack, kTester);
    want_ack += '\0';
    EXPECT_EQ(ack->payload, want_ack);
    auto answer = Read();
    EXPECT_TRUE(answer);
    if (!answer) return {};
    EXPECT_EQ(answer->type, 0x8001);
    EXPECT_EQ(answer->payload.substr(0, 4), want_ack.substr(0, 4));
    return answer->payload.substr(4);
  }

 private:
  net::ConnPtr conn_;
};

TEST(VehicleSim, RoutingActivationThenVINOverDoIP) {
  auto sim = StartSim("127.32.0.1");
  ASSERT_TRUE(sim);
  Tester t("127.32.0.1", sim->DoIPTcpPort());
  ASSERT_TRUE(t);
  t.Activate();
  // The answer is the request with 0x40 added to its first byte, 0x22 becoming 0x62, followed by
  // the VIN.
  const std::string answer = t.Ask(0x1010, "\x22\xF1\x90");
  EXPECT_EQ(answer, "\x62\xF1\x90" + std::string(kVin));
  EXPECT_EQ(vin::FromUDS(answer), kVin);
  // An ECU behind the gateway answers too.
  EXPECT_EQ(t.Ask(0x1011, std::string("\x3E\x00", 2)), std::string("\x7E\x00", 2));
  EXPECT_EQ(t.Ask(0x1010, std::string("\x10\x03", 2)), std::string("\x50\x03\x00\x32\x01\xF4", 6));
  // Requests the simulator does not serve get 0x7F, the request's first byte and a code byte.
  EXPECT_EQ(t.Ask(0x1010, "\x22\x12\x34"), "\x7F\x22\x31");
  EXPECT_EQ(t.Ask(0x1010, "\x85"), "\x7F\x85\x11");
  EXPECT_EQ(sim->RoutingActivations(), 1);
  EXPECT_EQ(sim->Accepted(), 1);
}

TEST(VehicleSim, SuppressedAnswerAndUnknownTarget) {
  auto sim = StartSim("127.32.0.2");
  ASSERT_TRUE(sim);
  Tester t("127.32.0.2", sim->DoIPTcpPort());
  ASSERT_TRUE(t);
  t.Activate();
  // TesterPresent with the suppress bit: acknowledged, no answer; the next message read is the
  // negative acknowledgement of the request to an unknown target.
  t.SendDiag(0x1010, std::string("\x3E\x80", 2));
  auto ack = t.Read();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->type, 0x8002);
  t.SendDiag(0x2000, "\x22\xF1\x90");
  auto nack = t.Read();
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->type, 0x8003);
  // The nack payload names the unknown target 0x2000, then the tester 0x0E80, then code 0x03.
  EXPECT_EQ(nack->payload, std::string("\x20\x00\x0E\x80\x03", 5));
}

TEST(VehicleSim, DiagnosticsBeforeRoutingActivationAreRefused) {
  auto sim = StartSim("127.32.0.3");
  ASSERT_TRUE(sim);
  Tester t("127.32.0.3", sim->DoIPTcpPort());
  ASSERT_TRUE(t);
  t.SendDiag(0x1010, "\x22\xF1\x90");
  auto nack = t.Read();
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->type, 0x8003);
  EXPECT_EQ(static_cast<std::uint8_t>(nack->payload.back()), 0x02);  // invalid source address
  auto closed = t.Read();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrEOF)) << closed.error().Message();
}

TEST(VehicleSim, BadHeadersGetANackAndTheConnectionCloses) {
  auto sim = StartSim("127.32.0.4");
  ASSERT_TRUE(sim);
  // Each case is one message that must get a header nack of type 0x0000 whose one-byte payload is
  // code, after which the connection closes.
  struct Case {
    std::string what;
    std::string bytes;
    std::uint8_t code;
  } cases[] = {
      {"wrong pattern", std::string("\x02\xFC\x00\x05\x00\x00\x00\x00", 8), 0x00},
      {"too large", std::string("\x02\xFD\x80\x01\x7F\xFF\xFF\xFF", 8), 0x02},
      {"bad routing length", wire::DoIP(0x0005, "abc"), 0x04},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tester t("127.32.0.4", sim->DoIPTcpPort());
    ASSERT_TRUE(t);
    t.Send(c.bytes);
    auto nack = t.Read();
    ASSERT_TRUE(nack);
    EXPECT_EQ(nack->type, 0x0000);
    EXPECT_EQ(nack->payload, std::string(1, static_cast<char>(c.code)));
    EXPECT_FALSE(t.Read());
  }
  // An unknown payload type is refused but the connection stays.
  Tester t("127.32.0.4", sim->DoIPTcpPort());
  ASSERT_TRUE(t);
  // 0x1234 is no type the simulator serves; the nack payload 0x01 comes back and Activate on the
  // same connection still succeeds.
  t.Send(wire::DoIP(0x1234, "x"));
  auto nack = t.Read();
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->payload, "\x01");
  t.Activate();
}

TEST(VehicleSim, BulkAnswersCarryThePattern) {
  auto sim = StartSim("127.32.0.5");
  ASSERT_TRUE(sim);
  Tester t("127.32.0.5", sim->DoIPTcpPort());
  ASSERT_TRUE(t);
  t.Activate();
  // ReadMemoryByAddress, 4-byte address 0x00001000, 4-byte size 1 MiB.
  const std::string answer =
      t.Ask(0x1010, std::string("\x23\x44\x00\x00\x10\x00\x00\x10\x00\x00", 10));
  // One byte 0x63 in front of the 1 MiB of data asked for, 1 + 1048576 bytes.
  ASSERT_EQ(answer.size(), 1u + (1 << 20));
  EXPECT_EQ(answer[0], '\x63');
  // The data must equal BulkPattern for the same address and size, so its content depends on where
  // in memory it was read.
  EXPECT_TRUE(answer.substr(1) == VehicleSim::BulkPattern(0x1000, 1 << 20));
  const std::string did = t.Ask(0x1010, std::string("\x22\xFD\x00", 3));
  // The answer holds three bytes in front of bulk_size bytes of data.
  EXPECT_EQ(did.size(), 3 + sim->Options().bulk_size);
  // TransferData toward the vehicle is acknowledged with its block counter.
  EXPECT_EQ(t.Ask(0x1010, "\x36\x07" + std::string(100000, 'd')), "\x76\x07");
  // A size of 0x7F000000 bytes is refused with a negative answer instead of being produced.
  EXPECT_EQ(t.Ask(0x1010, std::string("\x23\x44\x00\x00\x00\x00\x7F\x00\x00\x00", 10)),
            "\x7F\x23\x31");
}

TEST(VehicleSim, HSFZDiagnosticsAndIdentification) {
  auto sim = StartSim("127.32.0.6", true);
  ASSERT_TRUE(sim);
  auto conn = DialTo("127.32.0.6:" + std::to_string(sim->HSFZTcpPort()));
  ASSERT_TRUE(conn) << conn.error().Message();
  (*conn)->SetReadDeadline(Clock::now() + 10s);
  // HSFZ request: address bytes 0xF4 and 0x10 in front of the UDS request.
  const std::string request = "\xF4\x10\x22\xF1\x90";
  ASSERT_TRUE((*conn)->Write(wire::HSFZ(0x0001, request)));
  // The acknowledgement echoes the request under control word 0x0002; the answer swaps the two
  // address bytes.
  const std::string ack = wire::HSFZ(0x0002, request);
  const std::string answer = wire::HSFZ(0x0001, "\x10\xF4\x62\xF1\x90" + std::string(kVin));
  // Reading exactly the length of both messages makes a missing byte fail the read and a differing
  // byte fail the comparison.
  std::string got(ack.size() + answer.size(), '\0');
  ASSERT_TRUE(net::ReadFull(**conn, got));
  EXPECT_EQ(got, ack + answer);
  // vin::FromUDS finds the VIN even with both HSFZ headers and the acknowledgement in front of it.
  EXPECT_EQ(vin::FromUDS(got), kVin);

  auto udp = net::UdpSocket::Listen("127.32.0.6:0");
  ASSERT_TRUE(udp) << udp.error().Message();
  (*udp)->SetReadDeadline(Clock::now() + 10s);
  auto to = net::SocketAddr::Parse("127.32.0.6:" + std::to_string(sim->HSFZUdpPort()));
  // The request built for the fixed HSFZ port goes to the simulator's own HSFZ UDP port, which the
  // system chose.
  ASSERT_TRUE((*udp)->WriteTo(IdentificationRequest(kHSFZUDPPort), *to));
  char buf[256];
  auto d = (*udp)->ReadFrom(buf);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(ParseIdentification(std::string_view(buf, d->size)),
            "BMW HSFZ, VIN " + std::string(kVin));
}

TEST(VehicleSim, IdentificationByEIDAndVIN) {
  auto sim = StartSim("127.32.0.7");
  ASSERT_TRUE(sim);
  auto udp = net::UdpSocket::Listen("127.32.0.7:0");
  ASSERT_TRUE(udp) << udp.error().Message();
  (*udp)->SetReadDeadline(Clock::now() + 10s);
  auto to = *net::SocketAddr::Parse("127.32.0.7:" + std::to_string(sim->DoIPUdpPort()));
  char buf[256];
  // Type from bytes 2 and 3 of the next datagram, or -1 on a read error, the ten-second deadline
  // included, or on a datagram under 8 bytes.
  auto next_type = [&]() -> int {
    auto d = (*udp)->ReadFrom(buf);
    if (!d || d->size < 8) return -1;
    return (static_cast<std::uint8_t>(buf[2]) << 8) | static_cast<std::uint8_t>(buf[3]);
  };
  // Requests for another vehicle are not answered: the next datagram is the answer to the
  // entity status request sent after them.
  ASSERT_TRUE((*udp)->WriteTo(wire::DoIP(0x0003, "WRONGVIN000000000", 0xFF), to));
  ASSERT_TRUE((*udp)->WriteTo(wire::DoIP(0x0002, "\x01\x02\x03\x04\x05\x06", 0xFF), to));
  // The header announces 5 payload bytes that never follow, so the datagram is malformed.
  ASSERT_TRUE((*udp)->WriteTo(wire::DoIP(0x0001, "", 0x02, 5), to));  // lying length
  ASSERT_TRUE((*udp)->WriteTo(wire::DoIP(0x4001, ""), to));
  // The first answer is the entity status, so none of the three datagrams before it was answered.
  EXPECT_EQ(next_type(), 0x4002);
  ASSERT_TRUE((*udp)->WriteTo(wire::DoIP(0x0003, kVin, 0xFF), to));
  EXPECT_EQ(next_type(), 0x0004);
  // Only the 8-byte header and the first 33 payload bytes are handed to the parser.
  EXPECT_EQ(ParseIdentification(std::string_view(buf, 8 + 33)),
            "DoIP, VIN VLKSXM12345678901, логический адрес 0x1010");
  // A request with these six id bytes is answered, unlike the one with bytes 01 to 06 above.
  ASSERT_TRUE(
      (*udp)->WriteTo(wire::DoIP(0x0002, std::string("\x00\x1A\x37\x5E\x11\x01", 6), 0xFF), to));
  EXPECT_EQ(next_type(), 0x0004);
  EXPECT_EQ(sim->IdentificationRequests(), 4);  // the malformed one is not a request
}

TEST(VehicleSim, AnnouncesItselfAtStart) {
  auto rx = net::UdpSocket::Listen("127.32.0.8:0");
  ASSERT_TRUE(rx) << rx.error().Message();
  (*rx)->SetReadDeadline(Clock::now() + 10s);
  VehicleSimOptions o;
  o.address = "127.32.0.9";
  o.doip_port = 0;
  // Three announcements without initial delay, 5 ms apart, sent to rx rather than to a broadcast
  // address.
  o.announce_count = 3;
  o.announce_delay = 0ms;
  o.announce_interval = 5ms;
  o.announce_to = (*rx)->LocalAddr().String();
  auto sim = VehicleSim::Start(o);
  ASSERT_TRUE(sim) << sim.error().Message();
  char buf[256];
  for (int i = 0; i < 3; ++i) {
    auto d = (*rx)->ReadFrom(buf);
    ASSERT_TRUE(d) << d.error().Message();
    // Each comes from the simulator's DoIP UDP port and carries exactly the bytes
    // AnnouncementMessage returns.
    EXPECT_EQ(d->from.String(), "127.32.0.9:" + std::to_string((*sim)->DoIPUdpPort()));
    EXPECT_EQ(std::string_view(buf, d->size), (*sim)->AnnouncementMessage());
    EXPECT_EQ(ParseIdentification(std::string_view(buf, d->size)),
              "DoIP, VIN VLKSXM12345678901, логический адрес 0x1010");
  }
}

TEST(VehicleSim, TcpModesForMisbehavingVehicles) {
  auto sim = StartSim("127.32.0.10");
  ASSERT_TRUE(sim);
  const std::uint16_t port = sim->DoIPTcpPort();
  const std::string addr = "127.32.0.10:" + std::to_string(port);

  // Opened and activated before any mode change, this connection must stay open through refuse and
  // silent modes until DropConnections.
  Tester before("127.32.0.10", port);
  ASSERT_TRUE(before);
  before.Activate();

  ASSERT_TRUE(sim->SetTcpMode(TcpMode::kRefuse));
  auto refused = DialTo(addr);
  ASSERT_FALSE(refused);
  // In refuse mode the dial itself fails, with the system's connection-refused error.
  EXPECT_NE(refused.error().Message().find("connection refused"), std::string::npos)
      << refused.error().Message();

  // A vehicle that hangs: connections are taken, nothing is answered.
  ASSERT_TRUE(sim->SetTcpMode(TcpMode::kSilent));
  Tester hung("127.32.0.10", port);
  ASSERT_TRUE(hung);
  hung.Send(wire::DoIP(0x0005, std::string("\x0E\x80\x00\x00\x00\x00\x00", 7)));
  // The deadline is cut to 100 ms so the silence shows as a timeout and not as a closed
  // connection.
  hung.Conn().SetReadDeadline(Clock::now() + 100ms);
  auto none = hung.Read();
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrTimeout)) << none.error().Message();

  ASSERT_TRUE(sim->SetTcpMode(TcpMode::kServe));
  Tester after("127.32.0.10", port);
  ASSERT_TRUE(after);
  after.Activate();

  // Dropping ends the connections open now.
  sim->DropConnections();
  EXPECT_FALSE(before.Read());
  EXPECT_FALSE(after.Read());
}

TEST(VehicleSim, StopEndsEverythingWithClientsConnected) {
  auto sim = StartSim("127.32.0.11", true);
  ASSERT_TRUE(sim);
  Tester idle("127.32.0.11", sim->DoIPTcpPort());
  ASSERT_TRUE(idle);
  idle.Activate();
  // Stop with a client still activated closes that connection and the listener, so a new dial
  // fails.
  sim->Stop();
  EXPECT_FALSE(idle.Read());
  EXPECT_FALSE(DialTo("127.32.0.11:" + std::to_string(sim->DoIPTcpPort())));
  sim->Stop();  // again: nothing happens
}

// The standalone program: started as a namespace test would, driven through standard input.
TEST(VehicleSimProgram, ServesAndObeysCommands) {
  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting the pipe ends; dup2 onto 0 and 1 clears that
  // flag on the copies, so only stdin and stdout reach it.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // VELKARO_VEHICLE_SIM is the path of the simulator program; DoIP port 0 lets the system choose,
  // and the VIN differs from the default so the answer shows the flag was taken.
  const char* argv[] = {VELKARO_VEHICLE_SIM, "-addr", "127.32.0.12", "-doip-port", "0", "-vin",
                        "VLKSXM00000000042", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(
      ::posix_spawn(&pid, VELKARO_VEHICLE_SIM, &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // Whatever fails below, the program does not outlive the test.
  struct Reap {
    pid_t pid;
    int in, out;
    // in becomes -1 once stdin is closed and pid becomes 0 once the child is reaped, so the
    // destructor neither closes nor kills twice.
    ~Reap() {
      if (in >= 0) ::close(in);
      ::close(out);
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{pid, in[1], out[0]};

  std::string output;
  // Returns the next line of the child's output without its newline, keeping bytes after it in
  // output for the next call. It polls at most 100 times for 100 ms each, about ten seconds, and
  // gives an empty string on end of file, a read error or timeout.
  auto read_line = [&]() -> std::string {
    for (int i = 0; i < 100; ++i) {
      if (auto nl = output.find('\n'); nl != std::string::npos) {
        std::string line = output.substr(0, nl);
        output.erase(0, nl + 1);
        return line;
      }
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
    return {};
  };
  // Each command is answered by exactly one line, which the caller compares.
  auto command = [&](std::string_view c) {
    std::string line = std::string(c) + "\n";
    EXPECT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    return read_line();
  };

  // The first line must carry four port numbers; only the TCP one, the second, is used below.
  const std::string ready = read_line();
  unsigned udp_port = 0, tcp_port = 0, hu = 0, ht = 0;
  ASSERT_EQ(std::sscanf(ready.c_str(), "ready %u %u %u %u", &udp_port, &tcp_port, &hu, &ht), 4)
      << ready;
  {
    Tester t("127.32.0.12", static_cast<std::uint16_t>(tcp_port));
    ASSERT_TRUE(t);
    t.Activate();
    EXPECT_EQ(vin::FromUDS(t.Ask(0x1010, "\x22\xF1\x90")), "VLKSXM00000000042");
  }
  EXPECT_EQ(command("tcp refuse"), "ok");
  EXPECT_FALSE(DialTo("127.32.0.12:" + std::to_string(tcp_port)));
  EXPECT_EQ(command("bogus"), "error: unknown command");
  EXPECT_EQ(command("quit"), "ok");
  ::close(std::exchange(reap.in, -1));
  int status = 0;
  // Taking the pid out of Reap leaves it nothing to kill, so the program must have exited by
  // itself with status 0.
  ASSERT_EQ(::waitpid(std::exchange(reap.pid, 0), &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velkaro::vehicle
