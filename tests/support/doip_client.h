// The diagnostic software's end, for tests: DoIP and HSFZ over TCP (routing activation, a UDS
// request and its answer) and the identification requests over UDP. Errors come back as values,
// so a test can say what went wrong; every read has a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/tcp.h"
#include "net/udp.h"

namespace velkaro::test {

inline constexpr std::uint16_t kTesterAddress = 0x0E80;
inline constexpr std::string_view kReadVIN = "\x22\xF1\x90";

inline void PutBE16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

inline void PutBE32(std::string& out, std::uint32_t v) {
  PutBE16(out, static_cast<std::uint16_t>(v >> 16));
  PutBE16(out, static_cast<std::uint16_t>(v));
}

inline std::uint32_t BE(std::string_view b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

inline std::string DoIPMessage(std::uint16_t type, std::string_view payload) {
  std::string out("\x02\xFD", 2);
  PutBE16(out, type);
  PutBE32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

inline std::string HSFZMessage(std::uint16_t control, std::string_view payload) {
  std::string out;
  PutBE32(out, static_cast<std::uint32_t>(payload.size()));
  PutBE16(out, control);
  out.append(payload);
  return out;
}

// Identification requests as the diagnostic software sends them.
inline std::string DoIPIdentRequest() { return DoIPMessage(0x0001, {}); }
inline std::string DoIPEntityStatusRequest() { return DoIPMessage(0x4001, {}); }
inline std::string HSFZIdentRequest() { return HSFZMessage(0x0011, {}); }

// DoIP payload type (bytes 2-3) of a datagram or message; 0 when too short.
inline std::uint16_t DoIPType(std::string_view msg) {
  return msg.size() >= 8 ? static_cast<std::uint16_t>(BE(msg, 2, 2)) : 0;
}

struct TesterMessage {
  std::uint16_t type = 0;  // DoIP payload type or HSFZ control word
  std::string payload;
};

// One TCP connection of a tester.
class DoIPTester {
 public:
  enum class Protocol { kDoIP, kHSFZ };

  static Result<DoIPTester> Connect(const std::string& hostport, Protocol protocol,
                                    Duration patience = std::chrono::seconds(10)) {
    net::DialOptions o;
    o.connect_timeout = patience;
    auto conn = net::Dial(Context::Background(), hostport, o);
    if (!conn) return Fail(conn.error());
    return DoIPTester(*conn, protocol, patience);
  }

  net::TcpConn& Conn() { return *conn_; }
  void Close() { conn_->Close(); }

  Result<TesterMessage> Read() {
    conn_->SetReadDeadline(Clock::now() + patience_);
    const std::size_t header = protocol_ == Protocol::kDoIP ? 8 : 6;
    std::string h(header, '\0');
    if (auto ok = net::ReadFull(*conn_, h); !ok) return Fail(ok.error());
    TesterMessage m;
    std::uint32_t len = 0;
    if (protocol_ == Protocol::kDoIP) {
      m.type = static_cast<std::uint16_t>(BE(h, 2, 2));
      len = BE(h, 4, 4);
    } else {
      len = BE(h, 0, 4);
      m.type = static_cast<std::uint16_t>(BE(h, 4, 2));
    }
    if (len > (1u << 24)) return Fail(Errorf("message of {} bytes", len));
    m.payload.resize(len);
    if (len > 0) {
      if (auto ok = net::ReadFull(*conn_, m.payload); !ok) return Fail(ok.error());
    }
    return m;
  }

  // DoIP routing activation (default type) for the tester address; success only when the
  // entity answered "routing successfully activated".
  Result<void> Activate() {
    std::string p;
    PutBE16(p, kTesterAddress);
    p += '\x00';
    p.append(4, '\0');
    if (auto ok = conn_->Write(DoIPMessage(0x0005, p)); !ok) return ok;
    auto m = Read();
    if (!m) return Fail(m.error());
    if (m->type != 0x0006 || m->payload.size() < 5 ||
        static_cast<std::uint8_t>(m->payload[4]) != 0x10) {
      return Fail(Errorf("routing activation answered with type {:#06x}", m->type));
    }
    return {};
  }

  // Sends one UDS request to `target` and returns the UDS answer (without addresses), after
  // the acknowledgement the protocol sends first.
  Result<std::string> Ask(std::uint16_t target, std::string_view uds) {
    std::string p;
    if (protocol_ == Protocol::kDoIP) {
      PutBE16(p, kTesterAddress);
      PutBE16(p, target);
      p.append(uds);
      if (auto ok = conn_->Write(DoIPMessage(0x8001, p)); !ok) return Fail(ok.error());
    } else {
      p += static_cast<char>(0xF4);  // the tester's HSFZ address
      p += static_cast<char>(target);
      p.append(uds);
      if (auto ok = conn_->Write(HSFZMessage(0x0001, p)); !ok) return Fail(ok.error());
    }
    auto ack = Read();
    if (!ack) return Fail(ack.error());
    const std::uint16_t want_ack = protocol_ == Protocol::kDoIP ? 0x8002 : 0x0002;
    if (ack->type != want_ack)
      return Fail(Errorf("expected an acknowledgement, got {:#06x}", ack->type));
    auto answer = Read();
    if (!answer) return Fail(answer.error());
    const std::uint16_t want = protocol_ == Protocol::kDoIP ? 0x8001 : 0x0001;
    const std::size_t addrs = protocol_ == Protocol::kDoIP ? 4 : 2;
    if (answer->type != want || answer->payload.size() < addrs) {
      return Fail(Errorf("expected a diagnostic answer, got {:#06x}", answer->type));
    }
    return answer->payload.substr(addrs);
  }

 private:
  DoIPTester(std::shared_ptr<net::TcpConn> conn, Protocol protocol, Duration patience)
      : conn_(std::move(conn)), protocol_(protocol), patience_(patience) {}

  std::shared_ptr<net::TcpConn> conn_;
  Protocol protocol_;
  Duration patience_;
};

// A UDP client of the virtual vehicle.
class UdpTester {
 public:
  static Result<UdpTester> Open(std::string_view local = "127.0.0.1:0") {
    auto sock = net::UdpSocket::Listen(local);
    if (!sock) return Fail(sock.error());
    return UdpTester(*sock);
  }
  ~UdpTester() {
    if (sock_) sock_->Close();
  }
  UdpTester(UdpTester&&) = default;

  net::UdpSocket& Socket() { return *sock_; }

  Result<void> Send(std::string_view datagram, const std::string& hostport) {
    auto to = net::SocketAddr::Parse(hostport);
    if (!to) return Fail(to.error());
    return sock_->WriteTo(datagram, *to);
  }

  // The next datagram within `wait`; an error wrapping ErrTimeout when none came.
  Result<std::string> Receive(Duration wait = std::chrono::seconds(10)) {
    sock_->SetReadDeadline(Clock::now() + wait);
    char buf[65536];
    auto got = sock_->ReadFrom(buf);
    if (!got) return Fail(got.error());
    return std::string(buf, got->size);
  }

 private:
  explicit UdpTester(net::UdpSocketPtr sock) : sock_(std::move(sock)) {}
  net::UdpSocketPtr sock_;
};

}  // namespace velkaro::test
