/*
 * Exercises the Mux through MuxRig, where the test plays the far peer over a link pair, a recorder
 * logs the handler calls, and a status board holds the stream count and peer ping. The dispatch
 * tests send frames from the far side and check the recorded calls, the ping and pong handling,
 * logging, and the error that ends Run. The stream tests attach local pipe connections to stream
 * ids and check copying in both directions, queue overflow, closing once, ids that are reused, and
 * shutdown. FramesUntil and rig.Sync both push a marker frame through, so everything sent before
 * it has been handled before the test makes its checks.
 */
#include "tunnel/mux.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "harness.h"

namespace velkaro::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace harness;

// Fills the bytes from the last index backwards, shifting eight bits each time. For example, 1
// gives seven zero bytes followed by 0x01. Negative values keep their two's-complement bits
// through the unsigned cast.
std::string Be64(std::int64_t value) {
  auto v = static_cast<std::uint64_t>(value);
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
  return out;
}

// Reads the Mux's frames up to the info frame `marker` (sent by the test through SendInfo
// after the actions under test) and returns those before it.
std::vector<Frame> FramesUntil(MuxRig& rig, const std::string& marker) {
  // The marker goes out after the frames under test on the same link, so reaching it means every
  // earlier frame has already been read.
  EXPECT_TRUE(rig.mux->SendInfo(marker));
  std::vector<Frame> out;
  for (;;) {
    auto f = rig.Next();
    if (!f) {
      // On a read error the failure is recorded and the frames read so far are returned, so the
      // caller's checks still run.
      ADD_FAILURE() << f.error().Message();
      return out;
    }
    if (f->type == FrameInfo && f->payload == marker) return out;
    out.push_back(std::move(*f));
  }
}

int CountOf(const std::vector<Frame>& frames, std::uint8_t type, std::uint32_t id) {
  int n = 0;
  for (const auto& f : frames) n += (f.type == type && f.id == id) ? 1 : 0;
  return n;
}

std::int64_t Streams(const status::Board& board) { return board.Get().first.Streams; }

// The local application's side of a stream: a pipe whose first end the Mux gets.
struct Local {
  Local() {
    // The Mux gets the end that has a numeric local address; the test keeps the app end.
    auto [m, a] = test::PipePair({.first_addr = "127.0.0.1:50001", .second_addr = "app"});
    mux_end = m;
    app = a;
  }
  std::string ReadSome() {
    std::string buf(4096, '\0');
    auto n = app->Read(buf);
    // An error comes back as its message in angle brackets, so a test can compare the result with
    // "<EOF>".
    if (!n) return "<" + n.error().Message() + ">";
    buf.resize(*n);
    return buf;
  }
  test::PipePtr mux_end, app;
};

// --- Dispatch ---

TEST(MuxDispatch, EachFrameTypeReachesItsHandlerCall) {
  LogCapture log;
  MuxRig rig;
  struct Case {
    std::uint8_t type;
    std::uint32_t id;
    std::string payload;
    std::optional<std::string> call;  // nullopt: nothing is called
  };
  // The first two payload bytes are the port in big-endian order: 0x34 0x58 is 13400, and a
  // trailing byte is ignored. Open and UDP frames with a single byte call nothing. A UDP frame
  // passes on the bytes after the port. A vehicle frame splits at its first newline into an
  // address and the rest. Data and Close for an unknown id, and unknown types, call nothing.
  const std::vector<Case> cases = {
      {FrameOpen, 1, "\x34", std::nullopt},
      {FrameOpen, 2, "\x34\x58\xff", "open 2 13400"},
      {FrameUDP, 3, "\x34", std::nullopt},
      {FrameUDP, 4, "\x34\x58", "udp 4 13400 "},
      {FrameUDP, 0xFFFFFFFF,
       "\x1a\x93"
       "hi",
       "udp 4294967295 6803 hi"},
      {FrameVehicle, 0, "\n", "vehicle [] []"},
      {FrameVehicle, 0, "169.254.19.1", "vehicle [169.254.19.1] []"},
      {FrameVehicle, 0, "169.254.19.1\nDoIP a\nb", "vehicle [169.254.19.1] [DoIP a\nb]"},
      {FrameInfo, 0, "", "info "},
      {FrameInfo, 0, "вторая сторона", "info вторая сторона"},
      {FrameEth, 0, std::string("\x00\x01\xff", 3), "eth " + std::string("\x00\x01\xff", 3)},
      {FrameData, 99, "no such stream", std::nullopt},
      {FrameClose, 99, "", std::nullopt},
      {77, 0, "?", std::nullopt},
      {0, 0, "", std::nullopt},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    ASSERT_TRUE(rig.far->Send(c.type, c.id, c.payload));
    if (c.call) want.push_back(*c.call);
  }
  // Sync's own marker is handled last, which is why the last recorded call is dropped below.
  rig.Sync();
  auto calls = rig.recorder.Calls();
  calls.pop_back();  // the sync marker
  EXPECT_EQ(calls, want);
  // Each unknown type is logged once, by its number.
  EXPECT_EQ(log.Count("Неизвестный тип кадра 77"), 1);
  EXPECT_EQ(log.Count("Неизвестный тип кадра 0"), 1);
  // Garbage costs nothing but itself: the link is still served.
  EXPECT_TRUE(rig.far->Send(FrameInfo, 0, std::string_view("after")));
  EXPECT_TRUE(rig.recorder.WaitFor("info after"));
}

TEST(MuxDispatch, PingsAreEchoedUnchanged) {
  MuxRig rig;
  const std::vector<std::pair<std::uint32_t, std::string>> pings = {
      {0, Be64(123456789)}, {9, "xyz"}, {0xFFFFFFFF, ""}};
  // Pongs must come back in the order the pings were sent, with the same id and payload, including
  // an empty payload and the largest id.
  for (const auto& [id, payload] : pings) ASSERT_TRUE(rig.far->Send(FramePing, id, payload));
  for (const auto& [id, payload] : pings) {
    auto f = rig.Next();
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->type, FramePong);
    EXPECT_EQ(f->id, id);
    EXPECT_EQ(f->payload, payload);
  }
}

TEST(MuxDispatch, PongSetsTheRoundTripInMilliseconds) {
  constexpr std::int64_t kNow = 1'700'000'000'000'000'000;
  // The clock is fixed, so each pong's payload fixes the round trip exactly.
  MuxRig rig({.now_nanos = [] { return kNow; }});
  struct Case {
    std::int64_t rtt_ns;
    double want_ms;
  };
  // Nanoseconds are cut to whole microseconds and shown in ms: 123456789 ns becomes 123456 µs,
  // which is 123.456 ms. Anything below 0.1 ms, or negative, reads as 0.1.
  const std::vector<Case> cases = {
      {40'000, 0.1},  // below the clock's resolution
      {2'500'000, 2.5},
      {123'456'789, 123.456},  // whole microseconds
      {-5'000'000, 0.1},       // the clock went back
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(rig.far->Send(FramePong, 0, Be64(kNow - c.rtt_ns)));
    rig.Sync();
    EXPECT_DOUBLE_EQ(rig.board.Get().first.PeerPing, c.want_ms) << c.rtt_ns;
  }
  // Echoes of times we never sent: the arithmetic must not overflow.
  const std::vector<std::string> forged = {
      std::string("\xe8\0\0\0\0\0\0\x01", 8),
      std::string("\x80\0\0\0\0\0\0\0", 8),                // the smallest time
      std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8),  // the largest
  };
  // Both extreme times and an odd one must still leave a reading of at least the 0.1 floor.
  for (const auto& payload : forged) {
    ASSERT_TRUE(rig.far->Send(FramePong, 0, payload));
    rig.Sync();
    EXPECT_GE(rig.board.Get().first.PeerPing, 0.1) << Hex(payload);
  }
  // Pongs of another size are not measurements.
  ASSERT_TRUE(rig.far->Send(FramePong, 0, Be64(kNow - 9'000'000).substr(1)));
  rig.Sync();
  EXPECT_DOUBLE_EQ(rig.board.Get().first.PeerPing, 0.1);
}

TEST(MuxDispatch, PingerMeasuresUntilTheLinkEnds) {
  // Frames that are not pings, such as the opening announcement, are skipped without counting.
  MuxRig rig({.ping_interval = 5ms});
  std::int64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    auto f = rig.far->Recv();
    ASSERT_TRUE(f);
    if (f->type != FramePing) {
      --i;
      continue;
    }
    ASSERT_EQ(f->id, 0u);
    ASSERT_EQ(f->payload.size(), 8u);
    std::int64_t sent = 0;
    // Decodes the eight payload bytes as a big-endian send time. Each ping's time must not be
    // earlier than the one before.
    for (char c : f->payload) sent = (sent << 8) | static_cast<unsigned char>(c);
    EXPECT_GE(sent, last);
    last = sent;
    ASSERT_TRUE(rig.far->Send(FramePong, f->id, f->payload));
  }
  ASSERT_TRUE(Eventually([&] { return rig.board.Get().first.PeerPing > 0; }));
  rig.Stop();
  // Stopping the Mux resets the peer ping to 0.
  EXPECT_EQ(rig.board.Get().first.PeerPing, 0);
}

TEST(MuxDispatch, RunReturnsTheErrorThatEndedReading) {
  struct Case {
    const char* name;
    std::function<void(MuxRig&)> act;
    const Error& want;
  };
  const std::vector<Case> cases = {
      {"peer closed",
       [](MuxRig& r) {
         // After the opening ping and announcement, so that no send of the Mux meets the
         // closed pipe first (that would end the link from our side).
         ASSERT_TRUE(r.far->Recv());
         ASSERT_TRUE(r.far->Recv());
         r.far_conn->Close();
       },
       ErrEOF},
      {"peer sent an oversized frame",
       [](MuxRig& r) {
         // A length of all ones is over the frame limit, so reading stops at the header.
         ASSERT_TRUE(r.far_conn->Write(std::string("\x02\x00\x00\x00\x01\xff\xff\xff\xff", 9)));
       },
       ErrFrameTooLarge},
      {"cancelled", [](MuxRig& r) { r.Stop(); }, ErrClosed},
  };
  for (const auto& c : cases) {
    MuxRig rig;
    c.act(rig);
    // Each case gets a fresh rig, and the error from Run must match the cause.
    auto err = rig.WaitEnded();
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(Is(*err, c.want)) << c.name << ": " << err->Message();
  }
}

TEST(MuxDispatch, SendFunctionsFrameTheirPayloads) {
  MuxRig rig;
  ASSERT_TRUE(rig.mux->SendVehicle("169.254.19.1", "DoIP VIN1"));
  // An empty address and description still produce the newline separator, giving the payload "\n".
  ASSERT_TRUE(rig.mux->SendVehicle("", ""));
  ASSERT_TRUE(rig.mux->SendUDP(12, 13400, "req"));
  ASSERT_TRUE(rig.mux->Send(FrameEth, 0, std::string_view("ab"), std::string_view("cd")));
  auto frames = FramesUntil(rig, "end");
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].type, FrameVehicle);
  EXPECT_EQ(frames[0].payload, "169.254.19.1\nDoIP VIN1");
  EXPECT_EQ(frames[1].payload, "\n");
  EXPECT_EQ(frames[2].type, FrameUDP);
  EXPECT_EQ(frames[2].id, 12u);
  // SendUDP puts the port first as two big-endian bytes, 13400 becoming 0x34 0x58, and then the
  // data.
  EXPECT_EQ(frames[2].payload, "\x34\x58req");
  EXPECT_EQ(frames[3].type, FrameEth);
  EXPECT_EQ(frames[3].payload, "abcd");
}

TEST(MuxDispatch, VerboseLogsTraffic) {
  LogCapture log;
  MuxRig rig({.verbose = true});
  EXPECT_TRUE(rig.mux->Verbose());
  ASSERT_TRUE(rig.mux->SendUDP(3, 13400, "hi"));
  ASSERT_TRUE(rig.far->Send(FrameUDP, 4, std::string_view("\x34\x58"), std::string_view("yo")));
  rig.Sync();
  auto udp = rig.Next();
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->type, FrameUDP);
  // Verbose lines carry the direction, the id, the port and the payload as hex, so "hi" appears as
  // 6869.
  EXPECT_TRUE(log.Has("UDP[3] -> туннель, порт 13400: 6869"));
  EXPECT_TRUE(log.Has("UDP[4] <- туннель, порт 13400: 796f"));

  auto s = rig.mux->AddStream(5, 13400);
  Local local;
  TaskGroup tasks;
  // Attach blocks until the stream ends, so it runs on its own task and the test joins it after
  // closing the app end.
  tasks.Spawn([&] { rig.mux->Attach(s, local.mux_end); });
  ASSERT_TRUE(rig.far->Send(FrameData, 5, std::string_view("in")));
  EXPECT_EQ(local.ReadSome(), "in");
  ASSERT_TRUE(local.app->Write("out"));
  auto f = rig.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "out");
  EXPECT_TRUE(log.Has("TCP[5] -> app: 696e"));
  EXPECT_TRUE(log.Has("TCP[5] <- app: 6f7574"));
  local.app->Close();
  tasks.Wait();
}

TEST(MuxDispatch, QuietByDefault) {
  LogCapture log;
  MuxRig rig;
  ASSERT_TRUE(rig.mux->SendUDP(3, 13400, "hi"));
  ASSERT_TRUE(rig.far->Send(FrameUDP, 4, std::string_view("\x34\x58yo")));
  rig.Sync();
  // Without verbose, neither UDP direction is logged.
  EXPECT_FALSE(log.Has("UDP["));
}

TEST(HexShort, ShowsAtMost48Bytes) {
  // Bytes become lowercase hex, two digits each. Beyond 48 bytes the output stops at 96 digits and
  // adds the full byte count.
  EXPECT_EQ(hexShort(""), "");
  EXPECT_EQ(hexShort(std::string("\x00\x0f\xa0", 3)), "000fa0");
  std::string digits48;
  for (int i = 0; i < 48; ++i) digits48 += "ab";
  EXPECT_EQ(hexShort(std::string(48, '\xab')), digits48);
  EXPECT_EQ(hexShort(std::string(49, '\xab')), digits48 + "... (49 байт)");
  EXPECT_EQ(hexShort(std::string(70000, '\xab')), digits48 + "... (70000 байт)");
}

// --- Streams ---

TEST(MuxStreams, AttachedStreamCopiesBothWaysUntilTheLocalSideEnds) {
  LogCapture log;
  MuxRig rig;
  // A stream exists, and counts on the board, before any local connection is attached. Its id
  // stays taken until it closes.
  auto s = rig.mux->AddStream(5, 13400);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Id(), 5u);
  EXPECT_EQ(s->Port(), 13400);
  EXPECT_EQ(Streams(rig.board), 1);
  EXPECT_FALSE(rig.mux->AddStream(5, 13400)) << "id in use";

  Local local;
  TaskGroup tasks;
  tasks.Spawn([&] { rig.mux->Attach(s, local.mux_end); });
  // Data queued before the writer existed is not lost.
  ASSERT_TRUE(rig.far->Send(FrameData, 5, std::string_view("hello ")));
  ASSERT_TRUE(rig.far->Send(FrameData, 5, std::string_view("car")));
  std::string got;
  while (got.size() < 9) got += local.ReadSome();
  EXPECT_EQ(got, "hello car");

  ASSERT_TRUE(local.app->Write("diag"));
  auto f = rig.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameData);
  EXPECT_EQ(f->id, 5u);
  EXPECT_EQ(f->payload, "diag");

  // Ending the local side sends an empty Close frame for the id, fires Done, lowers the count,
  // logs the close and frees the id.
  local.app->Close();
  f = rig.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameClose);
  EXPECT_EQ(f->id, 5u);
  EXPECT_EQ(f->payload, "");
  tasks.Wait();
  EXPECT_TRUE(s->Done()->Fired());
  EXPECT_EQ(Streams(rig.board), 0);
  EXPECT_TRUE(log.Has("Поток 5 (порт 13400) закрыт"));
  // The id is free again.
  EXPECT_TRUE(rig.mux->AddStream(5, 6801));
}

TEST(MuxStreams, OverflowClosesOnlyTheSlowStream) {
  LogCapture log;
  MuxRig rig;
  // Nothing drains this stream's queue, so each Data frame for id 1 stays queued.
  auto slow = rig.mux->AddStream(1, 13400);  // never attached: nothing drains its queue
  auto fast = rig.mux->AddStream(2, 13400);
  Local local;
  TaskGroup tasks;
  tasks.Spawn([&] { rig.mux->Attach(fast, local.mux_end); });

  // Exactly kStreamQueueChunks one-byte frames fill the queue without overflowing it.
  for (std::size_t i = 0; i < kStreamQueueChunks; ++i) {
    ASSERT_TRUE(rig.far->Send(FrameData, 1, std::string_view("c")));
  }
  rig.Sync();
  EXPECT_FALSE(slow->Done()->Fired()) << "a full queue is not yet an overflow";

  // One frame more overflows the queue. The Mux closes that stream alone, sends the peer a Close
  // for it and lowers the count to 1.
  ASSERT_TRUE(rig.far->Send(FrameData, 1, std::string_view("c")));
  auto f = rig.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, FrameClose);
  EXPECT_EQ(f->id, 1u);
  EXPECT_TRUE(slow->Done()->Fired());
  EXPECT_EQ(log.Count("Поток 1: переполнение буфера, закрываю"), 1);
  EXPECT_EQ(Streams(rig.board), 1);

  // The other stream still copies data.
  ASSERT_TRUE(rig.far->Send(FrameData, 2, std::string_view("still here")));
  EXPECT_EQ(local.ReadSome(), "still here");
  EXPECT_FALSE(fast->Done()->Fired());
  local.app->Close();
  tasks.Wait();
}

TEST(MuxStreams, StreamIsClosedOnceAndPeerClosesAreNotAnswered) {
  LogCapture log;
  MuxRig rig;
  auto mine = rig.mux->AddStream(5, 13400);
  auto theirs = rig.mux->AddStream(6, 13400);
  // Only the first close sends a frame. Closing again, or closing an unknown id, does nothing.
  rig.mux->CloseStream(5, true);
  rig.mux->CloseStream(5, true);
  rig.mux->CloseStream(42, true);  // never existed
  // A Close from the peer fires Done and lowers the count but is not answered.
  ASSERT_TRUE(rig.far->Send(FrameClose, 6));
  rig.Sync();
  auto frames = FramesUntil(rig, "end");
  EXPECT_EQ(CountOf(frames, FrameClose, 5), 1);
  EXPECT_EQ(CountOf(frames, FrameClose, 6), 0);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_TRUE(mine->Done()->Fired());
  EXPECT_TRUE(theirs->Done()->Fired());
  EXPECT_EQ(log.Count("Поток 5 (порт 13400) закрыт"), 1);
  EXPECT_EQ(Streams(rig.board), 0);
}

TEST(MuxStreams, AttachAfterPeerCloseClosesTheLocalConnection) {
  MuxRig rig;
  auto s = rig.mux->AddStream(7, 13400);
  ASSERT_TRUE(rig.far->Send(FrameClose, 7));
  ASSERT_TRUE(s->Done()->WaitFor(kPatience));
  Local local;
  // The stream has already ended, so Attach only closes the connection it was given and sends
  // nothing.
  rig.mux->Attach(s, local.mux_end);  // returns at once
  EXPECT_TRUE(local.mux_end->Closed());
  EXPECT_EQ(local.ReadSome(), "<EOF>");
  EXPECT_TRUE(FramesUntil(rig, "end").empty()) << "the peer already knows";
}

// A local connection whose read ends only when the test says so, even after Close: it lets a
// stream's reader finish after the stream was closed and its id taken again.
class GatedConn : public net::Conn {
 public:
  // Read sets reading_, blocks until Open and then ends with EOF. Close does nothing, so closing
  // the stream cannot unblock this read.
  Result<std::size_t> Read(std::span<char>) override {
    std::unique_lock lock(mu_);
    reading_ = true;
    cv_.wait(lock, [&] { return open_; });
    return Fail(ErrEOF);
  }
  Result<void> Write(std::string_view) override { return {}; }
  void Close() override {}
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  std::string RemoteAddr() const override { return "gated"; }
  std::string LocalAddr() const override { return "gated"; }
  // Lets the test wait until the stream's reader is blocked inside Read.
  bool Reading() {
    std::lock_guard lock(mu_);
    return reading_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool reading_ = false;
};

TEST(MuxStreams, LateEndOfAnOldStreamLeavesItsSuccessorAlone) {
  MuxRig rig;
  // The old stream's reader stays blocked while the peer closes id 5 and a new stream takes that
  // id.
  auto old_stream = rig.mux->AddStream(5, 13400);
  auto gated = std::make_shared<GatedConn>();
  TaskGroup tasks;
  tasks.Spawn([&] { rig.mux->Attach(old_stream, gated); });
  ASSERT_TRUE(Eventually([&] { return gated->Reading(); }));
  ASSERT_TRUE(rig.far->Send(FrameClose, 5));
  ASSERT_TRUE(old_stream->Done()->WaitFor(kPatience));

  auto successor = rig.mux->AddStream(5, 6801);
  ASSERT_TRUE(successor);
  // Only now does the old reader end. Its cleanup must not close the successor, lower the count or
  // send a Close for id 5.
  gated->Open();
  tasks.Wait();

  EXPECT_FALSE(successor->Done()->Fired());
  EXPECT_EQ(Streams(rig.board), 1);
  EXPECT_EQ(CountOf(FramesUntil(rig, "end"), FrameClose, 5), 0);

  // And a stale stream handed to Attach only closes the connection it was given.
  Local local;
  // A stream that has already ended only closes the connection passed with it.
  rig.mux->Attach(old_stream, local.mux_end);
  EXPECT_TRUE(local.mux_end->Closed());
  EXPECT_FALSE(successor->Done()->Fired());
}

TEST(MuxStreams, ShutdownClosesEveryStreamAndRestoresTheCount) {
  LogCapture log;
  MuxRig rig;
  // Streams counted by others must survive this Mux's shutdown, so the count has to drop by
  // exactly this Mux's streams.
  rig.board.AddStreams(3);  // streams of another link in the same process
  auto idle = rig.mux->AddStream(1, 13400);
  auto busy = rig.mux->AddStream(2, 6801);
  EXPECT_EQ(Streams(rig.board), 5);
  Local local;
  TaskGroup tasks;
  tasks.Spawn([&] { rig.mux->Attach(busy, local.mux_end); });
  ASSERT_TRUE(rig.far->Send(FrameData, 2, std::string_view("x")));
  EXPECT_EQ(local.ReadSome(), "x");

  // Stop returns the error that ended Run, which for a stop is ErrClosed.
  Error err = rig.Stop();
  EXPECT_TRUE(Is(err, ErrClosed)) << err.Message();
  // Shutdown closes the attached local connection, which is what lets Attach return.
  tasks.Wait();  // Attach returned because its connection was closed
  EXPECT_EQ(Streams(rig.board), 3);
  EXPECT_TRUE(idle->Done()->Fired());
  EXPECT_TRUE(busy->Done()->Fired());
  EXPECT_EQ(local.ReadSome(), "<EOF>");
  EXPECT_TRUE(log.Has("Поток 1 закрыт (туннель разорван)"));
  EXPECT_TRUE(log.Has("Поток 2 закрыт (туннель разорван)"));

  // After shutdown no new stream is accepted, and CloseStream on an old id sends nothing and
  // leaves the count alone.
  EXPECT_FALSE(rig.mux->AddStream(3, 13400));
  rig.mux->CloseStream(2, true);  // nothing left, nothing sent
  EXPECT_EQ(Streams(rig.board), 3);
}

}  // namespace
}  // namespace velkaro::tunnel
