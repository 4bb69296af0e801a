/*
 * Tests a TLS connection wrapper layered over TCP pairs, in-memory pipe pairs and even another TLS
 * connection. It checks data transfer, exported keying material, end-of-stream errors, deadlines,
 * Close from another thread and handshake failures. ServerConfig caches one server identity for
 * the process, and Handshaken wraps two connected ends and drives both handshakes at once so
 * neither side waits on the other. Several tests start reads or writes on extra threads, because a
 * blocking call on one end returns only after the other end acts. The last test parses the server
 * certificate with OpenSSL to check its fields.
 */
#include "net/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <future>
#include <thread>

#include "base/sync.h"
#include "net/tcp.h"
#include "net_test_util.h"
#include "support/pipe_conn.h"

namespace velkaro::net {
namespace {

using namespace std::chrono_literals;

// Exporter label used wherever both ends, or two connections, must be compared on the same input.
constexpr std::string_view kLabel = "EXPORTER-test";

TlsConfigPtr ServerConfig() {
  // Built once, on first call, as a function-local static, so every test shares one server
  // identity.
  static TlsConfigPtr config = [] {
    auto c = TLSServerConfig();
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }();
  return config;
}

struct TlsPair {
  std::shared_ptr<TlsConn> client;
  std::shared_ptr<TlsConn> server;
};

// Wraps two connected ends and runs both handshakes.
TlsPair Handshaken(ConnPtr client_inner, ConnPtr server_inner) {
  auto client = TlsConn::Client(client_inner, TlsClientConfig().value());
  auto server = TlsConn::Server(server_inner, ServerConfig());
  EXPECT_TRUE(client && server);
  // The server handshake runs on its own thread while this one drives the client. Each side needs
  // the other's messages to finish, so running them one after the other on a single thread would
  // not complete.
  auto server_done = std::async(std::launch::async, [s = *server] { return s->Handshake(); });
  auto c = (*client)->Handshake();
  EXPECT_TRUE(c) << c.error().Message();
  auto s = server_done.get();
  EXPECT_TRUE(s) << s.error().Message();
  return {*client, *server};
}

TlsPair OverTcp() {
  auto tcp = testutil::ConnectedPair();
  return Handshaken(tcp.client, tcp.server);
}

TlsPair OverPipe() {
  auto [a, b] = test::PipePair();
  return Handshaken(a, b);
}

// Reads exactly n bytes through ReadFull. On failure it records the error and still returns the
// n-byte buffer, so the caller's comparison fails as well.
std::string ReadN(Conn& conn, std::size_t n) {
  std::string buf(n, '\0');
  auto r = ReadFull(conn, buf);
  EXPECT_TRUE(r) << r.error().Message();
  return buf;
}

TEST(TlsTest, RoundTripOverTcpWithPreferredSuite) {
  auto [client, server] = OverTcp();
  ASSERT_TRUE(client->Write("hello"));
  EXPECT_EQ(ReadN(*server, 5), "hello");
  ASSERT_TRUE(server->Write("world"));
  EXPECT_EQ(ReadN(*client, 5), "world");
  EXPECT_EQ(client->CipherSuite(), "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(server->CipherSuite(), "TLS_AES_128_GCM_SHA256");
  // RemoteAddr passes through to the wrapped connection.
  EXPECT_EQ(client->RemoteAddr(), client->Inner()->RemoteAddr());
}

TEST(TlsTest, ExporterAgreesOnBothEndsAndDiffersAcrossConnections) {
  auto first = OverPipe();
  auto c1 = first.client->ExportKeyingMaterial(kLabel, 32);
  auto s1 = first.server->ExportKeyingMaterial(kLabel, 32);
  ASSERT_TRUE(c1 && s1);
  EXPECT_EQ(c1->size(), 32u);
  // Exported material comes from the session, so client and server get equal bytes for the same
  // label and length. A different label, or a second connection, gives different bytes.
  EXPECT_EQ(*c1, *s1);
  EXPECT_NE(*c1, first.client->ExportKeyingMaterial("EXPORTER-other", 32).value());
  auto second = OverPipe();
  EXPECT_NE(*c1, second.client->ExportKeyingMaterial(kLabel, 32).value());

  // A client that has not handshaken has no session, so exporting must fail rather than return
  // bytes.
  auto fresh = TlsConn::Client(test::PipePair().first, TlsClientConfig().value());
  ASSERT_TRUE(fresh);
  EXPECT_FALSE((*fresh)->ExportKeyingMaterial(kLabel, 32));
}

// End-to-end TLS runs inside the outer TLS connection.
TEST(TlsTest, NestedTlsCarriesLargeTransfersBothWays) {
  auto outer = OverTcp();
  // TlsConn is itself a connection, so the outer client and server serve as the raw ends for a
  // second handshake. The inner keys must differ from the outer ones.
  auto inner = Handshaken(outer.client, outer.server);
  EXPECT_NE(inner.client->ExportKeyingMaterial(kLabel, 32).value(),
            outer.client->ExportKeyingMaterial(kLabel, 32).value());
  // 3 << 20 is 3 MiB, many records long. The pattern i*31 + (i >> 12) varies along the buffer, so
  // lost, repeated or reordered chunks change the content. The reversed copy makes the downstream
  // data differ from the upstream data.
  std::string up(3 << 20, '\0');
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 31 + (i >> 12));
  std::string down(up.rbegin(), up.rend());
  // Both writes run on their own threads because the main thread reads the server side to the end
  // before it reads the client side. A write done inline would wait on a reader that has not
  // started.
  auto writer = std::async(std::launch::async, [&] { return inner.client->Write(up); });
  auto back = std::async(std::launch::async, [&] { return inner.server->Write(down); });
  EXPECT_EQ(ReadN(*inner.server, up.size()), up);
  EXPECT_EQ(ReadN(*inner.client, down.size()), down);
  EXPECT_TRUE(writer.get());
  EXPECT_TRUE(back.get());
}

// Writers on many threads and one reader: every message arrives whole and in each writer's order.
TEST(TlsTest, ConcurrentWritersOneReaderKeepData) {
  auto [client, server] = OverTcp();
  constexpr int kWriters = 8;
  constexpr int kMessages = 150;
  auto message = [](int writer, int seq) {
    // The message is a 6-byte header followed by 1 to 20000 payload bytes. The header holds the
    // writer byte, a 16-bit sequence and a 24-bit length, all big-endian. For example, writer 1
    // and seq 0 give 1 + 7919 % 20000 = 7920. The payload depends on writer, seq and index, so the
    // reader can rebuild and compare the whole message.
    std::size_t len = 1 + static_cast<std::size_t>((writer * 7919 + seq * 104729) % 20000);
    std::string m(6 + len, '\0');
    m[0] = static_cast<char>(writer);
    m[1] = static_cast<char>(seq >> 8);
    m[2] = static_cast<char>(seq);
    m[3] = static_cast<char>(len >> 16);
    m[4] = static_cast<char>(len >> 8);
    m[5] = static_cast<char>(len);
    for (std::size_t i = 0; i < len; ++i) m[6 + i] = static_cast<char>(writer + seq + i);
    return m;
  };
  TaskGroup group;
  for (int w = 0; w < kWriters; ++w) {
    // All writers share one TlsConn, and each sends its 150 messages in order, for 1200 messages
    // in total.
    group.Spawn([&, w, c = client] {
      for (int s = 0; s < kMessages; ++s) ASSERT_TRUE(c->Write(message(w, s)));
    });
  }
  // Traffic the other way at the same time, read by the client's one reader.
  group.Spawn([s = server] {
    // 200 writes of 1000 bytes go from server to client, so data flows in both directions while
    // the writers run.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(s->Write(std::string(1000, 'r')));
  });
  group.Spawn([c = client] { EXPECT_EQ(ReadN(*c, 200 * 1000), std::string(200 * 1000, 'r')); });

  // next[w] is the sequence number expected next from writer w. Messages from different writers
  // may interleave, but each message must arrive contiguous and each writer's messages must arrive
  // in order.
  std::vector<int> next(kWriters, 0);
  for (int i = 0; i < kWriters * kMessages; ++i) {
    std::string head = ReadN(*server, 6);
    int w = static_cast<unsigned char>(head[0]);
    ASSERT_LT(w, kWriters);
    int seq = static_cast<unsigned char>(head[1]) << 8 | static_cast<unsigned char>(head[2]);
    ASSERT_EQ(seq, next[w]) << "writer " << w;
    next[w]++;
    std::size_t len = static_cast<std::size_t>(static_cast<unsigned char>(head[3])) << 16 |
                      static_cast<std::size_t>(static_cast<unsigned char>(head[4])) << 8 |
                      static_cast<unsigned char>(head[5]);
    // Rebuilding the message from its header catches a message whose bytes were split by another
    // writer's data.
    ASSERT_EQ(head + ReadN(*server, len), message(w, seq));
  }
  group.Wait();
}

TEST(TlsTest, CloseNotifyAndInnerEndGiveEof) {
  {
    auto [client, server] = OverPipe();
    ASSERT_TRUE(client->Write("last"));
    // The server must first deliver the bytes written before close_notify, then report ErrEOF, and
    // keep reporting it on later reads.
    ASSERT_TRUE(client->CloseNotify());
    EXPECT_EQ(ReadN(*server, 4), "last");
    char buf[8];
    auto r = server->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrEOF));
    EXPECT_TRUE(Is(server->Read(buf).error(), ErrEOF));
  }
  {
    auto [client, server] = OverPipe();
    // Closing without close_notify still ends the peer's reads with plain ErrEOF.
    client->Close();
    char buf[8];
    auto r = server->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrEOF));
  }
  {
    // The stream ends inside a record.
    auto [a, b] = test::PipePair();
    auto pair = Handshaken(a, b);
    // Raw bytes written to the pipe beneath the TLS layer leave a record that the close cuts
    // short. The server must therefore report ErrUnexpectedEOF instead of a clean EOF.
    ASSERT_TRUE(a->Write(std::string("\x17\x03\x03\x00\x40partial", 12)));
    a->Close();
    char buf[8];
    auto r = pair.server->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrUnexpectedEOF)) << r.error().Message();
  }
}

TEST(TlsTest, DeadlinesAndClosePassThrough) {
  auto [client, server] = OverTcp();
  // The deadline is 30 ms and the server sends nothing, so the read must end with ErrTimeout.
  client->SetReadDeadline(Clock::now() + 30ms);
  char buf[8];
  auto r = client->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  // A timeout consumed nothing: reading goes on.
  client->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(server->Write("ok"));
  EXPECT_EQ(ReadN(*client, 2), "ok");

  // Close comes from another thread about 30 ms after the read blocks, and the 5 s wait bounds the
  // test if Close does not wake the reader. Both the woken read and a later write must report
  // ErrClosed.
  std::thread t([c = client] {
    std::this_thread::sleep_for(30ms);
    c->Close();
  });
  auto blocked = std::async(std::launch::async, [c = client] {
    char b[8];
    return c->Read(b);
  });
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  t.join();
  auto closed = blocked.get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrClosed));
  EXPECT_TRUE(Is(client->Write("x").error(), ErrClosed));
}

TEST(TlsTest, HandshakeFailures) {
  {
    // A peer that speaks something else.
    auto [a, b] = test::PipePair();
    auto server = TlsConn::Server(b, ServerConfig());
    ASSERT_TRUE(server);
    ASSERT_TRUE(a->Write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = (*server)->Handshake();
    ASSERT_FALSE(r);
    // rfind(prefix, 0) == 0 checks that the error message starts with "tls: ".
    EXPECT_EQ(r.error().Message().rfind("tls: ", 0), 0u) << r.error().Message();
    // The outcome stays.
    EXPECT_FALSE((*server)->Handshake());
    char buf[4];
    EXPECT_FALSE((*server)->Read(buf));
  }
  {
    // A peer that hangs up.
    auto [a, b] = test::PipePair();
    auto client = TlsConn::Client(a, TlsClientConfig().value());
    ASSERT_TRUE(client);
    b->Close();
    auto r = (*client)->Handshake();
    ASSERT_FALSE(r);
    // Depending on when the hang-up is seen, the handshake fails either with ErrEOF or with a pipe
    // error, so both are accepted.
    EXPECT_TRUE(Is(r.error(), ErrEOF) || r.error().Message().find("pipe") != std::string::npos)
        << r.error().Message();
  }
  {
    auto [a, b] = test::PipePair();
    // A server built from a client config is rejected at creation, before any handshake.
    EXPECT_FALSE(TlsConn::Server(b, TlsClientConfig().value()));
  }
}

// Close racing with a reader and writers on both layers: every call returns, nothing is used
// after it is gone (the sanitizer builds watch this).
TEST(TlsTest, CloseRacesWithReaderAndWriters) {
  // Twenty rounds vary where the close lands in the traffic, with a 0 to 3 ms pause and a
  // different side closing first each round. Both sides then get Close again, so a second Close
  // must be harmless.
  for (int round = 0; round < 20; ++round) {
    auto [client, server] = OverTcp();
    TaskGroup group;
    for (auto conn : {client, server}) {
      group.Spawn([conn] {
        char buf[4096];
        // The reader loops until Read fails, which the close must bring about.
        while (conn->Read(buf)) {
        }
      });
      for (int w = 0; w < 2; ++w) {
        group.Spawn([conn] {
          std::string data(5000, 'd');
          // Each writer stops after 2000 writes of 5000 bytes or at its first failed write.
          for (int i = 0; i < 2000 && conn->Write(data); ++i) {
          }
        });
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
    (round % 2 == 0 ? client : server)->Close();
    client->Close();
    server->Close();
    group.Wait();
  }
}

TEST(TlsTest, ReadAndWriteRunTheHandshakeWhenNeeded) {
  auto [a, b] = test::PipePair();
  // There is no explicit Handshake here: the client's first Write and the server's first Read must
  // run it themselves. The write runs on its own thread so both can proceed together.
  auto client = TlsConn::Client(a).value();
  auto server = TlsConn::Server(b, ServerConfig()).value();
  auto w = std::async(std::launch::async, [&] { return client->Write("implicit"); });
  EXPECT_EQ(ReadN(*server, 8), "implicit");
  EXPECT_TRUE(w.get());
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

TEST(TlsTest, ServerIdentityIsFreshAndSelfSigned) {
  auto pair = OverPipe();
  std::string der = pair.client->PeerCertificateDer();
  ASSERT_FALSE(der.empty());
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 parses the DER bytes and advances p. The unique_ptr with X509Free releases the
  // certificate when the test ends.
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(cert);

  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof(cn));
  EXPECT_STREQ(cn, "velkaro");
  // A subject equal to the issuer means the certificate is self-signed.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

  std::uint64_t serial = 0;
  // The serial must convert to uint64, where a return of 1 means success, and it must be below
  // 2^62.
  ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(cert.get())), 1);
  EXPECT_LT(serial, std::uint64_t{1} << 62);

  // Valid from about an hour ago to about ten years ahead.
  std::time_t now = std::time(nullptr);
  // notBefore must fall within 60 s of one hour ago, that is, after now - 3660 and before now -
  // 3540.
  std::time_t hour_ago = now - 3600 - 60;
  std::time_t soon = now - 3600 + 60;
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(cert.get()), &soon), 0);
  EXPECT_GT(X509_cmp_time(X509_get0_notBefore(cert.get()), &hour_ago), 0);
  // notAfter must lie between nine 366-day years and eleven 365-day years ahead, which brackets
  // ten years.
  std::time_t nine_years = now + 9L * 366 * 86400;
  std::time_t eleven_years = now + 11L * 365 * 86400;
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(cert.get()), &nine_years), 0);
  EXPECT_LT(X509_cmp_time(X509_get0_notAfter(cert.get()), &eleven_years), 0);

  EXPECT_TRUE(X509_get_key_usage(cert.get()) & KU_DIGITAL_SIGNATURE);
  EXPECT_TRUE(X509_get_extended_key_usage(cert.get()) & XKU_SSL_SERVER);
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  ASSERT_NE(key, nullptr);
  // The public key must be an EC key on prime256v1.
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char group[32] = {};
  std::size_t group_len = 0;
  EVP_PKEY_get_group_name(key, group, sizeof(group), &group_len);
  EXPECT_STREQ(group, "prime256v1");

  // Every call makes a new identity.
  auto other = TLSServerConfig();
  ASSERT_TRUE(other);
  auto [a, b] = test::PipePair();
  auto pair2 = Handshaken(a, b);
  (void)pair2;
  auto [c, d] = test::PipePair();
  auto client = TlsConn::Client(c, TlsClientConfig().value()).value();
  auto server = TlsConn::Server(d, *other).value();
  auto done = std::async(std::launch::async, [&] { return server->Handshake(); });
  ASSERT_TRUE(client->Handshake());
  ASSERT_TRUE(done.get());
  EXPECT_NE(client->PeerCertificateDer(), der);
}

}  // namespace
}  // namespace velkaro::net
