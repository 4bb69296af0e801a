/*
 * Tests the tunnel handshake. The client sends a hello carrying a role, session text and a proof
 * computed from the shared token and the TLS connection's exporter material; the server checks it
 * and answers with a reply that the client verifies in turn. Most cases run real TLS over loopback
 * TCP built by MakeTlsPair, or over in-memory pipes. One side always runs on its own thread,
 * because each end blocks until the other writes. Further tests cover waitPaired's control bytes,
 * the e2eWrap inner layer, the connectionless hello and reply byte functions, and the name
 * helpers.
 */
#include "tunnel/handshake.h"

#include <gtest/gtest.h>

#include <thread>

#include "buildinfo/buildinfo.h"
#include "harness.h"
#include "net/tcp.h"
#include "net/tls.h"
#include "support/pipe_conn.h"

namespace velkaro::tunnel {
namespace {

using namespace std::chrono_literals;
using harness::LogCapture;

// A TLS client and server over one loopback TCP connection.
struct TlsPair {
  std::shared_ptr<net::TlsConn> client, server;
};

// Port 0 lets the system pick a free port. Accept runs on a thread because it blocks until Dial
// connects. Both TLS wrappers are only created here; the TLS handshake happens later, inside the
// handshake functions or through an explicit Handshake call.
TlsPair MakeTlsPair() {
  auto listener = net::Listen("127.0.0.1:0");
  EXPECT_TRUE(listener);
  std::shared_ptr<net::TcpConn> accepted;
  std::thread accept([&] { accepted = *(*listener)->Accept(); });
  auto dialed =
      net::Dial(Context::Background(), "127.0.0.1:" + std::to_string((*listener)->Port()));
  accept.join();
  EXPECT_TRUE(dialed);
  return {*net::TlsConn::Client(*dialed, *net::TlsClientConfig()),
          *net::TlsConn::Server(accepted, *net::TLSServerConfig())};
}

// The results of one exchange. The client learns only success or failure, while the server also
// gets the parsed Hello.
struct Outcome {
  Result<void> client;
  Result<Hello> server;
};

Outcome Exchange(std::string_view client_secret, std::string_view server_secret,
                 std::string session, std::uint8_t role = kRoleDiag) {
  auto pair = MakeTlsPair();
  // The server result starts as a failure so that it holds a value until the thread assigns it.
  Outcome out{Result<void>{}, Fail("not run")};
  // The server runs on a thread while the client runs here, since each waits for the other's
  // bytes. Both connections are closed only after the join.
  std::thread server([&] { out.server = ServerHandshake(*pair.server, server_secret); });
  out.client = ClientHandshake(*pair.client, client_secret, session, role);
  server.join();
  pair.client->Close();
  pair.server->Close();
  return out;
}

TEST(HandshakeTest, MatchingSecretsPairUp) {
  std::string session = std::string("s-garage") + '\0' + "inst123";
  auto out = Exchange("token-0123456789", "token-0123456789", session, kRoleCar);
  ASSERT_TRUE(out.client) << out.client.error().Message();
  ASSERT_TRUE(out.server);
  EXPECT_EQ(out.server->role, kRoleCar);
  EXPECT_EQ(out.server->session, session);
  auto [name, instance] = SplitSession(out.server->session);
  EXPECT_EQ(name, "s-garage");
  EXPECT_EQ(instance, "inst123");
}

TEST(HandshakeTest, SessionTextLimits) {
  // 255 characters is the longest session that passes, and 256 fails. This is consistent with a
  // one-byte length field.
  auto longest = Exchange("k", "k", std::string(255, 'a'));
  EXPECT_TRUE(longest.client);
  EXPECT_EQ(longest.server->session.size(), 255u);

  auto empty = Exchange("k", "k", "");
  EXPECT_TRUE(empty.client);
  EXPECT_EQ(empty.server->session, "");

  // Too long fails before the TLS handshake: the client writes nothing at all.
  auto [a, b] = test::PipePair();
  auto tls = *net::TlsConn::Client(a, *net::TlsClientConfig());
  // The pipe has no server behind it. The call can only return at once because the length check
  // comes before any TLS bytes are sent.
  auto r = ClientHandshake(*tls, "k", std::string(256, 'a'), kRoleDiag);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "слишком длинное имя сессии");
  // Nothing buffered on the far end proves that the client did not even start the TLS handshake.
  EXPECT_EQ(b->Buffered(), 0u);
}

TEST(HandshakeTest, WrongSecretIsErrAuthOnBothSides) {
  auto out = Exchange("client-token", "server-token", "s");
  ASSERT_FALSE(out.client);
  EXPECT_TRUE(Is(out.client.error(), ErrAuth)) << out.client.error().Message();
  ASSERT_FALSE(out.server);
  EXPECT_TRUE(Is(out.server.error(), ErrAuth));
  EXPECT_EQ(out.client.error().Message(), "неверный токен (ключ доступа)");
}

// What a server makes of hand-written hellos.
TEST(HandshakeTest, ServerRejectsMalformedHellos) {
  // Each hello is hand-written, laid out as an 8-byte magic, a role byte, a session length byte,
  // the session, and 32 filler bytes that stand in for the proof.
  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"wrong magic", "VELKARO2D\x01s" + std::string(32, 'p'), "неизвестный протокол"},
      {"wrong role", "VELKARO1Z\x01s" + std::string(32, 'p'), "неизвестная роль"},
      {"truncated", "VELKARO1D\x05s", "EOF"},
  };
  for (const auto& tc : cases) {
    auto pair = MakeTlsPair();
    Result<Hello> got = Fail("not run");
    std::thread server([&] { got = ServerHandshake(*pair.server, "k"); });
    ASSERT_TRUE(pair.client->Handshake());
    ASSERT_TRUE(pair.client->Write(tc.bytes));
    // The truncated hello declares a 5-byte session but carries 1 byte. Closing the client makes
    // the server's read end in EOF instead of waiting.
    if (tc.name == "truncated") pair.client->Close();
    server.join();
    ASSERT_FALSE(got) << tc.name;
    EXPECT_NE(got.error().Message().find(tc.error), std::string::npos)
        << tc.name << ": " << got.error().Message();
    pair.client->Close();
    pair.server->Close();
  }
}

TEST(HandshakeTest, SilentPeerEndsAtTheDeadline) {
  auto pair = MakeTlsPair();
  // The short timeout keeps the test fast. The server must give up on its own because the client
  // never sends a hello.
  HandshakeOptions fast{.timeout = 100ms};
  Result<Hello> got = Fail("not run");
  std::thread server([&] { got = ServerHandshake(*pair.server, "k", fast); });
  ASSERT_TRUE(pair.client->Handshake());  // TLS only, then silence
  server.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrTimeout)) << got.error().Message();
  pair.client->Close();
  pair.server->Close();
}

// A man in the middle that knows the token terminates TLS on both hops and re-signs the hello
// for its own hop to the server; the server's proof then covers the wrong connection.
TEST(HandshakeTest, ManInTheMiddleIsDetected) {
  const std::string token = "shared-token-0123";
  auto to_mitm = MakeTlsPair();    // client -> mitm
  auto to_server = MakeTlsPair();  // mitm -> server
  Result<Hello> server_side = Fail("not run");
  std::thread server([&] { server_side = ServerHandshake(*to_server.server, token); });
  std::thread mitm([&] {
    ASSERT_TRUE(to_mitm.server->Handshake());
    ASSERT_TRUE(to_server.client->Handshake());
    // The hello for session "s" is 10 head bytes, 1 session byte and a 32-byte proof.
    std::string hello(10 + 1 + 32, '\0');
    ASSERT_TRUE(net::ReadFull(*to_mitm.server, hello));
    // The exporter comes from the mitm-to-server hop, so the forged proof matches what the server
    // computes on its own connection.
    auto exporter = *to_server.client->ExportKeyingMaterial(buildinfo::kExporterLabel, 32);
    std::string role(1, hello[8]);
    std::string session = hello.substr(10, 1);
    // The proof is rebuilt exactly as a client would build it: the token over the client label,
    // role, session and exporter.
    std::string proof = authMAC(token, {std::string(1, static_cast<char>(buildinfo::kClientLabel)),
                                        role, session, exporter});
    // The first 11 bytes (head plus session) are kept and only the proof is replaced.
    ASSERT_TRUE(to_server.client->Write(hello.substr(0, 11) + proof));
    std::string reply(33, '\0');
    ASSERT_TRUE(net::ReadFull(*to_server.client, reply));
    // The server's reply is bound to the server's hop, so it cannot match the exporter the client
    // sees on its own hop. That mismatch is what the client detects.
    ASSERT_TRUE(to_mitm.server->Write(reply));  // forwarded unchanged
  });
  auto r = ClientHandshake(*to_mitm.client, token, "s", kRoleDiag);
  mitm.join();
  server.join();
  EXPECT_TRUE(server_side);  // the server was fooled...
  ASSERT_FALSE(r);           // ...the client was not
  EXPECT_EQ(r.error().Message(),
            "другая сторона не подтвердила токен (возможен перехват соединения)");
  for (auto* p : {&to_mitm, &to_server}) {
    p->client->Close();
    p->server->Close();
  }
}

// The control bytes as the cases show them: W keeps waiting, P means paired, B means busy, X means
// refused, and any other byte fails with its hex value.
TEST(WaitPairedTest, ControlBytes) {
  struct Case {
    std::string bytes;
    std::string error;  // empty: success
  } cases[] = {
      {"WWWP", ""},
      {"P", ""},
      {"WB", "сессия занята другим компьютером"},
      {"X", "отклонено другой стороной (одинаковые роли?)"},
      {"WZ", "неожиданный байт управления 0x5A"},
      {std::string(1, '\x07'), "неожиданный байт управления 0x07"},
  };
  for (const auto& tc : cases) {
    auto [a, b] = test::PipePair();
    ASSERT_TRUE(b->Write(tc.bytes));
    // The bytes are already buffered, so a one-second limit is never reached in these cases.
    auto r = waitPaired(*a, 1s);
    if (tc.error.empty()) {
      EXPECT_TRUE(r) << tc.bytes;
    } else {
      ASSERT_FALSE(r) << tc.bytes;
      EXPECT_EQ(r.error().Message(), tc.error);
    }
  }
  auto [a, b] = test::PipePair();
  ASSERT_TRUE(b->Write("B"));
  // Called without a timeout argument, the default is used. B maps to ErrBusy.
  EXPECT_TRUE(Is(waitPaired(*a).error(), ErrBusy));
}

TEST(WaitPairedTest, KeepAliveBytesKeepItWaitingAndSilenceEndsIt) {
  auto [a, b] = test::PipePair();
  std::thread relay([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(20ms);
      (void)b->Write("W");
    }
  });
  // Each byte comes well within the limit; then nothing comes at all.
  auto r = waitPaired(*a, 150ms);
  relay.join();
  // After the fifth W the relay stops writing, so the wait runs into its limit and ends in
  // ErrTimeout.
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
}

// Runs e2eWrap on both ends of a pipe and returns both outcomes.
std::pair<Result<net::ConnPtr>, Result<net::ConnPtr>> Wrap(std::uint8_t role_a, std::string key_a,
                                                           std::uint8_t role_b, std::string key_b) {
  auto [a, b] = test::PipePair();
  Result<net::ConnPtr> ra = Fail("not run");
  // Both ends of e2eWrap block on each other, so one runs on a thread. The pipe end is copied into
  // the lambda.
  std::thread t([&, a = a] { ra = e2eWrap(a, role_a, key_a); });
  auto rb = e2eWrap(b, role_b, key_b);
  t.join();
  return {std::move(ra), std::move(rb)};
}

TEST(E2ETest, SidesWithTheSameKeyTalk) {
  auto [car, diag] = Wrap(kRoleCar, "session-key", kRoleDiag, "session-key");
  ASSERT_TRUE(car) << car.error().Message();
  ASSERT_TRUE(diag) << diag.error().Message();
  ASSERT_TRUE((*diag)->Write("ping through the inner layer"));
  std::string got(28, '\0');
  ASSERT_TRUE(net::ReadFull(**car, got));
  EXPECT_EQ(got, "ping through the inner layer");
  (*car)->Close();
  (*diag)->Close();
}

TEST(E2ETest, DifferentKeysAreSessionKeyErrorsOnBothSides) {
  auto [car, diag] = Wrap(kRoleCar, "key-one", kRoleDiag, "key-two");
  ASSERT_FALSE(car);
  ASSERT_FALSE(diag);
  EXPECT_TRUE(Is(car.error(), ErrSessionKey));
  EXPECT_TRUE(Is(diag.error(), ErrSessionKey));
  EXPECT_EQ(diag.error().Message(), "ключ сессии не совпадает: нужен свежий код подключения");
}

TEST(E2ETest, CarMeetingACarIsRefused) {
  auto [a, b] = test::PipePair();
  Result<net::ConnPtr> car = Fail("not run");
  // The car end of e2eWrap is met by a hand-made ClientHandshake that also claims the car role, so
  // the wrap must refuse it.
  std::thread t([&, a = a] { car = e2eWrap(a, kRoleCar, "k"); });
  // An end-to-end client that claims the car role.
  auto tls = *net::TlsConn::Client(b, *net::TlsClientConfig());
  (void)ClientHandshake(*tls, "k", "e2e", kRoleCar);
  t.join();
  ASSERT_FALSE(car);
  EXPECT_EQ(car.error().Message(), "на другой стороне тоже выбрано «У автомобиля»");
  tls->Close();
}

TEST(E2ETest, BrokenTransportIsWrapped) {
  auto [a, b] = test::PipePair();
  b->Close();
  auto r = e2eWrap(a, kRoleDiag, "k");
  ASSERT_FALSE(r);
  // rfind at position 0 checks only that the message starts with the given prefix, so the wrapped
  // TLS error text may follow.
  EXPECT_EQ(r.error().Message().rfind("сквозное шифрование: TLS: ", 0), 0u) << r.error().Message();
}

// The hello and the reply as bytes, without a connection: what a peer may send and how it is
// judged.
TEST(HelloBytesTest, OnlyTheRightProofIsAccepted) {
  const std::string exporter(32, 'e');
  const std::string session("s\0i", 3);
  const std::string hello = makeHello("k", kRoleDiag, session, exporter);
  // The hello length is the head, plus the 3 session bytes, plus the proof.
  ASSERT_EQ(hello.size(), kHelloHead + 3 + kProofSize);
  auto ok = checkHello(hello, "k", exporter);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->role, kRoleDiag);
  EXPECT_EQ(ok->session, session);

  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"wrong secret", makeHello("other", kRoleDiag, "s", exporter), ErrAuth.Message()},
      {"other exporter", makeHello("k", kRoleDiag, "s", std::string(32, 'x')), ErrAuth.Message()},
      {"one byte short", hello.substr(0, hello.size() - 1), "unexpected EOF"},
      {"one byte more", hello + "x", "unexpected EOF"},
      {"head only", hello.substr(0, kHelloHead - 1), "unexpected EOF"},
      {"wrong magic", "VELKARO2" + hello.substr(8), "неизвестный протокол"},
      {"wrong role", "VELKARO1Z" + hello.substr(9), "неизвестная роль"},
  };
  for (const auto& tc : cases) {
    auto got = checkHello(tc.bytes, "k", exporter);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(got.error().Message(), tc.error) << tc.name;
  }
}

TEST(HelloBytesTest, Replies) {
  const std::string exporter(32, 'e');
  EXPECT_TRUE(checkReply(makeReply(true, "k", exporter), "k", exporter));
  auto refused = checkReply(makeReply(false, "k", exporter), "k", exporter);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrAuth));
  auto other = checkReply(makeReply(true, "other", exporter), "k", exporter);
  ASSERT_FALSE(other);
  // A reply proven with another token fails, but not as ErrAuth. ErrAuth is kept for a reply in
  // which the server itself refused.
  EXPECT_FALSE(Is(other.error(), ErrAuth));
  std::string odd = makeReply(true, "k", exporter);
  // The first reply byte is the server's answer code. Any code other than the two makeReply
  // produces is rejected and the value is named in the message.
  odd[0] = 7;
  ASSERT_FALSE(checkReply(odd, "k", exporter));
  EXPECT_EQ(checkReply(odd, "k", exporter).error().Message(), "неизвестный ответ сервера 7");
}

TEST(NamesTest, RolesAndSessions) {
  EXPECT_EQ(RoleName('C'), "car");
  EXPECT_EQ(RoleName('D'), "diag");
  // An unknown role is shown quoted, and a NUL is shown as an escape.
  EXPECT_EQ(RoleName('X'), "?'X'");
  EXPECT_EQ(RoleName(0), "?'\\x00'");
  EXPECT_EQ(OtherRole('C'), "diag");
  EXPECT_EQ(OtherRole('D'), "car");
  // OtherRole gives "diag" only for 'C'. Every other byte, including unknown ones, gives "car".
  EXPECT_EQ(OtherRole('?'), "car");
  EXPECT_EQ(SplitSession("plain"), (std::pair<std::string, std::string>{"plain", ""}));
  EXPECT_EQ(ShortSession("12345678"), "12345678");
  // Sessions longer than 8 characters are cut to 8 and followed by an ellipsis. An 8-character
  // session is left as it is.
  EXPECT_EQ(ShortSession("123456789abcdefg"), "12345678…");
}

}  // namespace
}  // namespace velkaro::tunnel
