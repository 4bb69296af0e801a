// The relay's limits per address and in total, and what it remembers of refused peers. Clients
// come from several loopback addresses (127.0.1.x) to stand for different hosts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "relay_harness.h"

namespace velkaro::relay {
namespace {

using namespace harness;

// A TCP connection that never starts TLS: it holds a slot and a handshake place until the
// relay gives up on it or the test closes it.
std::shared_ptr<net::TcpConn> Silent(const TestRelay& relay, const std::string& from) {
  auto c = DialFrom(relay.Addr(), from);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

// True when the relay keeps `conn` open: a connection accepted and then refused is closed at
// once, so this checks the relay's count instead of waiting for something not to happen.
bool HeldAsSlot(const TestRelay& relay, std::int64_t expected_total) {
  return Eventually([&] { return relay.Stats().connections == expected_total; });
}

TEST(RelayLimits, ConnectionSlotsPerHostAndInTotal) {
  TestRelay relay;
  RelayOptions o;
  o.max_per_host = 2;
  o.max_connections = 3;
  ASSERT_TRUE(relay.Start(o));

  auto a1 = Silent(relay, "127.0.1.1");
  auto a2 = Silent(relay, "127.0.1.1");
  ASSERT_TRUE(HeldAsSlot(relay, 2));
  // A third from the same host is closed right after accept, without a word.
  auto a3 = Silent(relay, "127.0.1.1");
  EXPECT_TRUE(ClosedByRelay(*a3));
  // Another host has slots of its own...
  auto b1 = Silent(relay, "127.0.1.2");
  ASSERT_TRUE(HeldAsSlot(relay, 3));
  // ...until the total is reached.
  auto c1 = Silent(relay, "127.0.1.3");
  EXPECT_TRUE(ClosedByRelay(*c1));
  EXPECT_EQ(relay.Stats().connections, 3);

  // A slot given back is taken again.
  a1->Close();
  ASSERT_TRUE(HeldAsSlot(relay, 2));
  auto c2 = Silent(relay, "127.0.1.3");
  ASSERT_TRUE(HeldAsSlot(relay, 3));
  // Refusals by slot are neither counted nor remembered.
  EXPECT_TRUE(Eventually([&] { return relay.Stats().accepted == 4; }));
  EXPECT_EQ(relay.Stats().authFailed, 0);
  for (auto& c : {a2, b1, c2}) c->Close();
}

TEST(RelayLimits, HandshakesPerAddress) {
  LogCapture log;
  TestRelay relay;
  RelayOptions o;
  o.max_handshakes = 2;
  ASSERT_TRUE(relay.Start(o));

  auto s1 = Silent(relay, "127.0.1.1");
  auto s2 = Silent(relay, "127.0.1.1");
  ASSERT_TRUE(Eventually([&] { return relay.Stats().accepted == 2; }));
  // The third handshake from that address is refused silently; another address is served.
  auto s3 = Silent(relay, "127.0.1.1");
  EXPECT_TRUE(ClosedByRelay(*s3));
  auto other = Hello(relay.Addr(), SessionText("other"), 'C', "127.0.1.2");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_FALSE(log.Has("127.0.1.1:"));

  // Handshakes that end give their places back.
  s1->Close();
  s2->Close();
  Result<net::ConnPtr> again = Fail("not tried");
  ASSERT_TRUE(Eventually([&] {
    again = Hello(relay.Addr(), SessionText("again"), 'C', "127.0.1.1");
    return again.has_value();
  }));
  (*again)->Close();
  (*other)->Close();
}

TEST(RelayLimits, WaitersPerAddress) {
  LogCapture log;
  TestRelay relay;
  RelayOptions o;
  o.max_waiters = 2;
  ASSERT_TRUE(relay.Start(o));

  std::vector<net::ConnPtr> waiting;
  for (const char* name : {"w1", "w2"}) {
    auto c = Hello(relay.Addr(), SessionText(name), 'C', "127.0.1.1");
    ASSERT_TRUE(c);
    waiting.push_back(*c);
  }
  ASSERT_TRUE(Eventually([&] { return relay.Stats().waiting.size() == 2; }));
  auto third = Hello(relay.Addr(), SessionText("w3"), 'C', "127.0.1.1");
  ASSERT_TRUE(third);
  EXPECT_TRUE(ClosedByRelay(**third));
  EXPECT_TRUE(log.WaitFor("127.0.1.1:"));
  EXPECT_TRUE(log.Has(": отклонено: слишком много ожидающих подключений с этого адреса"));
  // Nothing is counted for it.
  EXPECT_EQ(relay.Stats().busy, 0);
  EXPECT_EQ(relay.Stats().authFailed, 0);

  // Another address waits; and a partner that pairs with a waiter frees a place.
  auto elsewhere = Hello(relay.Addr(), SessionText("w3"), 'C', "127.0.1.2");
  ASSERT_TRUE(elsewhere);
  auto partner = Hello(relay.Addr(), SessionText("w1"), 'D', "127.0.1.3");
  ASSERT_TRUE(partner);
  EXPECT_TRUE(tunnel::waitPaired(**partner, kPatience));
  auto fourth = Hello(relay.Addr(), SessionText("w4"), 'C', "127.0.1.1");
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(Eventually([&] { return relay.Stats().waiting.size() == 3; }));
  EXPECT_TRUE(Eventually([&] { return relay.Board().Waiting == 3; }));
  for (auto& c : waiting) c->Close();
  for (auto* c : {&*elsewhere, &*partner, &*fourth}) (*c)->Close();
}

TEST(RelayLimits, BadTokenIsCountedAndRemembered) {
  LogCapture log;
  TestRelay relay;
  ASSERT_TRUE(relay.Start());

  auto bad = Hello(relay.Addr(), SessionText("s"), 'C', "127.0.1.5", "wrong-token");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), tunnel::ErrAuth)) << bad.error().Message();
  ASSERT_TRUE(log.WaitFor("127.0.1.5:"));
  EXPECT_TRUE(log.Has(": отклонено: неверный токен (ключ доступа)"));
  ASSERT_TRUE(Eventually([&] { return relay.Stats().rejected.size() == 1; }));
  RelayStats s = relay.Stats();
  EXPECT_EQ(s.authFailed, 1);
  ASSERT_EQ(s.rejected.size(), 1u);
  EXPECT_EQ(s.rejected[0].ip, "127.0.1.5");
  EXPECT_EQ(s.rejected[0].count, 1);
  EXPECT_EQ(s.rejected[0].why, "неверный токен");
  EXPECT_NE(s.rejected[0].last, 0);
  auto events = relay.relay().Events().recent(10);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].Kind, "auth");
  EXPECT_EQ(events[0].Level, "warn");
  EXPECT_EQ(events[0].IP, "127.0.1.5");
  EXPECT_EQ(events[0].Message, "Неверный токен сервера (устаревшая версия или чужая программа)");

  // Other handshake failures are only logged: plain text instead of TLS, and a TLS client that
  // speaks another protocol.
  auto plain = DialFrom(relay.Addr(), "127.0.1.6");
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->Write("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(ClosedByRelay(**plain));
  auto tcp = DialFrom(relay.Addr(), "127.0.1.7");
  ASSERT_TRUE(tcp);
  auto tls = net::TlsConn::Client(*tcp, *net::TlsClientConfig());
  ASSERT_TRUE(tls);
  ASSERT_TRUE((*tls)->Write(std::string("NOTVELKA") + std::string(50, 'x')));
  EXPECT_TRUE(ClosedByRelay(**tls));
  ASSERT_TRUE(log.WaitFor("неизвестный протокол"));
  ASSERT_TRUE(log.WaitFor("127.0.1.6:"));
  EXPECT_EQ(relay.Stats().authFailed, 1);
  EXPECT_EQ(relay.Stats().rejected.size(), 1u);
  EXPECT_EQ(relay.Stats().accepted, 3);
}

TEST(RelayLimits, RejectedTableEvictsTheOldestRefusal) {
  TestRelay relay;
  RelayOptions o;
  o.max_rejected = 2;
  // Every reading of the clock is a millisecond later, so no two refusals tie.
  auto clock = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000);
  o.now = [clock] { return clock->fetch_add(1); };
  ASSERT_TRUE(relay.Start(o));

  using Table = std::map<std::string, std::int64_t>;  // address -> refusals
  auto table = [&] {
    Table t;
    for (const auto& r : relay.Stats().rejected) t[r.ip] = r.count;
    return t;
  };
  struct Step {
    const char* from;
    Table want;
  } steps[] = {
      {"127.0.1.1", {{"127.0.1.1", 1}}},
      {"127.0.1.2", {{"127.0.1.1", 1}, {"127.0.1.2", 1}}},
      {"127.0.1.1", {{"127.0.1.1", 2}, {"127.0.1.2", 1}}},
      // A new address evicts 127.0.1.2: 127.0.1.1 was refused again after it.
      {"127.0.1.3", {{"127.0.1.1", 2}, {"127.0.1.3", 1}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.from);
    auto bad = Hello(relay.Addr(), SessionText("s"), 'C', step.from, "wrong-token");
    ASSERT_FALSE(bad);
    // The refusal is noted after the reply went out.
    ASSERT_TRUE(Eventually([&] { return table() == step.want; }));
  }
  EXPECT_EQ(relay.Stats().authFailed, 4);
}

TEST(RelayLimits, IPv6PeersAreShownWithoutBrackets) {
  TestRelay relay;
  config::Config c;
  c.Listen = "[::1]:0";
  auto started = relay.Start({}, c);
  if (!started) GTEST_SKIP() << "no IPv6 loopback here: " << started.error().Message();
  auto car = Hello(relay.Addr(), SessionText("v6"), 'C');
  ASSERT_TRUE(car) << car.error().Message();
  ASSERT_TRUE(Eventually([&] { return relay.Stats().waiting.size() == 1; }));
  EXPECT_EQ(relay.Stats().waiting[0].ip, "::1");
  auto bad = Hello(relay.Addr(), SessionText("v6"), 'D', "", "wrong-token");
  ASSERT_FALSE(bad);
  ASSERT_TRUE(Eventually([&] { return relay.Stats().rejected.size() == 1; }));
  EXPECT_EQ(relay.Stats().rejected[0].ip, "::1");
  (*car)->Close();
}

}  // namespace
}  // namespace velkaro::relay
