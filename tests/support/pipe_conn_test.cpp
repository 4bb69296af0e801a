/*
 * Unit tests of the pipe pair: byte flow and addresses, read and write deadlines, wakeups of
 * blocked calls by Close, Reset and deadline changes, and EOF after a peer's Close or destruction.
 * A further test checks that concurrent whole writes stay intact through a small buffer. Blocking
 * cases use a helper thread that acts after 20 ms while the main thread sits in Read or Write.
 */
#include "support/pipe_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace velkaro::test {
namespace {

using namespace std::chrono_literals;

// Reads exactly n bytes; a failure is recorded without stopping the test, and the partly
// zero-filled buffer is still returned.
std::string ReadN(net::Conn& conn, std::size_t n) {
  std::string buf(n, '\0');
  auto r = net::ReadFull(conn, buf);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return buf;
}

TEST(PipeConnTest, BytesFlowBothWays) {
  auto [a, b] = PipePair();
  ASSERT_TRUE(a->Write("hello"));
  EXPECT_EQ(ReadN(*b, 5), "hello");
  ASSERT_TRUE(b->Write("world!"));
  EXPECT_EQ(ReadN(*a, 6), "world!");
  EXPECT_EQ(a->LocalAddr(), "pipe:1");
  EXPECT_EQ(a->RemoteAddr(), "pipe:2");
  EXPECT_EQ(b->LocalAddr(), "pipe:2");
}

TEST(PipeConnTest, ReadDeadlineTimesOut) {
  auto [a, b] = PipePair();
  // Nothing is written, so Read waits until this deadline and then fails.
  a->SetReadDeadline(Clock::now() + 20ms);
  char buf[4];
  auto r = a->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  EXPECT_NE(r.error().Message().find("i/o timeout"), std::string::npos);
  // Clearing the deadline makes the end usable again.
  a->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(b->Write("x"));
  auto r2 = a->Read(buf);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, 1u);
}

TEST(PipeConnTest, DeadlineSetLaterWakesBlockedRead) {
  auto [a, b] = PipePair();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    // The Read started without a deadline, so only the notify in SetReadDeadline can wake it to
    // see the passed deadline.
    a->SetReadDeadline(Clock::now());
  });
  char buf[4];
  auto r = a->Read(buf);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
}

TEST(PipeConnTest, CloseUnblocksBlockedRead) {
  auto [a, b] = PipePair();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    a->Close();
  });
  char buf[4];
  auto r = a->Read(buf);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed));
  EXPECT_NE(r.error().Message().find("use of closed network connection"), std::string::npos);
  EXPECT_TRUE(a->Closed());
  // The peer sees the end of the stream.
  auto r2 = b->Read(buf);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(Is(r2.error(), ErrEOF));
}

TEST(PipeConnTest, PeerCloseGivesEof) {
  auto [a, b] = PipePair();
  ASSERT_TRUE(b->Write("ab"));
  b->Close();
  // Bytes written before the peer's Close are still delivered; EOF comes only after them.
  EXPECT_EQ(ReadN(*a, 2), "ab");
  char buf[4];
  auto r = a->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrEOF));
  auto w = a->Write("x");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Message().find("broken pipe"), std::string::npos);
}

TEST(PipeConnTest, ReadFullReportsUnexpectedEof) {
  auto [a, b] = PipePair();
  ASSERT_TRUE(b->Write("ab"));
  b->Close();
  std::string buf(4, '\0');
  // Two of the four bytes arrive before EOF, so ReadFull reports ErrUnexpectedEOF; the second call
  // gets no bytes at all and sees plain ErrEOF.
  auto r = net::ReadFull(*a, buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrUnexpectedEOF));
  auto r2 = net::ReadFull(*a, buf);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(Is(r2.error(), ErrEOF));
}

TEST(PipeConnTest, WriteHonoursDeadlineWhenPeerDoesNotRead) {
  auto [a, b] = PipePair({.capacity = 16});
  a->SetWriteDeadline(Clock::now() + 20ms);
  auto w = a->Write(std::string(100, 'x'));
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrTimeout));
  // The first 16 of the 100 bytes fit b's inbox; the rest waited until the deadline, and the
  // queued part stays buffered.
  EXPECT_EQ(b->Buffered(), 16u);
}

TEST(PipeConnTest, CloseUnblocksWriter) {
  auto [a, b] = PipePair({.capacity = 16});
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    a->Close();
  });
  // Queues 16 bytes, then blocks until the helper closes a.
  auto w = a->Write(std::string(100, 'x'));
  t.join();
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrClosed));
}

TEST(PipeConnTest, ResetFailsBothEnds) {
  auto [a, b] = PipePair();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    b->Reset();
  });
  char buf[4];
  auto r = a->Read(buf);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("connection reset by peer"), std::string::npos);
  // b is the end that called Reset, and its own later Write fails as well.
  auto w = b->Write("x");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().Message().find("reset"), std::string::npos);
}

TEST(PipeConnTest, DestroyingAnEndClosesIt) {
  auto [a, b] = PipePair();
  // Dropping the last pointer runs the destructor, which closes b.
  b.reset();
  char buf[4];
  auto r = a->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrEOF));
}

// Whole writes of concurrent writers never interleave, even through a small buffer.
TEST(PipeConnTest, ConcurrentWritersKeepWholeWrites) {
  // Capacity 7 is smaller than one 13-byte chunk, so every Write has to wait for the reader at
  // least once, and only the per-end writing flag keeps chunks whole. Reading 6 × 200 chunks and
  // counting them by letter shows that none is split or lost.
  auto [a, b] = PipePair({.capacity = 7});
  constexpr int kWriters = 6;
  constexpr int kWrites = 200;
  constexpr std::size_t kSize = 13;
  TaskGroup group;
  for (int w = 0; w < kWriters; ++w) {
    group.Spawn([&, w] {
      std::string chunk(kSize, static_cast<char>('a' + w));
      for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(a->Write(chunk));
    });
  }
  std::vector<int> counts(kWriters);
  for (int i = 0; i < kWriters * kWrites; ++i) {
    std::string chunk = ReadN(*b, kSize);
    ASSERT_EQ(chunk, std::string(kSize, chunk[0]));
    counts[chunk[0] - 'a']++;
  }
  group.Wait();
  for (int c : counts) EXPECT_EQ(c, kWrites);
}

}  // namespace
}  // namespace velkaro::test
