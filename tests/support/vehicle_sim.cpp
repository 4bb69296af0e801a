/*
 * Simulates a vehicle's diagnostic gateway for tests. UDP loops answer DoIP and HSFZ
 * identification and status requests, and accept loops hand each TCP connection to its own task
 * running ServeDoIP or ServeHSFZ. Both protocols end in AnswerUDS, which builds answers to a few
 * UDS services from the options. All loops run in tasks_ and end when Stop closes listeners,
 * sockets and tracked connections and cancels ctx_, after which Stop waits for them. mu_ guards
 * the listeners, the connection list and stopped_, so SetTcpMode and DropConnections can run while
 * connections are served.
 */
#include "support/vehicle_sim.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/addr.h"

namespace velkaro::test {
namespace {

using namespace std::chrono_literals;

// DoIP payload types.
constexpr std::uint16_t kGenericNack = 0x0000;
constexpr std::uint16_t kIdentRequest = 0x0001;
constexpr std::uint16_t kIdentRequestEID = 0x0002;
constexpr std::uint16_t kIdentRequestVIN = 0x0003;
constexpr std::uint16_t kAnnouncement = 0x0004;
constexpr std::uint16_t kRoutingRequest = 0x0005;
constexpr std::uint16_t kRoutingResponse = 0x0006;
constexpr std::uint16_t kAliveCheckResponse = 0x0008;
constexpr std::uint16_t kEntityStatusRequest = 0x4001;
constexpr std::uint16_t kEntityStatusResponse = 0x4002;
constexpr std::uint16_t kPowerModeRequest = 0x4003;
constexpr std::uint16_t kPowerModeResponse = 0x4004;
constexpr std::uint16_t kDiagMessage = 0x8001;
constexpr std::uint16_t kDiagAck = 0x8002;
constexpr std::uint16_t kDiagNack = 0x8003;

// Generic header negative acknowledgement codes.
constexpr std::uint8_t kNackPattern = 0x00;
constexpr std::uint8_t kNackUnknownType = 0x01;
constexpr std::uint8_t kNackTooLarge = 0x02;
constexpr std::uint8_t kNackLength = 0x04;
// Routing activation response codes.
constexpr std::uint8_t kRoutingOK = 0x10;
constexpr std::uint8_t kRoutingUnsupportedType = 0x06;
// Diagnostic message negative acknowledgement codes.
constexpr std::uint8_t kDiagInvalidSource = 0x02;
constexpr std::uint8_t kDiagUnknownTarget = 0x03;

// HSFZ control words.
constexpr std::uint16_t kHSFZDiag = 0x0001;
constexpr std::uint16_t kHSFZAck = 0x0002;
constexpr std::uint16_t kHSFZIdent = 0x0011;
constexpr std::uint16_t kHSFZAlive = 0x0012;
constexpr std::uint16_t kHSFZBadControl = 0x0041;
constexpr std::uint16_t kHSFZBadFormat = 0x0042;
constexpr std::uint16_t kHSFZBadTarget = 0x0043;
constexpr std::uint16_t kHSFZTooLarge = 0x0044;

// Headroom over the largest UDS request for the address bytes in front of it.
constexpr std::size_t kMaxMessage = VehicleSim::kMaxUpload + 64;

std::uint8_t At(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }
std::uint16_t Be16(std::string_view b, std::size_t i) {
  return static_cast<std::uint16_t>((At(b, i) << 8) | At(b, i + 1));
}
std::uint32_t Be32(std::string_view b, std::size_t i) {
  return (std::uint32_t{At(b, i)} << 24) | (std::uint32_t{At(b, i + 1)} << 16) |
         (std::uint32_t{At(b, i + 2)} << 8) | At(b, i + 3);
}
void Put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}

// Every DoIP message starts with protocol version 0x02 and its bitwise inverse, then the payload
// type and a 32-bit big-endian payload length that excludes the 8 header bytes.
std::string DoIP(std::uint16_t type, std::string_view payload) {
  std::string out{'\x02', '\xFD'};
  Put16(out, type);
  Put32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

std::string Nack(std::uint8_t code) { return DoIP(kGenericNack, std::string(1, char(code))); }

std::string Addresses(std::uint16_t source, std::uint16_t target) {
  std::string out;
  Put16(out, source);
  Put16(out, target);
  return out;
}

// HSFZ puts the 32-bit payload length first and the control word after it, for a 6-byte header.
std::string HSFZ(std::uint16_t control, std::string_view payload) {
  std::string out;
  Put32(out, static_cast<std::uint32_t>(payload.size()));
  Put16(out, control);
  out.append(payload);
  return out;
}

}  // namespace

VehicleSim::VehicleSim(VehicleSimOptions options) : opts_(std::move(options)) {
  // Stop cancels ctx_, which ends any Sleep in the loops below.
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

VehicleSim::~VehicleSim() { Stop(); }

Result<std::unique_ptr<VehicleSim>> VehicleSim::Start(VehicleSimOptions options) {
  std::unique_ptr<VehicleSim> sim(new VehicleSim(std::move(options)));
  // Stop runs even on failure, so tasks Open already spawned, such as the DoIP accept loop when
  // the HSFZ listen fails, are joined and their sockets closed before the error is returned.
  if (auto ok = sim->Open(); !ok) {
    sim->Stop();
    return Fail(ok.error());
  }
  return sim;
}

Result<void> VehicleSim::Open() {
  const std::string udp_host = opts_.udp_any_address ? std::string("0.0.0.0") : opts_.address;
  net::UdpOptions udp;
  udp.broadcast = true;
  if (opts_.doip) {
    auto sock =
        net::UdpSocket::Listen(JoinHostPort(udp_host, std::to_string(opts_.doip_port)), udp);
    if (!sock) return Fail(sock.error());
    doip_udp_ = *sock;
    // Reading the bound port back turns a requested port 0 into the port the system chose.
    doip_udp_port_ = doip_udp_->LocalAddr().port;
  }
  if (opts_.hsfz) {
    auto sock =
        net::UdpSocket::Listen(JoinHostPort(udp_host, std::to_string(opts_.hsfz_udp_port)), udp);
    if (!sock) return Fail(sock.error());
    hsfz_udp_ = *sock;
    hsfz_udp_port_ = hsfz_udp_->LocalAddr().port;
  }
  // Copied before ListenTcp, which listens on these fields and stores the chosen ports back.
  doip_tcp_port_ = opts_.doip_port;
  hsfz_tcp_port_ = opts_.hsfz_tcp_port;
  if (auto ok = ListenTcp(); !ok) return ok;
  // UDP and announcement tasks start only once the TCP listeners succeeded.
  if (doip_udp_) tasks_.Spawn([this, s = doip_udp_] { UdpLoop(s, false); });
  if (hsfz_udp_) tasks_.Spawn([this, s = hsfz_udp_] { UdpLoop(s, true); });
  if (opts_.doip && opts_.announce_count > 0) tasks_.Spawn([this] { AnnounceLoop(); });
  return {};
}

Result<void> VehicleSim::ListenTcp() {
  std::lock_guard lock(mu_);
  // Keeps SetTcpMode from reopening listeners once Stop has closed them.
  if (stopped_) return Fail("vehicle simulator stopped");
  // Only missing listeners are created, so this both opens them at start and reopens them after
  // kRefuse. Because the chosen port is stored back, a reopened listener binds the same port as
  // the first one.
  if (opts_.doip && !doip_listener_) {
    auto l = net::Listen(JoinHostPort(opts_.address, std::to_string(doip_tcp_port_)));
    if (!l) return Fail(l.error());
    doip_listener_ = *l;
    doip_tcp_port_ = doip_listener_->Port();
    tasks_.Spawn([this, l = doip_listener_] { AcceptLoop(l, false); });
  }
  if (opts_.hsfz && !hsfz_listener_) {
    auto l = net::Listen(JoinHostPort(opts_.address, std::to_string(hsfz_tcp_port_)));
    if (!l) return Fail(l.error());
    hsfz_listener_ = *l;
    hsfz_tcp_port_ = hsfz_listener_->Port();
    tasks_.Spawn([this, l = hsfz_listener_] { AcceptLoop(l, true); });
  }
  return {};
}

void VehicleSim::Stop() {
  std::list<net::ConnPtr> conns;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (doip_listener_) doip_listener_->Close();
    if (hsfz_listener_) hsfz_listener_->Close();
    // Connections are taken out under mu_ and closed after unlocking; stopped_ makes Track close
    // any connection accepted from now on.
    conns.swap(conns_);
  }
  // Cancelling ends the loops' sleeps. Closed UDP sockets make ReadFrom fail with Closed() true,
  // and closed connections end each serve task's ReadFull, so tasks_.Wait can return.
  cancel_();
  if (doip_udp_) doip_udp_->Close();
  if (hsfz_udp_) hsfz_udp_->Close();
  for (auto& c : conns) c->Close();
  tasks_.Wait();
}

// Modes other than kRefuse make sure both listeners exist. kRefuse closes and drops them, which
// ends their accept loops through ErrClosed; connections already accepted are not closed here.
Result<void> VehicleSim::SetTcpMode(TcpMode mode) {
  tcp_mode_ = mode;
  if (mode != TcpMode::kRefuse) return ListenTcp();
  std::lock_guard lock(mu_);
  if (doip_listener_) doip_listener_->Close();
  if (hsfz_listener_) hsfz_listener_->Close();
  doip_listener_.reset();
  hsfz_listener_.reset();
  return {};
}

// Closes every connection open now; their serve tasks then fail to read and untrack them, while
// the listeners keep accepting.
void VehicleSim::DropConnections() {
  std::list<net::ConnPtr> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) c->Close();
}

void VehicleSim::Track(const net::ConnPtr& conn) {
  std::lock_guard lock(mu_);
  // A connection accepted while Stop runs is closed at once, so it cannot outlive Stop's swap of
  // conns_.
  if (stopped_) {
    conn->Close();
    return;
  }
  conns_.push_back(conn);
}

// remove finds nothing when Stop or DropConnections already took the connection out of conns_.
void VehicleSim::Untrack(const net::ConnPtr& conn) {
  conn->Close();
  std::lock_guard lock(mu_);
  conns_.remove(conn);
}

// Announcement payload in order: VIN, logical address, EID, GID, then the further-action and
// synchronisation bytes. The same message answers matching identification requests.
std::string VehicleSim::AnnouncementMessage() const {
  std::string p = opts_.vin;
  Put16(p, opts_.logical_address);
  p.append(opts_.eid.begin(), opts_.eid.end());
  p.append(opts_.gid.begin(), opts_.gid.end());
  p += '\x00';  // further action: none
  p += '\x00';  // VIN/GID synchronised
  return DoIP(kAnnouncement, p);
}

std::string VehicleSim::HSFZIdentificationMessage() const {
  std::string mac;
  // Each EID byte becomes two upper-case hex digits, e.g. bytes 0A 1B give "0A1B".
  for (auto b : opts_.eid) mac += fmt::format("{:02X}", b);
  return HSFZ(kHSFZIdent,
              fmt::format("DIAGADR{}BMWMAC{}BMWVIN{}", opts_.hsfz_address, mac, opts_.vin));
}

Result<void> VehicleSim::Announce() {
  // Sent from the DoIP UDP socket, so the announcement leaves from the DoIP port.
  if (!doip_udp_) return Fail("no DoIP socket");
  auto to = net::SocketAddr::Parse(opts_.announce_to);
  if (!to) return Fail(to.error());
  return doip_udp_->WriteTo(AnnouncementMessage(), *to);
}

void VehicleSim::AnnounceLoop() {
  for (int i = 0; i < opts_.announce_count; ++i) {
    // The first announcement waits announce_delay and later ones announce_interval. A cancelled
    // ctx_ makes Sleep return false and ends the loop; send errors are ignored.
    if (!Sleep(ctx_, i == 0 ? opts_.announce_delay : opts_.announce_interval)) return;
    (void)Announce();
  }
}

// Bytes derived from each byte's address, so a test can recompute what a memory read returns. For
// address 0x010203 the first byte is 0x03 ^ 0x02 ^ 0x01 = 0x00.
std::string VehicleSim::BulkPattern(std::uint32_t address, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t x = address + static_cast<std::uint32_t>(i);
    out[i] = static_cast<char>(x ^ (x >> 8) ^ (x >> 16));
  }
  return out;
}

std::string VehicleSim::AnswerUDS(std::string_view req) const {
  // An empty answer means no response, and both serve loops then send nothing after the
  // acknowledgement.
  if (req.empty()) return {};
  const std::uint8_t sid = At(req, 0);
  auto negative = [sid](std::uint8_t code) {
    return std::string{'\x7F', static_cast<char>(sid), static_cast<char>(code)};
  };
  constexpr std::uint8_t kWrongLength = 0x13, kOutOfRange = 0x31, kNoSubFunction = 0x12,
                         kNoService = 0x11;
  constexpr std::uint8_t kSuppress = 0x80;
  switch (sid) {
    case 0x10: {  // DiagnosticSessionControl
      if (req.size() != 2) return negative(kWrongLength);
      // With the suppress bit set in the sub-function, no answer is sent.
      if (At(req, 1) & kSuppress) return {};
      // P2 50 ms, P2* 5 s.
      return std::string{'\x50', static_cast<char>(At(req, 1)), '\x00', '\x32', '\x01', '\xF4'};
    }
    case 0x22: {  // ReadDataByIdentifier
      // The request must be the service byte plus whole two-byte identifiers: 22 F1 90 (3 bytes)
      // is one identifier, while a 4-byte request fails as wrong length.
      if (req.size() < 3 || (req.size() - 1) % 2 != 0) return negative(kWrongLength);
      std::string out = "\x62";
      // Each identifier is echoed before its data; a single unknown one turns the whole answer
      // into a negative response.
      for (std::size_t i = 1; i + 1 < req.size(); i += 2) {
        const std::uint16_t did = Be16(req, i);
        Put16(out, did);
        if (did == 0xF190) {
          out += opts_.vin;
        } else if (did == kBulkDID) {
          out += BulkPattern(0, opts_.bulk_size);
        } else {
          return negative(kOutOfRange);
        }
      }
      return out;
    }
    case 0x23: {  // ReadMemoryByAddress
      if (req.size() < 2) return negative(kWrongLength);
      // The high nibble of the format byte is the size field's length and the low nibble the
      // address field's, each 1 to 4 so both fit 32 bits. For example, 23 24 00 01 00 00 00 10
      // reads 16 bytes from 0x00010000.
      const std::size_t size_len = At(req, 1) >> 4, addr_len = At(req, 1) & 0x0F;
      if (size_len == 0 || size_len > 4 || addr_len == 0 || addr_len > 4 ||
          req.size() != 2 + addr_len + size_len) {
        return negative(kWrongLength);
      }
      std::uint32_t address = 0, size = 0;
      for (std::size_t i = 0; i < addr_len; ++i) address = (address << 8) | At(req, 2 + i);
      for (std::size_t i = 0; i < size_len; ++i) size = (size << 8) | At(req, 2 + addr_len + i);
      if (size == 0 || size > kMaxUpload) return negative(kOutOfRange);
      return "\x63" + BulkPattern(address, size);
    }
    case 0x36:  // TransferData
      if (req.size() < 2) return negative(kWrongLength);
      return std::string{'\x76', static_cast<char>(At(req, 1))};
    case 0x3E:  // TesterPresent
      if (req.size() != 2) return negative(kWrongLength);
      // Only sub-function 0 is known, with or without the suppress bit.
      if ((At(req, 1) & ~kSuppress) != 0) return negative(kNoSubFunction);
      if (At(req, 1) & kSuppress) return {};
      return std::string{'\x7E', '\x00'};
    default:
      return negative(kNoService);
  }
}

bool VehicleSim::KnownTarget(std::uint16_t address) const {
  return address == opts_.logical_address ||
         std::find(opts_.ecus.begin(), opts_.ecus.end(), address) != opts_.ecus.end();
}

void VehicleSim::UdpLoop(net::UdpSocketPtr sock, bool hsfz) {
  // own_ip is empty when opts_.address does not parse, and then no datagram counts as the
  // simulator's own.
  const std::optional<IP> own_ip = ParseIP(opts_.address);
  const std::uint16_t own_port = sock->LocalAddr().port;
  char buf[4096];
  while (true) {
    auto got = sock->ReadFrom(buf);
    if (!got) {
      // A closed socket means Stop. Other read errors are retried every 10 ms until ctx_ is
      // cancelled.
      if (sock->Closed()) return;
      if (!Sleep(ctx_, 10ms)) return;
      continue;
    }
    // Our own broadcasts come back to us; never answer them.
    if (got->from.port == own_port && own_ip && got->from.ip == *own_ip) continue;
    // With answer_udp_ false, datagrams are still read but never counted or answered.
    if (!answer_udp_) continue;
    const std::string_view msg(buf, std::min(got->size, sizeof buf));
    std::string reply;
    if (hsfz) {
      // Any datagram of at least 6 bytes whose control word is identification gets the
      // identification message; its length field is not checked.
      if (msg.size() >= 6 && Be16(msg, 4) == kHSFZIdent) {
        ++ident_requests_;
        reply = HSFZIdentificationMessage();
      }
    } else {
      // Anything that is not a well-formed request is ignored: answering garbage on a
      // broadcast port invites loops between entities.
      if (msg.size() < 8 || (At(msg, 0) ^ At(msg, 1)) != 0xFF || Be32(msg, 4) != msg.size() - 8) {
        continue;
      }
      const std::string_view payload = msg.substr(8);
      switch (Be16(msg, 2)) {
        // Every identification request is counted, but only a matching one is answered. The plain
        // request must have no payload, the EID request exactly the six EID bytes, and the VIN
        // request exactly the VIN.
        case kIdentRequest:
          ++ident_requests_;
          if (payload.empty()) reply = AnnouncementMessage();
          break;
        case kIdentRequestEID:
          ++ident_requests_;
          if (payload == std::string_view(reinterpret_cast<const char*>(opts_.eid.data()), 6)) {
            reply = AnnouncementMessage();
          }
          break;
        case kIdentRequestVIN:
          ++ident_requests_;
          if (payload == opts_.vin) reply = AnnouncementMessage();
          break;
        case kEntityStatusRequest: {
          std::string p{'\x00', '\x10'};  // a gateway, 16 sockets
          {
            std::lock_guard lock(mu_);
            // Number of open TCP connections, read under mu_ and capped at 255 to fit one byte.
            p += static_cast<char>(std::min<std::size_t>(conns_.size(), 255));
          }
          // The maximum message size given here is the same bound ServeDoIP enforces on TCP.
          Put32(p, static_cast<std::uint32_t>(kMaxMessage));
          reply = DoIP(kEntityStatusResponse, p);
          break;
        }
        case kPowerModeRequest:
          reply = DoIP(kPowerModeResponse, std::string(1, '\x01'));  // ready
          break;
        default:
          break;
      }
    }
    // Answers go back to the sender's address, and send errors are ignored.
    if (!reply.empty()) (void)sock->WriteTo(reply, got->from);
  }
}

void VehicleSim::AcceptLoop(net::ListenerPtr listener, bool hsfz) {
  while (true) {
    auto conn = listener->Accept();
    if (!conn) {
      // ErrClosed comes from closing the listener in Stop or SetTcpMode and ends the loop. Other
      // accept errors are retried after 10 ms unless ctx_ is cancelled.
      if (Is(conn.error(), ErrClosed)) return;
      if (!Sleep(ctx_, 10ms)) return;
      continue;
    }
    ++accepted_;
    net::ConnPtr c = *conn;
    // Tracked before its task starts, so Stop and DropConnections can close it; the task untracks
    // it once serving ends.
    Track(c);
    tasks_.Spawn([this, c, hsfz] {
      if (hsfz) {
        ServeHSFZ(c);
      } else {
        ServeDoIP(c);
      }
      Untrack(c);
    });
  }
}

void VehicleSim::ServeDoIP(net::ConnPtr conn) {
  // Set only by a successful routing activation on this connection; diagnostic messages from any
  // other source are refused.
  std::optional<std::uint16_t> tester;  // source address with an active route
  char header[8];
  auto send = [&](const std::string& msg) { return conn->Write(msg).has_value(); };
  while (true) {
    if (!net::ReadFull(*conn, header)) return;
    const std::string_view h(header, sizeof header);
    const std::uint16_t type = Be16(h, 2);
    const std::uint32_t len = Be32(h, 4);
    // A bad version pattern or an oversized length closes the connection after a NACK. The
    // oversized payload is never read, so the stream cannot be followed further.
    if ((At(h, 0) ^ At(h, 1)) != 0xFF) {
      if (Serving()) send(Nack(kNackPattern));
      return;
    }
    if (len > kMaxMessage) {
      if (Serving()) send(Nack(kNackTooLarge));
      return;
    }
    std::string payload(len, '\0');
    if (len > 0 && !net::ReadFull(*conn, payload)) return;
    // While Serving() is false, whole messages are still consumed, so the stream stays in step,
    // but nothing is answered.
    if (!Serving()) continue;
    switch (type) {
      case kRoutingRequest: {
        // Routing activation payload: 2-byte source, 1-byte activation type and 4 reserved bytes,
        // optionally 4 more, hence 7 or 11 bytes.
        if (len != 7 && len != 11) {
          send(Nack(kNackLength));
          return;
        }
        ++activations_;
        const std::uint16_t source = Be16(payload, 0);
        const std::uint8_t activation = At(payload, 2);
        // Activation types 0x00, 0x01 and 0xE0 succeed. Any other gets the unsupported-type code,
        // and the connection is closed after that response.
        const bool supported = activation == 0x00 || activation == 0x01 || activation == 0xE0;
        std::string p = Addresses(source, opts_.logical_address);
        p += static_cast<char>(supported ? kRoutingOK : kRoutingUnsupportedType);
        p.append(4, '\0');
        // The route is recorded only after the positive response was sent.
        if (!send(DoIP(kRoutingResponse, p)) || !supported) return;
        tester = source;
        break;
      }
      case kDiagMessage: {
        // At least 2 source, 2 target and 1 UDS byte.
        if (len < 5) {
          send(Nack(kNackLength));
          return;
        }
        ++diag_requests_;
        const std::uint16_t source = Be16(payload, 0), target = Be16(payload, 2);
        // Replies swap the addresses, so they go from the target back to the tester.
        const std::string back = Addresses(target, source);
        // A source without an activated route ends the connection after the NACK, while an unknown
        // target only NACKs that message.
        if (!tester || *tester != source) {
          send(DoIP(kDiagNack, back + static_cast<char>(kDiagInvalidSource)));
          return;
        }
        if (!KnownTarget(target)) {
          if (!send(DoIP(kDiagNack, back + static_cast<char>(kDiagUnknownTarget)))) return;
          break;
        }
        // The acknowledgement always goes before the answer, which is the order DoIPTester::Ask
        // reads them in; a suppressed UDS answer leaves only the acknowledgement.
        if (!send(DoIP(kDiagAck, back + '\x00'))) return;
        const std::string answer = AnswerUDS(std::string_view(payload).substr(4));
        if (!answer.empty() && !send(DoIP(kDiagMessage, back + answer))) return;
        break;
      }
      case kAliveCheckResponse:
        break;
      default:
        if (!send(Nack(kNackUnknownType))) return;
        break;
    }
  }
}

// HSFZ needs no routing activation. The connection ends on an oversized length, a read error or a
// failed write.
void VehicleSim::ServeHSFZ(net::ConnPtr conn) {
  char header[6];
  auto send = [&](const std::string& msg) { return conn->Write(msg).has_value(); };
  while (true) {
    if (!net::ReadFull(*conn, header)) return;
    const std::string_view h(header, sizeof header);
    const std::uint32_t len = Be32(h, 0);
    const std::uint16_t control = Be16(h, 4);
    if (len > kMaxMessage) {
      if (Serving()) send(HSFZ(kHSFZTooLarge, {}));
      return;
    }
    std::string payload(len, '\0');
    if (len > 0 && !net::ReadFull(*conn, payload)) return;
    if (!Serving()) continue;
    bool ok = true;
    switch (control) {
      case kHSFZDiag: {
        // A diagnostic payload is 1 source byte, 1 target byte and at least 1 UDS byte; a shorter
        // one gets a format error, but the connection stays open.
        if (len < 3) {
          ok = send(HSFZ(kHSFZBadFormat, {}));
          break;
        }
        ++diag_requests_;
        const char source = payload[0], target = payload[1];
        // A wrong target is answered with the two address bytes echoed, and the connection stays
        // open.
        if (static_cast<std::uint8_t>(target) != opts_.hsfz_address) {
          ok = send(HSFZ(kHSFZBadTarget, payload.substr(0, 2)));
          break;
        }
        // The gateway acknowledges by echoing the request.
        ok = send(HSFZ(kHSFZAck, payload));
        const std::string answer = AnswerUDS(std::string_view(payload).substr(2));
        if (ok && !answer.empty()) {
          ok = send(HSFZ(kHSFZDiag, std::string{target, source} + answer));
        }
        break;
      }
      case kHSFZIdent:
        ++ident_requests_;
        ok = send(HSFZIdentificationMessage());
        break;
      case kHSFZAlive:
        break;
      default:
        // Unknown control words get the bad-control reply, and serving continues.
        ok = send(HSFZ(kHSFZBadControl, {}));
        break;
    }
    if (!ok) return;
  }
}

}  // namespace velkaro::test
