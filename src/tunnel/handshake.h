// Session set-up: the hello that proves knowledge of a shared secret, bound to the TLS
// connection it travels on, the control bytes of a waiting side, and the end-to-end layer.
//
// Both layers use the same exchange: the outer one toward the relay or a listening peer keyed
// with the access token, the inner one between the two sides keyed with the session key. The
// proofs cover the connection's keying-material exporter value, so a party that terminated TLS
// in the middle cannot produce them; that is why certificates are not checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "net/conn.h"
#include "net/tls.h"

namespace velkaro::tunnel {

inline constexpr std::uint8_t kRoleCar = 'C';
inline constexpr std::uint8_t kRoleDiag = 'D';

// Control bytes of a relay or listener to a side that waits for its peer.
inline constexpr char kCtlWaiting = 'W';
inline constexpr char kCtlPaired = 'P';
inline constexpr char kCtlBusy = 'B';
inline constexpr char kCtlSameRole = 'X';

inline constexpr std::string_view kHelloMagic = "VELKARO1";
inline constexpr std::size_t kMaxSessionText = 255;
inline constexpr std::size_t kProofSize = 32;

// The whole exchange must finish within this time.
inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(15);
// A relay sends a keep-alive byte well within this time while a side waits.
inline constexpr Duration kWaitByteTimeout = std::chrono::seconds(60);

extern const Error ErrAuth;  // "неверный токен (ключ доступа)"
extern const Error ErrBusy;  // "сессия занята другим компьютером"
extern const Error ErrSessionKey;  // "ключ сессии не совпадает: нужен свежий код подключения"

struct HandshakeOptions {
  Duration timeout = kHandshakeTimeout;
};

// Client side: TLS handshake, hello with the client proof, and the check of the server's proof.
// Runs on the task that owns `conn`.
Result<void> ClientHandshake(net::TlsConn& conn, std::string_view secret, std::string_view session,
                             std::uint8_t role, const HandshakeOptions& options = {});

struct Hello {
  std::uint8_t role = 0;
  std::string session;
};

// Server side: TLS handshake, the client's hello and proof, and the answer. A wrong proof is
// answered with status 1 and gives ErrAuth.
Result<Hello> ServerHandshake(net::TlsConn& conn, std::string_view secret,
                              const HandshakeOptions& options = {});

// Waits for the control byte that ends the waiting: 'P' gives success, 'B' ErrBusy, 'X' and
// others an error. At most `timeout` between two bytes.
Result<void> waitPaired(net::Conn& conn, Duration timeout = kWaitByteTimeout);

// Runs the end-to-end layer over the connection the outer layer left open. The car side is
// always the TLS server, the diag side the client. A wrong key on either side is ErrSessionKey.
// On failure `conn` is closed.
Result<net::ConnPtr> e2eWrap(net::ConnPtr conn, std::uint8_t role, std::string_view key,
                             const HandshakeOptions& options = {});

// The pieces of the exchange as plain bytes, so that they can be checked without a connection.
// The exporter value is the connection's keying-material export (32 bytes).
inline constexpr std::size_t kHelloHead = 10;  // magic, role, session length
inline constexpr std::size_t kReplySize = 1 + kProofSize;
// The whole hello: magic, role, session length and text, client proof. `session` must not be
// longer than kMaxSessionText.
std::string makeHello(std::string_view secret, std::uint8_t role, std::string_view session,
                      std::string_view exporter);
// The number of bytes that follow the first kHelloHead bytes of a hello (session text and
// proof): ErrUnexpectedEOF for fewer bytes, "неизвестный протокол" for a wrong magic,
// "неизвестная роль" for another role letter.
Result<std::size_t> helloRest(std::string_view head);
// The role and session of a complete hello whose proof matches; ErrAuth when it does not.
Result<Hello> checkHello(std::string_view hello, std::string_view secret,
                         std::string_view exporter);
// The server's answer: status 0 and the server proof, or status 1 and 32 zero bytes.
std::string makeReply(bool accepted, std::string_view secret, std::string_view exporter);
// Checks a kReplySize-byte answer: ErrAuth for status 1, an error for another status or a
// server proof that does not match.
Result<void> checkReply(std::string_view reply, std::string_view secret, std::string_view exporter);

// "car" for 'C', "diag" for 'D', otherwise "?" and the byte in single quotes.
std::string RoleName(std::uint8_t role);
// The name of the opposite role: "diag" for 'C', "car" for anything else.
std::string OtherRole(std::uint8_t role);
// Splits a hello's session text at its first zero byte into session name and instance.
std::pair<std::string, std::string> SplitSession(std::string_view text);
// The session name cut to 8 bytes and "…" for log lines.
std::string ShortSession(std::string_view name);

// HMAC-SHA256 over parts fed as a 4-byte big-endian length and the bytes.
std::string authMAC(std::string_view secret, std::initializer_list<std::string_view> parts);

}  // namespace velkaro::tunnel
