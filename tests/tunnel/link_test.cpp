#include "tunnel/link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace velkaro::tunnel {
namespace {

using namespace std::chrono_literals;
using harness::kPatience;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { Pair({}); }

  void Pair(test::PipeOptions pipe,
            LinkOptions options = {.read_timeout = kPatience, .write_timeout = kPatience}) {
    auto [a, b] = test::PipePair(pipe);
    a_conn_ = a;
    b_conn_ = b;
    options.counters = &counters_;
    a_ = NewLink(a, options);
    b_ = NewLink(b, options);
  }

  // Raw bytes on the wire, as a peer that does not frame them would send them.
  void Raw(std::string_view bytes) { ASSERT_TRUE(b_conn_->Write(bytes)); }

  status::ByteCounters counters_;
  test::PipePtr a_conn_, b_conn_;
  LinkPtr a_, b_;
  TaskGroup tasks_;
};

TEST_F(LinkTest, HeaderIsTypeIdAndLengthBigEndian) {
  ASSERT_TRUE(a_->Send(2, 0x01020304, std::string_view("a"), std::string_view("bc")));
  std::string wire(12, '\0');
  ASSERT_TRUE(net::ReadFull(*b_conn_, wire));
  EXPECT_EQ(wire, std::string("\x02\x01\x02\x03\x04\x00\x00\x00\x03"
                              "abc",
                              12));
}

TEST_F(LinkTest, FramesOfEverySizeArriveWholeAndAreCounted) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::uint32_t id;
    std::vector<std::string> parts;
  };
  const std::string mib_rest(kMaxFramePayload - 2, 'm');
  const std::vector<Case> cases = {
      {"empty payload", FrameClose, 7, {}},
      {"empty parts", FrameData, 8, {"", ""}},
      {"one byte", 255, 0xFFFFFFFF, {"x"}},
      // Longer than a string's inline room, shorter than twice that: the allocation rounds up.
      {"small", FrameInfo, 1, {std::string(22, 's')}},
      {"header and data joined", FrameUDP, 3, {"\x34\x58", "datagram"}},
      {"crosses the read buffer", FrameData, 9, {std::string(70000, 'q')}},
      {"exactly the buffer", FrameData, 10, {std::string(kLinkBufferSize, 'r')}},
      {"exactly 1 MiB", FrameData, 11, {"ab", mib_rest}},
      {"after a large one", FrameInfo, 0, {"tail"}},
  };
  std::int64_t total = 0;
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& p : c.parts) joined += p;
    total += static_cast<std::int64_t>(joined.size());
  }
  // Frames larger than the pipe's capacity need a reader, so the sender runs on its own task.
  tasks_.Spawn([&] {
    for (const auto& c : cases) {
      std::vector<std::string_view> views(c.parts.begin(), c.parts.end());
      EXPECT_TRUE(a_->SendParts(c.type, c.id, views)) << c.name;
    }
  });
  for (const auto& c : cases) {
    auto f = b_->Recv();
    ASSERT_TRUE(f) << c.name << ": " << f.error().Message();
    std::string joined;
    for (const auto& p : c.parts) joined += p;
    EXPECT_EQ(f->type, c.type) << c.name;
    EXPECT_EQ(f->id, c.id) << c.name;
    EXPECT_EQ(f->payload.size(), joined.size()) << c.name;
    EXPECT_TRUE(f->payload == joined) << c.name;
  }
  tasks_.Wait();
  // Payload bytes only: headers are not counted.
  EXPECT_EQ(counters_.tx.load(), total);
  EXPECT_EQ(counters_.rx.load(), total);
}

TEST_F(LinkTest, OneByteOverTheLimitSendsNothing) {
  const std::string big(kMaxFramePayload, 'x');
  auto r = a_->Send(FrameData, 1, std::string_view("y"), big);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrFrameTooLarge));
  EXPECT_EQ(r.error().Message(), "frame too large");
  EXPECT_EQ(b_conn_->Buffered(), 0u);
  EXPECT_EQ(counters_.tx.load(), 0);

  // The refused frame leaves the link usable.
  ASSERT_TRUE(a_->Send(FrameInfo, 0, std::string_view("ok")));
  auto f = b_->Recv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "ok");
}

TEST_F(LinkTest, OversizedHeaderFailsWithoutWaitingForThePayload) {
  // The announced payload never comes: a receiver that allocated and started reading would
  // wait for the deadline instead of failing at once.
  for (std::string length : {std::string("\x00\x10\x00\x01", 4), std::string("\xff\xff\xff\xff")}) {
    SCOPED_TRACE(testing::PrintToString(length));
    SetUp();
    Raw(std::string("\x02\x00\x00\x00\x01", 5) + length);
    for (int i = 0; i < 2; ++i) {  // and the link stays failed
      auto f = a_->Recv();
      ASSERT_FALSE(f);
      EXPECT_TRUE(Is(f.error(), ErrFrameTooLarge)) << f.error().Message();
    }
    EXPECT_EQ(counters_.rx.load(), 0);
  }
}

TEST_F(LinkTest, ConcurrentSendersNeverInterleaveFrames) {
  // A small pipe makes every frame take many writes, so interleaving would show.
  Pair({.capacity = 4096});
  constexpr int kSenders = 4;
  constexpr int kFrames = 6;
  constexpr std::size_t kSize = 300 * 1024;
  for (int s = 0; s < kSenders; ++s) {
    tasks_.Spawn([&, s] {
      const std::string head(100, static_cast<char>('a' + s));
      const std::string body(kSize - head.size(), static_cast<char>('a' + s));
      for (int i = 0; i < kFrames; ++i) {
        EXPECT_TRUE(a_->Send(FrameData, static_cast<std::uint32_t>(s), head, body));
      }
    });
  }
  std::vector<int> seen(kSenders);
  for (int i = 0; i < kSenders * kFrames; ++i) {
    auto f = b_->Recv();
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_LT(f->id, static_cast<std::uint32_t>(kSenders));
    ASSERT_EQ(f->payload.size(), kSize);
    const char want = static_cast<char>('a' + f->id);
    ASSERT_EQ(f->payload.find_first_not_of(want), std::string::npos) << "frame " << i;
    ++seen[f->id];
  }
  tasks_.Wait();
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(seen[s], kFrames);
}

TEST_F(LinkTest, SilentPeerFailsTheReadDeadline) {
  Pair({}, {.read_timeout = 30ms, .write_timeout = kPatience});
  auto f = a_->Recv();
  ASSERT_FALSE(f);
  EXPECT_TRUE(Is(f.error(), ErrTimeout)) << f.error().Message();

  // The deadline is per frame: a frame that stops half-way fails the same way.
  Pair({}, {.read_timeout = 30ms, .write_timeout = kPatience});
  Raw(
      std::string("\x02\x00\x00\x00\x01\x00\x00\x00\x0a"
                  "abc",
                  12));
  f = a_->Recv();
  ASSERT_FALSE(f);
  EXPECT_TRUE(Is(f.error(), ErrTimeout)) << f.error().Message();
}

TEST_F(LinkTest, WriteDeadlineFailureIsFinal) {
  Pair({.capacity = 16}, {.read_timeout = kPatience, .write_timeout = 30ms});
  auto r = a_->Send(FrameData, 1, std::string(100, 'x'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().Message();
  // Part of that frame is on the wire: nothing sent later could be framed correctly.
  std::string drain(16, '\0');
  ASSERT_TRUE(net::ReadFull(*b_conn_, drain));
  r = a_->Send(FrameInfo, 0, std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  EXPECT_EQ(b_conn_->Buffered(), 0u);
}

TEST_F(LinkTest, StreamEndingInsideAFrame) {
  struct Case {
    const char* name;
    std::string bytes;
    const Error& want;
  };
  const std::vector<Case> cases = {
      {"nothing", "", ErrEOF},
      {"part of a header", std::string("\x02\x00\x00", 3), ErrUnexpectedEOF},
      {"part of a payload",
       std::string("\x02\x00\x00\x00\x01\x00\x00\x00\x0a"
                   "abc",
                   12),
       ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    SetUp();
    Raw(c.bytes);
    b_conn_->Close();
    auto f = a_->Recv();
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(Is(f.error(), c.want)) << c.name << ": " << f.error().Message();
  }
}

TEST_F(LinkTest, CloseUnblocksAPendingRecvAndSend) {
  Pair({.capacity = 16});
  Result<Frame> got = Fail("not yet");
  Result<void> sent;
  tasks_.Spawn([&] { got = a_->Recv(); });
  tasks_.Spawn([&] { sent = a_->Send(FrameData, 1, std::string(1000, 'x')); });
  std::this_thread::sleep_for(20ms);  // let both block; the outcome is the same if they did not
  a_->Close();
  tasks_.Wait();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrClosed)) << got.error().Message();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(Is(sent.error(), ErrClosed)) << sent.error().Message();
}

}  // namespace
}  // namespace velkaro::tunnel
