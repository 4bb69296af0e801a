/*
 * Implements both ends of the session set-up and the end-to-end layer built on it. ClientHandshake
 * and ServerHandshake each run the TLS handshake under one deadline and take the connection's
 * exported keying material. They then exchange the hello (built by makeHello, read in two steps
 * through helloRest, verified by checkHello) and the fixed-size reply (makeReply, checkReply).
 * Both proofs are authMAC values over length-prefixed parts that include the exported value.
 * waitPaired consumes control bytes until pairing, and e2eWrap repeats the exchange over an
 * existing connection, keyed with the session key, with the car as TLS server.
 */
#include "tunnel/handshake.h"

#include <array>
#include <mutex>

#include "base/format.h"
#include "buildinfo/buildinfo.h"
#include "crypto/hash.h"

namespace velkaro::tunnel {

const Error ErrAuth = Error::New("неверный токен (ключ доступа)");
const Error ErrBusy = Error::New("сессия занята другим компьютером");
const Error ErrSessionKey = Error::New("ключ сессии не совпадает: нужен свежий код подключения");

namespace {

// Values of the reply's first byte; checkReply reports any other value as an unknown server
// answer.
constexpr char kStatusAccepted = 0;
constexpr char kStatusRejected = 1;

// Encodes the low 32 bits of n, most significant byte first: 5 gives the bytes 00 00 00 05.
std::string BigEndian32(std::size_t n) {
  return {static_cast<char>(n >> 24 & 0xff), static_cast<char>(n >> 16 & 0xff),
          static_cast<char>(n >> 8 & 0xff), static_cast<char>(n & 0xff)};
}

std::string Label(std::uint8_t label) { return std::string(1, static_cast<char>(label)); }

// The client label comes first, and role and session are covered, so the proof also binds what the
// hello claims about the role and session, not only the secret.
std::string ClientProof(std::string_view secret, std::uint8_t role, std::string_view session,
                        std::string_view exporter) {
  std::string role_byte(1, static_cast<char>(role));
  return authMAC(secret, {Label(buildinfo::kClientLabel), role_byte, session, exporter});
}

std::string ServerProof(std::string_view secret, std::string_view exporter) {
  return authMAC(secret, {Label(buildinfo::kServerLabel), exporter});
}

// Both ends of one TLS connection export the same 32 bytes under the build's label, which ties
// each proof to this particular connection.
Result<std::string> channelKey(const net::TlsConn& conn) {
  return conn.ExportKeyingMaterial(buildinfo::kExporterLabel, 32);
}

// Bounds the whole exchange and clears the deadline whatever the outcome.
class HandshakeDeadline {
 public:
  // The deadline covers reads and writes. The destructor clears it on every return path, errors
  // included, so later traffic is not cut off by a handshake deadline.
  HandshakeDeadline(net::Conn& conn, Duration timeout) : conn_(conn) {
    conn_.SetDeadline(Clock::now() + timeout);
  }
  ~HandshakeDeadline() { conn_.SetDeadline(std::nullopt); }
  HandshakeDeadline(const HandshakeDeadline&) = delete;
  HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;

 private:
  net::Conn& conn_;
};

}  // namespace

// Each part is fed after its 4-byte length, so different splits of the same bytes give different
// MACs: ("ab", "c") feeds 00000002 ab 00000001 c, while ("a", "bc") feeds 00000001 a 00000002 bc.
std::string authMAC(std::string_view secret, std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    joined += BigEndian32(p.size());
    joined.append(p);
  }
  return crypto::HmacSha256(secret, joined);
}

Result<void> ClientHandshake(net::TlsConn& conn, std::string_view secret, std::string_view session,
                             std::uint8_t role, const HandshakeOptions& options) {
  // Checked before any network step because makeHello stores the length in one byte; a length of
  // 256 would be written as 0.
  if (session.size() > kMaxSessionText) return Fail("слишком длинное имя сессии");
  HandshakeDeadline deadline(conn, options.timeout);
  if (auto r = conn.Handshake(); !r) return Fail(Wrapf(r.error(), "TLS: {}", r.error()));
  auto exporter = channelKey(conn);
  if (!exporter) return Fail(exporter.error());

  if (auto r = conn.Write(makeHello(secret, role, session, *exporter)); !r) return r;

  // A reply always has kReplySize bytes, refusals included, so a single fixed-size read takes the
  // whole answer.
  std::array<char, kReplySize> reply{};
  if (auto r = net::ReadFull(conn, reply); !r) {
    return Fail(Wrapf(r.error(), "нет ответа на авторизацию: {}", r.error()));
  }
  return checkReply(std::string_view(reply.data(), reply.size()), secret, *exporter);
}

Result<Hello> ServerHandshake(net::TlsConn& conn, std::string_view secret,
                              const HandshakeOptions& options) {
  HandshakeDeadline deadline(conn, options.timeout);
  if (auto r = conn.Handshake(); !r) return Fail(Wrapf(r.error(), "TLS: {}", r.error()));
  auto exporter = channelKey(conn);
  if (!exporter) return Fail(exporter.error());

  // Read in two steps: first the 10 fixed bytes, whose length byte gives the rest. With a 3-byte
  // session, helloRest returns 3 + 32 = 35, the buffer grows to 45 bytes, and the second read
  // fills bytes 10 to 44.
  std::string hello(kHelloHead, '\0');
  if (auto r = net::ReadFull(conn, hello); !r) return Fail(r.error());
  auto rest = helloRest(hello);
  if (!rest) return Fail(rest.error());
  hello.resize(kHelloHead + *rest);
  if (auto r = net::ReadFull(conn, std::span<char>(hello).subspan(kHelloHead)); !r) {
    return Fail(r.error());
  }

  auto checked = checkHello(hello, secret, *exporter);
  // Only a wrong proof gets a refusal. A bad magic, an unknown role or a short read ends without
  // any answer.
  if (!checked) {
    // A write failure is of no interest: the peer is refused either way.
    if (Is(checked.error(), ErrAuth)) (void)conn.Write(makeReply(false, secret, *exporter));
    return checked;
  }
  if (auto r = conn.Write(makeReply(true, secret, *exporter)); !r) return Fail(r.error());
  return checked;
}

std::string makeHello(std::string_view secret, std::uint8_t role, std::string_view session,
                      std::string_view exporter) {
  // Layout: 8 magic bytes, the role at index 8, the session length at index 9, the session text,
  // then the 32-byte proof.
  std::string hello(kHelloMagic);
  hello += static_cast<char>(role);
  hello += static_cast<char>(session.size());
  hello.append(session);
  hello += ClientProof(secret, role, session, exporter);
  return hello;
}

Result<std::size_t> helloRest(std::string_view head) {
  if (head.size() < kHelloHead) return Fail(ErrUnexpectedEOF);
  // The magic is checked before the role, so a peer speaking another protocol gets the protocol
  // error rather than a role error.
  if (head.substr(0, kHelloMagic.size()) != kHelloMagic) return Fail("неизвестный протокол");
  auto role = static_cast<std::uint8_t>(head[8]);
  if (role != kRoleCar && role != kRoleDiag) return Fail("неизвестная роль");
  // The byte goes through unsigned char so that lengths above 127 do not turn negative before
  // widening.
  return static_cast<std::size_t>(static_cast<unsigned char>(head[9])) + kProofSize;
}

Result<Hello> checkHello(std::string_view hello, std::string_view secret,
                         std::string_view exporter) {
  auto rest = helloRest(hello);
  if (!rest) return Fail(rest.error());
  // Catches a hello that is longer or shorter than its own length byte declares.
  if (hello.size() != kHelloHead + *rest) return Fail(ErrUnexpectedEOF);
  auto role = static_cast<std::uint8_t>(hello[8]);
  std::string_view session = hello.substr(kHelloHead, *rest - kProofSize);
  std::string_view proof = hello.substr(kHelloHead + session.size());
  // The comparison takes the same time however many leading bytes match.
  if (!crypto::ConstantTimeEqual(proof, ClientProof(secret, role, session, exporter))) {
    return Fail(ErrAuth);
  }
  return Hello{role, std::string(session)};
}

std::string makeReply(bool accepted, std::string_view secret, std::string_view exporter) {
  if (!accepted) {
    // The refusal is padded with zeros to the full reply size, so the client's fixed-size read
    // still completes.
    std::string refusal(kReplySize, '\0');
    refusal[0] = kStatusRejected;
    return refusal;
  }
  std::string answer(1, kStatusAccepted);
  answer += ServerProof(secret, exporter);
  return answer;
}

Result<void> checkReply(std::string_view reply, std::string_view secret,
                        std::string_view exporter) {
  if (reply.size() != kReplySize) return Fail(ErrUnexpectedEOF);
  if (reply[0] == kStatusRejected) return Fail(ErrAuth);
  if (reply[0] != kStatusAccepted) {
    return Fail(Errorf("неизвестный ответ сервера {}", static_cast<unsigned char>(reply[0])));
  }
  if (!crypto::ConstantTimeEqual(reply.substr(1), ServerProof(secret, exporter))) {
    return Fail("другая сторона не подтвердила токен (возможен перехват соединения)");
  }
  return {};
}

Result<void> waitPaired(net::Conn& conn, Duration timeout) {
  for (;;) {
    // The deadline is renewed before each byte. `timeout` therefore bounds the gap between
    // keep-alive 'W' bytes, not the whole wait.
    conn.SetReadDeadline(Clock::now() + timeout);
    std::array<char, 1> b{};
    if (auto r = net::ReadFull(conn, b); !r) return Fail(r.error());
    switch (b[0]) {
      case kCtlWaiting:
        continue;
      case kCtlPaired:
        // Cleared only on pairing, so reads on the paired connection carry no deadline from this
        // wait.
        conn.SetReadDeadline(std::nullopt);
        return {};
      case kCtlBusy:
        return Fail(ErrBusy);
      case kCtlSameRole:
        return Fail("отклонено другой стороной (одинаковые роли?)");
      default:
        return Fail(
            Errorf("неожиданный байт управления 0x{:02X}", static_cast<unsigned char>(b[0])));
    }
  }
}

namespace {

// The end-to-end server identity is made once per process; a failure to make it is final.
Result<net::TlsConfigPtr> E2EServerConfig() {
  // call_once builds the config once, even with concurrent callers. Every later call returns the
  // stored result, whether success or error.
  static std::once_flag once;
  static std::optional<Result<net::TlsConfigPtr>> config;
  std::call_once(once, [] { config = net::TLSServerConfig(); });
  return *config;
}

Error E2EError(const Error& err) {
  // On the inner layer the secret is the session key, so a wrong proof there becomes
  // ErrSessionKey. Other errors keep their cause under a prefix.
  if (Is(err, ErrAuth)) return ErrSessionKey;
  return Wrapf(err, "сквозное шифрование: {}", err);
}

}  // namespace

Result<net::ConnPtr> e2eWrap(net::ConnPtr conn, std::uint8_t role, std::string_view key,
                             const HandshakeOptions& options) {
  // Car side: each failure path closes the connection, first the raw one and then the TLS wrapper
  // once it exists.
  if (role == kRoleCar) {
    auto config = E2EServerConfig();
    if (!config) {
      conn->Close();
      return Fail(config.error());
    }
    auto tls = net::TlsConn::Server(conn, *config);
    if (!tls) {
      conn->Close();
      return Fail(E2EError(tls.error()));
    }
    auto hello = ServerHandshake(**tls, key, options);
    if (!hello) {
      (*tls)->Close();
      return Fail(E2EError(hello.error()));
    }
    // The car accepts only a hello that carries the diag role.
    if (hello->role != kRoleDiag) {
      (*tls)->Close();
      return Fail("на другой стороне тоже выбрано «У автомобиля»");
    }
    return net::ConnPtr(*tls);
  }
  auto config = net::TlsClientConfig();
  if (!config) {
    conn->Close();
    return Fail(config.error());
  }
  auto tls = net::TlsConn::Client(conn, *config);
  if (!tls) {
    conn->Close();
    return Fail(E2EError(tls.error()));
  }
  // The client side sends the fixed session text "e2e" and its own role.
  if (auto r = ClientHandshake(**tls, key, "e2e", role, options); !r) {
    (*tls)->Close();
    return Fail(E2EError(r.error()));
  }
  return net::ConnPtr(*tls);
}

std::string RoleName(std::uint8_t role) {
  if (role == kRoleCar) return "car";
  if (role == kRoleDiag) return "diag";
  return "?" + QuoteByte(role);
}

// Any byte other than 'C', unknown ones included, gives "car".
std::string OtherRole(std::uint8_t role) { return role == kRoleCar ? "diag" : "car"; }

std::pair<std::string, std::string> SplitSession(std::string_view text) {
  auto zero = text.find('\0');
  // Without a zero byte the whole text is the name and the instance is empty; "shop\0a1" gives
  // ("shop", "a1").
  if (zero == std::string_view::npos) return {std::string(text), {}};
  return {std::string(text.substr(0, zero)), std::string(text.substr(zero + 1))};
}

std::string ShortSession(std::string_view name) { return Shorten(name, 8); }

}  // namespace velkaro::tunnel
