/*
 * Tests TcpConn, Listener and Dial over loopback: round trips, addresses, read and write
 * deadlines, Close from another thread ending blocked calls, exact error texts, bound and resolved
 * dials, and descriptor leaks. ConnectedPair supplies connected pairs. RunBounded runs a blocking
 * call on its own thread so a hang shows up as a failed expectation after kHang. RawListener and
 * StalledListener set up listening sockets by hand, for states the Listener does not produce.
 */
#include "net/tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "net/resolve.h"
#include "net/udp.h"
#include "net_test_util.h"

namespace velkaro::net {
namespace {

using namespace std::chrono_literals;
using testutil::ConnectedPair;

// Generous bound for "returns at once": only a hang fails it.
constexpr auto kHang = 5s;

// Substring check, used where the rest of the message holds addresses or system wording that vary.
bool Contains(const Error& err, std::string_view text) {
  return err.Message().find(text) != std::string::npos;
}

// Runs `fn` on a thread and waits at most kHang for its result.
template <typename F>
auto RunBounded(F fn) {
  // std::launch::async runs `fn` on a new thread. If it is not ready within kHang the expectation
  // fails, but fut.get() still waits for the call to finish.
  auto fut = std::async(std::launch::async, std::move(fn));
  EXPECT_EQ(fut.wait_for(kHang), std::future_status::ready) << "call did not return";
  return fut.get();
}

TEST(TcpTest, RoundTripAndAddresses) {
  auto [client, server] = ConnectedPair();
  ASSERT_TRUE(client->Write("ping"));
  std::string buf(4, '\0');
  ASSERT_TRUE(ReadFull(*server, buf));
  EXPECT_EQ(buf, "ping");
  // The two ends mirror each other: the client's remote address is the server's local one and the
  // reverse, both as "ip:port" text.
  EXPECT_EQ(client->RemoteAddr(), server->LocalAddr());
  EXPECT_EQ(client->LocalAddr(), server->RemoteAddr());
  EXPECT_EQ(client->RemoteAddr().rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(client->SetKeepAlive(10s));
  // Both a positive period and zero are accepted.
  EXPECT_TRUE(client->SetKeepAlive(0s));
}

TEST(TcpTest, ReadDeadlineTimesOutAndConnectionStaysUsable) {
  auto [client, server] = ConnectedPair();
  // The server sends nothing, so the read can only end through the 30 ms deadline.
  client->SetReadDeadline(Clock::now() + 30ms);
  char buf[8];
  auto r = client->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  EXPECT_EQ(r.error().Message(),
            "read tcp " + client->LocalAddr() + "->" + client->RemoteAddr() + ": i/o timeout");
  // Clearing the deadline with nullopt lets the next read wait for data; the timeout did not close
  // the connection.
  client->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(server->Write("x"));
  auto r2 = client->Read(buf);
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(*r2, 1u);
}

TEST(TcpTest, PastDeadlineFailsEvenWithDataWaiting) {
  auto [client, server] = ConnectedPair();
  ASSERT_TRUE(server->Write("x"));
  // The sleep lets the byte reach the client's receive buffer. The read then fails only because
  // the deadline has already passed, not for lack of data.
  std::this_thread::sleep_for(10ms);
  client->SetReadDeadline(Clock::now() - 1ms);
  char buf[8];
  auto r = client->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
}

TEST(TcpTest, DeadlineSetDuringBlockedReadTakesEffect) {
  auto [client, server] = ConnectedPair();
  std::thread t([c = client] {
    std::this_thread::sleep_for(30ms);
    // A deadline of "now", set while the other thread is blocked in Read, must wake that Read with
    // a timeout; otherwise RunBounded reports a hang.
    c->SetReadDeadline(Clock::now());
  });
  auto r = RunBounded([c = client] {
    char buf[8];
    return c->Read(buf);
  });
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
}

TEST(TcpTest, CloseFromAnotherThreadUnblocksRead) {
  auto [client, server] = ConnectedPair();
  std::thread t([c = client] {
    std::this_thread::sleep_for(30ms);
    c->Close();
  });
  auto r = RunBounded([c = client] {
    char buf[8];
    return c->Read(buf);
  });
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed));
  EXPECT_TRUE(Contains(r.error(), "use of closed network connection"));
  // Later calls fail the same way; the peer sees the end of the stream.
  char buf[8];
  // After Close, reads and writes on that end keep failing with ErrClosed.
  EXPECT_TRUE(Is(client->Read(buf).error(), ErrClosed));
  EXPECT_TRUE(Is(client->Write("x").error(), ErrClosed));
  // The deadline makes a missing end of stream fail after kHang instead of hanging the test.
  server->SetReadDeadline(Clock::now() + kHang);
  EXPECT_TRUE(Is(server->Read(buf).error(), ErrEOF));
  client->Close();  // idempotent
}

TEST(TcpTest, WriteToPeerThatStoppedReadingHonoursDeadline) {
  auto [client, server] = ConnectedPair();
  client->SetWriteDeadline(Clock::now() + 100ms);
  const std::string chunk(1 << 20, 'x');
  Result<void> w;
  // The socket buffers take some megabytes before a write has to wait.
  for (int i = 0; i < 256 && w; ++i) w = client->Write(chunk);
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrTimeout));
  EXPECT_TRUE(Contains(w.error(), "write tcp 127.0.0.1:"));
}

TEST(TcpTest, CloseUnblocksWriter) {
  auto [client, server] = ConnectedPair();
  std::thread t([c = client] {
    std::this_thread::sleep_for(50ms);
    c->Close();
  });
  auto w = RunBounded([c = client] {
    const std::string chunk(1 << 20, 'x');
    Result<void> r;
    // Up to 1024 writes of 1 MiB keep the writer blocked on full buffers. The Close after 50 ms
    // must end that write with ErrClosed rather than leave it waiting.
    for (int i = 0; i < 1024 && r; ++i) r = c->Write(chunk);
    return r;
  });
  t.join();
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrClosed));
}

// A write whose every byte went out succeeded, even when another thread closes the connection
// right after: the relay counts forwarded bytes by successful writes, and a pair ends by one
// side closing both connections while the other direction may have just finished writing.
TEST(TcpTest, WriteThatSentEverythingSucceedsDespiteCloseRightAfter) {
  int failures = 0;
  // 500 rounds with messages of 1 to 64 bytes (1 + i % 64; for example, i = 70 gives 7 bytes) make
  // the close-after-write race likely to happen at least once.
  for (int i = 0; i < 500; ++i) {
    auto [client, server] = ConnectedPair();
    ASSERT_TRUE(client && server);
    const std::string msg(1 + i % 64, 'w');
    Result<void> written;
    std::thread writer([&, c = client] { written = c->Write(msg); });
    std::string got(msg.size(), '\0');
    server->SetReadDeadline(Clock::now() + kHang);
    // The read deadline bounds this at kHang. Only after every byte has arrived does the test call
    // Close, so any failed write counts as a wrong report.
    bool arrived = ReadFull(*server, std::span<char>(got.data(), got.size())).has_value();
    // Every byte arrived: whatever the writer does next, its write is done.
    client->Close();
    writer.join();
    ASSERT_TRUE(arrived);
    if (!written) ++failures;
  }
  EXPECT_EQ(failures, 0) << "writes reported as failed although the peer received every byte";
}

TEST(TcpTest, PeerCloseGivesEofAndWritesFail) {
  auto [client, server] = ConnectedPair();
  ASSERT_TRUE(server->Write("bye"));
  server->Close();
  std::string buf(3, '\0');
  ASSERT_TRUE(ReadFull(*client, buf));
  char more[8];
  auto r = client->Read(more);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrEOF));
  // A clean end of stream gives ErrEOF with the bare message "EOF", without the "read tcp ..."
  // prefix that a timeout carries.
  EXPECT_EQ(r.error().Message(), "EOF");
  // The peer's socket is gone: a write fails within a few tries (reset or broken pipe).
  Result<void> w;
  // A write right after the peer closed can still succeed locally. The 2 ms pauses give the peer's
  // reset time to arrive, and 50 tries bound the loop.
  for (int i = 0; i < 50 && w; ++i) {
    w = client->Write("data");
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(w);
  EXPECT_TRUE(Contains(w.error(), "broken pipe") || Contains(w.error(), "connection reset by peer"))
      << w.error().Message();
}

// A raw listening socket on 127.0.0.1, for what the Listener does not do on purpose.
struct RawListener {
  int fd = -1;
  std::uint16_t port = 0;
  // Binding port 0 lets the system pick a free port, which getsockname reads back. The backlog
  // comes from the caller; StalledListener passes 0.
  explicit RawListener(int backlog) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~RawListener() { close(fd); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// The accepted end is closed with zero linger, so the client's read sees a reset, and the error
// must keep the system's wording.
TEST(TcpTest, ResetByPeerKeepsItsWords) {
  RawListener raw(4);
  auto client = Dial(Context::Background(), raw.Addr());
  ASSERT_TRUE(client) << client.error().Message();
  int fd = accept4(raw.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  linger lg{1, 0};  // close with a reset
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close(fd);
  (*client)->SetReadDeadline(Clock::now() + kHang);
  char buf[8];
  auto r = (*client)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Contains(r.error(), "connection reset by peer")) << r.error().Message();
}

TEST(TcpTest, DialRefused) {
  std::string addr;
  {
    // The listener closes at the end of this block, leaving its address with nothing listening, so
    // the dial below is refused.
    auto ln = Listen("127.0.0.1:0");
    ASSERT_TRUE(ln);
    addr = (*ln)->Addr();
  }
  auto c = Dial(Context::Background(), addr);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "dial tcp " + addr + ": connect: connection refused");
}

TEST(TcpTest, DialBadAddresses) {
  struct Case {
    std::string addr;
    std::string error;
  };
  // Each message is "dial tcp <address>: " followed by the same parse error that SocketAddr::Parse
  // or ParsePort gives for that text.
  const Case cases[] = {
      {"127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:x", "dial tcp 127.0.0.1:x: invalid port \"x\""},
      {"::1:80", "dial tcp ::1:80: address ::1:80: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto conn = Dial(Context::Background(), c.addr);
    ASSERT_FALSE(conn) << c.addr;
    EXPECT_EQ(conn.error().Message(), c.error);
  }
}

TEST(TcpTest, Ipv6Loopback) {
  auto ln = Listen("[::1]:0");
  // Skipped rather than failed where ::1 cannot be bound.
  if (!ln) GTEST_SKIP() << "no IPv6 loopback here: " << ln.error().Message();
  EXPECT_EQ((*ln)->Addr().rfind("[::1]:", 0), 0u);
  auto client = Dial(Context::Background(), (*ln)->Addr());
  ASSERT_TRUE(client) << client.error().Message();
  auto server = (*ln)->Accept();
  ASSERT_TRUE(server);
  EXPECT_EQ((*client)->RemoteAddr(), (*ln)->Addr());
  ASSERT_TRUE((*server)->Write("v6"));
  std::string buf(2, '\0');
  ASSERT_TRUE(ReadFull(**client, buf));
  EXPECT_EQ(buf, "v6");
}

TEST(TcpTest, EmptyHostListensOnEveryAddress) {
  auto ln = Listen(":0");
  ASSERT_TRUE(ln) << ln.error().Message();
  std::string port = std::to_string((*ln)->Port());
  EXPECT_TRUE((*ln)->Addr() == "[::]:" + port || (*ln)->Addr() == "0.0.0.0:" + port)
      << (*ln)->Addr();
  auto client = Dial(Context::Background(), "127.0.0.1:" + port);
  ASSERT_TRUE(client) << client.error().Message();
  auto server = (*ln)->Accept();
  ASSERT_TRUE(server);
  // An IPv4 peer on a dual-stack socket reads as IPv4.
  EXPECT_EQ((*server)->RemoteAddr(), (*client)->LocalAddr());
  // An empty host to dial means this computer.
  auto local = Dial(Context::Background(), ":" + port);
  ASSERT_TRUE(local) << local.error().Message();
}

TEST(TcpTest, ListenOnTakenPortFails) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  // A second listener on the exact address of a live one must fail, with bind's error in the
  // message.
  auto again = Listen((*ln)->Addr());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "listen tcp " + (*ln)->Addr() + ": bind: address already in use");
}

TEST(TcpTest, ListenerCloseUnblocksAccept) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  ListenerPtr listener = *ln;
  std::thread t([listener] {
    std::this_thread::sleep_for(30ms);
    listener->Close();
  });
  auto r = RunBounded([listener] { return listener->Accept(); });
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed));
  EXPECT_EQ(r.error().Message(),
            "accept tcp " + listener->Addr() + ": use of closed network connection");
  // Accept on a listener that is already closed fails at once with ErrClosed as well.
  EXPECT_TRUE(Is(listener->Accept().error(), ErrClosed));
}

TEST(TcpTest, DialFromBoundAddress) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto client = Dial(Context::Background(), (*ln)->Addr(), {.bind = "127.0.0.7"});
  ASSERT_TRUE(client) << client.error().Message();
  auto server = (*ln)->Accept();
  ASSERT_TRUE(server);
  EXPECT_EQ((*server)->RemoteSocketAddr().ip.String(), "127.0.0.7");
  EXPECT_EQ((*client)->LocalSocketAddr().ip.String(), "127.0.0.7");

  // A bind address of the other family, or text that is not an IP at all (such as an interface
  // name), makes the dial fail.
  auto mismatched = Dial(Context::Background(), (*ln)->Addr(), {.bind = "::1"});
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(Contains(mismatched.error(), "mismatched local address type"));
  auto bad = Dial(Context::Background(), (*ln)->Addr(), {.bind = "eth0"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Contains(bad.error(), "not an IP address"));
}

TEST(TcpTest, DialResolvesHostNames) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  // Only "car.test" resolves, to 127.0.0.1. A failed lookup's message is "dial tcp: " plus the
  // lookup's error, with no address after "tcp".
  Resolver resolver({.lookup = [](const std::string& host) -> Result<std::vector<IP>> {
    if (host == "car.test") return std::vector<IP>{IP::FromV4(127, 0, 0, 1)};
    return Fail(Errorf("lookup {}: no such host", host));
  }});
  DialOptions options{.resolver = &resolver};
  auto c = Dial(Context::Background(), "car.test:" + std::to_string((*ln)->Port()), options);
  ASSERT_TRUE(c) << c.error().Message();
  auto missing = Dial(Context::Background(), "nothing.test:1", options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "dial tcp: lookup nothing.test: no such host");
}

// A listener whose accept queue is full drops new connection requests, so a dial to it hangs
// until its time is up or it is cancelled; all on loopback.
class StalledListener {
 public:
  // With backlog 0 nothing is ever accepted. Dials succeed until the accept queue is full; after
  // that a connection request goes unanswered and the 200 ms connect timeout ends the dial with
  // ErrTimeout, which marks the listener stalled. The connections kept in `queued_` stay open so
  // the queue stays full. If all 16 dials succeed, stalled_ stays false and the test is skipped.
  StalledListener() : raw_(0) {
    for (int i = 0; i < 16; ++i) {
      auto c = Dial(Context::Background(), raw_.Addr(), {.connect_timeout = 200ms});
      if (!c) {
        stalled_ = Is(c.error(), ErrTimeout);
        return;
      }
      queued_.push_back(*c);
    }
  }
  bool Stalled() const { return stalled_; }
  std::string Addr() const { return raw_.Addr(); }

 private:
  RawListener raw_;
  std::vector<std::shared_ptr<TcpConn>> queued_;
  bool stalled_ = false;
};

TEST(TcpTest, DialTimeoutAndCancel) {
  StalledListener stalled;
  if (!stalled.Stalled()) GTEST_SKIP() << "this system never drops connection requests";

  // A hung dial is ended three ways: connect_timeout, a context cancelled after 30 ms, and a
  // context with a 30 ms timeout. Cancelling gives ErrCanceled; the other two give ErrTimeout.
  auto timed = Dial(Context::Background(), stalled.Addr(), {.connect_timeout = 50ms});
  ASSERT_FALSE(timed);
  EXPECT_TRUE(Is(timed.error(), ErrTimeout));
  EXPECT_EQ(timed.error().Message(), "dial tcp " + stalled.Addr() + ": i/o timeout");

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  auto c = RunBounded([ctx = ctx, addr = stalled.Addr()] { return Dial(ctx, addr); });
  t.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanceled));
  EXPECT_EQ(c.error().Message(), "dial tcp " + stalled.Addr() + ": operation was canceled");

  auto [dctx, dcancel] = WithTimeout(Context::Background(), 30ms);
  auto d = Dial(dctx, stalled.Addr());
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrTimeout));
}

TEST(TcpTest, DialWithCancelledContextFailsAtOnce) {
  auto ln = Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is cancelled before Dial is called, so the dial fails with ErrCanceled although
  // the listener would take the connection.
  cancel();
  auto c = Dial(ctx, (*ln)->Addr());
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrCanceled));
}

// Readers, writers and Close racing on many connections: every call returns and no descriptor
// is touched after it was released (the sanitizer builds watch this).
TEST(TcpTest, CloseRacesWithReadersAndWriters) {
  // 30 rounds close the pair after 0 to 4 ms (round % 5), so Close lands at different points of
  // the calls. The client has one reader and three writers; the server has one reader and a writer
  // limited to 100 writes. group.Wait returns only after every loop has seen a failed call.
  for (int round = 0; round < 30; ++round) {
    auto [client, server] = ConnectedPair();
    TaskGroup group;
    group.Spawn([c = client] {
      char buf[4096];
      while (c->Read(buf)) {
      }
    });
    for (int w = 0; w < 3; ++w) {
      group.Spawn([c = client] {
        std::string data(8192, 'w');
        while (c->Write(data)) {
        }
      });
    }
    group.Spawn([s = server] {
      char buf[65536];
      while (s->Read(buf)) {
      }
    });
    group.Spawn([s = server] {
      std::string data(4096, 's');
      for (int i = 0; i < 100 && s->Write(data); ++i) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    client->Close();
    server->Close();
    group.Wait();
  }
}

// Counts the entries of /proc/self/fd. The directory iterator's own descriptor is counted alike in
// each call, so comparisons stay fair.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

TEST(TcpTest, NoDescriptorLeaks) {
  // Warm up what allocates descriptors once per process.
  { auto pair = ConnectedPair(); }
  const std::size_t before = OpenDescriptors();
  for (int i = 0; i < 40; ++i) {
    auto [client, server] = ConnectedPair();
    ASSERT_TRUE(client->Write("x"));
    char buf[4];
    ASSERT_TRUE(server->Read(buf));
    // Even rounds close the client while another thread is blocked in Read on it.
    if (i % 2 == 0) {
      // Closed while a read is inside: the last call to leave releases the descriptor.
      std::thread t([c = client] {
        char b[4];
        (void)c->Read(b);
      });
      std::this_thread::sleep_for(1ms);
      client->Close();
      t.join();
    }
  }
  // UDP sockets too; every other one is closed while ReadFrom is blocked on another thread.
  for (int i = 0; i < 10; ++i) {
    auto udp = UdpSocket::Listen("127.0.0.1:0");
    ASSERT_TRUE(udp);
    if (i % 2 == 0) {
      std::thread t([u = *udp] {
        char b[4];
        (void)u->ReadFrom(b);
      });
      std::this_thread::sleep_for(1ms);
      (*udp)->Close();
      t.join();
    }
  }
  // A failed dial must release its socket's descriptor as well.
  auto refused = Dial(Context::Background(), "127.0.0.1:1");
  EXPECT_FALSE(refused);
  // Every pair, UDP socket and failed dial above must be gone, bringing the count back to the
  // level measured after the warm-up.
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace velkaro::net
