/*
 * Tests a UDP socket wrapper on loopback. It covers datagrams both ways with the sender reported,
 * truncation of datagrams longer than the read buffer, read deadlines, Close waking a blocked
 * reader, many concurrent writers, and IPv6. Reads that could otherwise wait forever get a
 * deadline of a few seconds, so a lost datagram fails the test instead of hanging it.
 */
#include "net/udp.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/sync.h"

namespace velkaro::net {
namespace {

using namespace std::chrono_literals;

TEST(UdpTest, DatagramsBothWays) {
  auto a = UdpSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(a) << a.error().Message();
  // Port 0 lets the system pick a free port, which LocalAddr then reports as nonzero.
  auto b = UdpSocket::Bind(SocketAddr{IP::FromV4(127, 0, 0, 1), 0, 0}, {.reuse_addr = true});
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_NE((*a)->LocalAddr().port, 0);
  ASSERT_TRUE((*b)->WriteTo("hello", (*a)->LocalAddr()));
  char buf[64];
  (*a)->SetReadDeadline(Clock::now() + 5s);
  auto d = (*a)->ReadFrom(buf);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(std::string(buf, d->size), "hello");
  // ReadFrom reports the byte count and the sender, and the sender must equal b's bound address.
  EXPECT_EQ(d->from, (*b)->LocalAddr());
  // A datagram longer than the buffer is cut to it.
  ASSERT_TRUE((*a)->WriteTo(std::string(100, 'z'), d->from));
  (*b)->SetReadDeadline(Clock::now() + 5s);
  char small[10];
  auto cut = (*b)->ReadFrom(small);
  ASSERT_TRUE(cut);
  // size reports the 10 bytes kept in the buffer, not the datagram's 100.
  EXPECT_EQ(cut->size, 10u);
}

TEST(UdpTest, ReadDeadlineAndClose) {
  // ":0" binds the wildcard address, which is reported as 0.0.0.0.
  auto s = UdpSocket::Listen(":0", {.broadcast = true});
  ASSERT_TRUE(s) << s.error().Message();
  UdpSocketPtr sock = *s;
  EXPECT_EQ(sock->LocalAddr().ip.String(), "0.0.0.0");
  sock->SetReadDeadline(Clock::now() + 20ms);
  char buf[16];
  auto r = sock->ReadFrom(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  // The timeout error carries the text "i/o timeout".
  EXPECT_NE(r.error().Message().find("i/o timeout"), std::string::npos);

  sock->SetReadDeadline(std::nullopt);
  // Close from another thread must wake the blocked ReadFrom with ErrClosed, and a later WriteTo
  // fails the same way.
  std::thread t([sock] {
    std::this_thread::sleep_for(30ms);
    sock->Close();
  });
  auto fut = std::async(std::launch::async, [sock] {
    char b[16];
    return sock->ReadFrom(b);
  });
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  t.join();
  auto closed = fut.get();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrClosed));
  EXPECT_TRUE(Is(sock->WriteTo("x", sock->LocalAddr()).error(), ErrClosed));
}

TEST(UdpTest, ManyWritersOneReader) {
  auto rx = UdpSocket::Listen("127.0.0.1:0");
  auto tx = UdpSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(rx && tx);
  constexpr int kWriters = 4;
  constexpr int kEach = 50;
  std::atomic<int> sent{0};
  {
    TaskGroup group;
    for (int w = 0; w < kWriters; ++w) {
      group.Spawn([&, w] {
        for (int i = 0; i < kEach; ++i) {
          if ((*tx)->WriteTo(std::string(32, static_cast<char>('a' + w)), (*rx)->LocalAddr())) {
            sent++;
          }
        }
      });
    }
  }
  // Loopback does not drop datagrams that fit the receive buffer.
  int got = 0;
  char buf[64];
  (*rx)->SetReadDeadline(Clock::now() + 5s);
  // Only successful sends are counted, and the final check requires all 200 to have been sent and
  // read. Each datagram must be 32 copies of one writer's letter, so no two writes merged.
  while (got < sent.load()) {
    auto d = (*rx)->ReadFrom(buf);
    ASSERT_TRUE(d) << d.error().Message();
    ASSERT_EQ(d->size, 32u);
    EXPECT_EQ(std::string(buf, 32), std::string(32, buf[0]));
    ++got;
  }
  EXPECT_EQ(got, kWriters * kEach);
}

TEST(UdpTest, Ipv6SocketSendsToIpv6) {
  auto a = UdpSocket::Listen("[::1]:0");
  // Skipped where no IPv6 loopback can be bound.
  if (!a) GTEST_SKIP() << "no IPv6 loopback here: " << a.error().Message();
  auto b = UdpSocket::Listen("[::1]:0");
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->WriteTo("six", (*a)->LocalAddr()));
  char buf[8];
  (*a)->SetReadDeadline(Clock::now() + 5s);
  auto d = (*a)->ReadFrom(buf);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->from.String(), (*b)->LocalAddr().String());
  // An IPv4 socket cannot reach an IPv6 address.
  auto v4 = UdpSocket::Listen("127.0.0.1:0");
  ASSERT_TRUE(v4);
  EXPECT_FALSE((*v4)->WriteTo("x", (*a)->LocalAddr()));
}

}  // namespace
}  // namespace velkaro::net
