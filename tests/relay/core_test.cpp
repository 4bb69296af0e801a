// The relay core over real loopback TLS: pairing, busy sessions, replacement of stale
// connections, forwarding and its limits, shutdown and the restart into a new executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "platform/files.h"
#include "relay/limiter.h"
#include "relay_harness.h"
#include "support/pipe_conn.h"
#include "tunnel/loop.h"

namespace velkaro::relay {
namespace {

using namespace harness;
using ::testing::HasSubstr;

// ---- text forms ----

TEST(RelayText, HumanBytes) {
  struct Case {
    std::int64_t n;
    std::string want;
  } cases[] = {
      {0, "0 Б"},
      {512, "512 Б"},
      {1023, "1023 Б"},
      {1024, "1.0 КБ"},
      {1536, "1.5 КБ"},
      {1'048'575, "1024.0 КБ"},
      {3'145'728, "3.0 МБ"},
      {1'073'741'823, "1024.0 МБ"},
      {1'073'741'824, "1.00 ГБ"},
      {1'342'177'280, "1.25 ГБ"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(RelayText, SessionDurationInWholeSeconds) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0s, "0s"},     {400ms, "0s"},     {1500ms, "2s"},    {45s, "45s"},
      {245s, "4m5s"}, {3723s, "1h2m3s"}, {3600s, "1h0m0s"}, {59'600ms, "1m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(wholeSeconds(c.d), c.want) << c.d.count();
}

TEST(RelayText, ShortNameNeverShowsMoreThanEightBytes) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"12345678", "12345678"},
      {"1234567890abcdef", "12345678…"},
      // A line feed would start a forged line in the log; control bytes and broken UTF-8 are
      // shown as "?".
      {"ab\ncd", "ab?cd"},
      {std::string("a\0b", 3), "a?b"},
      {"\xff\xfe", "??"},
      {"сессия-1", "сесс…"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortName(c.name), c.want) << Quote(c.name);
}

TEST(RelayText, HostsAndLimitKeys) {
  EXPECT_EQ(hostOf("127.0.0.1:5000"), "127.0.0.1");
  EXPECT_EQ(hostOf("[2001:db8::1]:5000"), "2001:db8::1");
  EXPECT_EQ(hostOf("pipe"), "pipe");
  // Addresses of one /64 share their handshake and waiter limits; IPv4 counts one by one.
  EXPECT_EQ(limitKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(limitKey("2001:db8:1:2:bbbb::7"), "2001:db8:1:2::/64");
  EXPECT_EQ(limitKey("2001:db8:1:3::1"), "2001:db8:1:3::/64");
  EXPECT_EQ(limitKey("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(limitKey("::ffff:10.0.0.1"), "::ffff:10.0.0.1");
  EXPECT_EQ(limitKey("pipe"), "pipe");
  EXPECT_EQ(roleTitleRu('C'), "машина");
  EXPECT_EQ(roleTitleRu('D'), "диагност");
}

// ---- the bridge on fakes ----

// Writes go to a shared journal as "name:bytes"; reads end at once, as from a side that hung
// up right after pairing.
class ScriptConn : public net::Conn {
 public:
  ScriptConn(std::string name, std::shared_ptr<std::vector<std::string>> journal, bool fail_writes)
      : name_(std::move(name)), journal_(std::move(journal)), fail_writes_(fail_writes) {}

  Result<std::size_t> Read(std::span<char>) override { return Fail(ErrEOF); }
  Result<void> Write(std::string_view data) override {
    if (fail_writes_) return Fail(Error::Wrap(ErrTimeout, "write: i/o timeout"));
    std::lock_guard lock(mu_);
    journal_->push_back(name_ + ":" + std::string(data));
    return {};
  }
  void Close() override { closed_ = true; }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  std::string RemoteAddr() const override { return name_; }
  std::string LocalAddr() const override { return "relay"; }
  bool closed() const { return closed_; }

 private:
  static inline std::mutex mu_;
  std::string name_;
  std::shared_ptr<std::vector<std::string>> journal_;
  bool fail_writes_;
  std::atomic<bool> closed_{false};
};

TEST(RelayBridge, WaitingSideIsToldFirst) {
  LogCapture log;
  status::ByteCounters counters;
  status::Board board(&counters);
  auto journal = std::make_shared<std::vector<std::string>>();
  ScriptConn waited("waited", journal, false), arrived("arrived", journal, false);
  std::atomic<std::int64_t> bytes{0};
  detail::BridgeOptions o;
  o.board = &board;
  detail::bridge("s", waited, arrived, {&bytes}, o);
  EXPECT_THAT(*journal, ::testing::ElementsAre("waited:P", "arrived:P"));
  EXPECT_TRUE(waited.closed());
  EXPECT_TRUE(arrived.closed());
  EXPECT_TRUE(log.Has("Сессия s: стороны соединены"));
  EXPECT_TRUE(log.Has("Сессия s: разъединено через 0s, передано 0 Б"));
  EXPECT_EQ(board.Get().first.Sessions, 0);
}

TEST(RelayBridge, FailedPairingByteClosesBothAndNeverCounts) {
  struct Case {
    bool waited_fails;
    std::vector<std::string> written;
  } cases[] = {
      // The arriving side hears nothing when the waiting side cannot be told.
      {true, {}},
      {false, {"waited:P"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    status::ByteCounters counters;
    status::Board board(&counters);
    auto journal = std::make_shared<std::vector<std::string>>();
    ScriptConn waited("waited", journal, c.waited_fails);
    ScriptConn arrived("arrived", journal, !c.waited_fails);
    std::atomic<std::int64_t> bytes{0};
    detail::BridgeOptions o;
    o.board = &board;
    detail::bridge("s", waited, arrived, {&bytes}, o);
    EXPECT_EQ(*journal, c.written);
    EXPECT_TRUE(waited.closed());
    EXPECT_TRUE(arrived.closed());
    EXPECT_TRUE(log.Has("Сессия s: ошибка при соединении сторон: write: i/o timeout"));
    EXPECT_FALSE(log.Has("стороны соединены"));
    EXPECT_EQ(board.Get().first.Sessions, 0);
  }
}

// A side that stops taking bytes ends the pair once a write waited for the write limit, even
// while the other side keeps sending.
TEST(RelayBridge, BlockedSideEndsThePair) {
  LogCapture log;
  status::ByteCounters counters;
  status::Board board(&counters);
  test::PipeOptions po;
  po.capacity = 1024;
  auto [a_relay, a_far] = test::PipePair(po);
  auto [b_relay, b_far] = test::PipePair(po);
  std::atomic<std::int64_t> session{0}, total{0};
  detail::BridgeOptions o;
  o.board = &board;
  o.idle_timeout = kPatience;
  o.write_timeout = 50ms;
  o.copy_buffer = 512;

  Event ended;
  TaskGroup tasks;
  tasks.Spawn([&] {
    detail::bridge("s", *a_relay, *b_relay, {&session, &total}, o);
    ended.Fire();
  });
  ASSERT_EQ(ReadByte(*a_far).value_or(0), 'P');
  // b_far never reads; a_far sends until the relay gives up on b.
  tasks.Spawn([&, a = a_far] {
    std::string chunk(256, 'x');
    for (int i = 0; i < 1000 && !ended.Fired(); ++i) {
      a->SetWriteDeadline(Clock::now() + kPatience);
      if (!a->Write(chunk)) break;
    }
  });
  bool done = ended.WaitFor(kPatience);
  a_far->Close();
  b_far->Close();
  tasks.Wait();
  ASSERT_TRUE(done);
  EXPECT_TRUE(a_relay->Closed());
  EXPECT_TRUE(b_relay->Closed());
  EXPECT_EQ(session.load(), total.load());
  EXPECT_GT(total.load(), 0);
  // Nothing beyond what b's buffer took can have been counted as forwarded.
  EXPECT_LE(total.load(), 1024 - 1);
  EXPECT_TRUE(log.Has("Сессия s: разъединено через"));
}

// ---- the relay over loopback ----

struct E2ESide {
  net::ConnPtr conn;
  std::optional<Error> err;
};

// Runs a real car or diag side up to its end-to-end connection through the relay.
void RunSide(const std::string& addr, std::uint8_t role, std::string_view instance, E2ESide& out) {
  config::Config c;
  c.Server = addr;
  c.Token = std::string(kToken);
  c.Session = "s-0011223344556677";
  c.Instance = std::string(instance);
  c.Key = "session-key";
  auto conn = tunnel::Connect(Context(), c, role);
  if (!conn) {
    out.err = conn.error();
    return;
  }
  auto e2e = tunnel::e2eWrap(*conn, role, c.Key);
  if (!e2e) {
    out.err = e2e.error();
    return;
  }
  out.conn = *e2e;
}

class RelayPairing : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(RelayPairing, SidesMeetInEitherOrder) {
  LogCapture log;
  TestRelay relay;
  ASSERT_TRUE(relay.Start());
  const std::uint8_t first = GetParam();
  const std::uint8_t second = first == 'C' ? 'D' : 'C';

  E2ESide sides[2];
  TaskGroup tasks;
  tasks.Spawn([&] { RunSide(relay.Addr(), first, "inst-1", sides[0]); });
  ASSERT_TRUE(Eventually([&] { return relay.Stats().waiting.size() == 1; }));
  // The board follows the waiting table a moment later.
  EXPECT_TRUE(Eventually([&] { return relay.Board().Waiting == 1; }));
  EXPECT_EQ(relay.Stats().waiting[0].role, first);
  EXPECT_EQ(relay.Stats().waiting[0].session, "s-001122…");
  tasks.Spawn([&] { RunSide(relay.Addr(), second, "inst-2", sides[1]); });
  tasks.Wait();
  ASSERT_FALSE(sides[0].err) << sides[0].err->Message();
  ASSERT_FALSE(sides[1].err) << sides[1].err->Message();

  // End to end through the relay, both ways.
  ASSERT_TRUE(sides[0].conn->Write("ping"));
  EXPECT_EQ(ReadN(*sides[1].conn, 4).value_or(""), "ping");
  ASSERT_TRUE(sides[1].conn->Write("pong!"));
  EXPECT_EQ(ReadN(*sides[0].conn, 5).value_or(""), "pong!");

  RelayStats s = relay.Stats();
  ASSERT_EQ(s.sessions.size(), 1u);
  EXPECT_TRUE(s.waiting.empty());
  EXPECT_EQ(s.paired, 1);
  // The arriving side's slot went with its handler; the waiter's stays while bridged.
  EXPECT_TRUE(Eventually([&] { return relay.Stats().connections == 1; }));
  EXPECT_EQ(s.sessions[0].car, "127.0.0.1");
  EXPECT_EQ(s.sessions[0].record.Car.Instance, first == 'C' ? "inst-1" : "inst-2");
  EXPECT_EQ(s.sessions[0].record.Diag.Instance, first == 'D' ? "inst-1" : "inst-2");
  EXPECT_EQ(s.sessions[0].record.Via, "relay");
  EXPECT_TRUE(
      Eventually([&] { return relay.Board().Sessions == 1 && relay.Board().Waiting == 0; }));
  EXPECT_TRUE(log.Has("127.0.0.1:"));
  EXPECT_TRUE(log.Has("подключился машина, сессия s-001122…"));
  EXPECT_TRUE(log.Has("подключился диагност, сессия s-001122…"));
  EXPECT_TRUE(log.Has("Сессия s-001122…: стороны соединены"));

  // One side leaves: the pair ends for both and its record is closed with the bytes forwarded.
  sides[0].conn->Close();
  EXPECT_TRUE(ClosedByRelay(*sides[1].conn));
  ASSERT_TRUE(Eventually([&] { return relay.Stats().sessions.empty(); }));
  ASSERT_TRUE(log.WaitFor("Сессия s-001122…: разъединено через"));
  EXPECT_EQ(relay.Board().Sessions, 0);
  auto [records, n] = relay.relay().Sessions().page("", 0, 10);
  ASSERT_EQ(n, 1u);
  EXPECT_NE(records[0].Ended, 0);
  EXPECT_EQ(records[0].Bytes, relay.Stats().bytes);
  EXPECT_GT(records[0].Bytes, 9);
  sides[1].conn->Close();
}

INSTANTIATE_TEST_SUITE_P(Orders, RelayPairing, ::testing::Values('C', 'D'), [](const auto& info) {
  return info.param == 'C' ? std::string("CarFirst") : std::string("DiagFirst");
});

// Outer-layer sides that the test drives byte by byte.
struct Pair {
  net::ConnPtr car;
  net::ConnPtr diag;
};

Result<Pair> MakePair(TestRelay& relay, std::string_view name, std::string_view car_inst,
                      std::string_view diag_inst) {
  auto car = Hello(relay.Addr(), SessionText(name, car_inst), 'C');
  if (!car) return Fail(car.error());
  if (!Eventually([&] { return relay.Stats().waiting.size() == 1; })) {
    return Fail("the car side never waited");
  }
  auto diag = Hello(relay.Addr(), SessionText(name, diag_inst), 'D');
  if (!diag) return Fail(diag.error());
  if (auto r = tunnel::waitPaired(**car, kPatience); !r) return Fail(r.error());
  if (auto r = tunnel::waitPaired(**diag, kPatience); !r) return Fail(r.error());
  return Pair{*car, *diag};
}

bool Forwards(const Pair& p) {
  if (!p.car->Write("abc")) return false;
  if (ReadN(*p.diag, 3).value_or("") != "abc") return false;
  if (!p.diag->Write("de")) return false;
  return ReadN(*p.car, 2).value_or("") == "de";
}

TEST(RelayCore, PairForwardsCountsAndEndsWhenSilent) {
  LogCapture log;
  TestRelay relay;
  RelayOptions o;
  o.idle_timeout = 300ms;
  ASSERT_TRUE(relay.Start(o));
  auto pair = MakePair(relay, "idle-pair", "c", "d");
  ASSERT_TRUE(pair) << pair.error().Message();
  ASSERT_TRUE(pair->car->Write(std::string(1000, 'a')));
  ASSERT_TRUE(ReadN(*pair->diag, 1000));
  ASSERT_TRUE(pair->diag->Write(std::string(536, 'b')));
  ASSERT_TRUE(ReadN(*pair->car, 536));
  // Then both stay silent: the idle limit ends the pair for both.
  EXPECT_TRUE(ClosedByRelay(*pair->car));
  EXPECT_TRUE(ClosedByRelay(*pair->diag));
  ASSERT_TRUE(log.WaitFor("Сессия idle-pai…: разъединено через 0s, передано 1.5 КБ"));
  ASSERT_TRUE(Eventually([&] { return relay.Stats().sessions.empty(); }));
  EXPECT_EQ(relay.Stats().bytes, 1536);
  auto [records, n] = relay.relay().Sessions().page("", 0, 10);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(records[0].Bytes, 1536);
  EXPECT_EQ(records[0].Car.Instance, "c");
  EXPECT_EQ(records[0].Diag.Instance, "d");
  EXPECT_EQ(relay.Board().Sessions, 0);
  EXPECT_TRUE(Eventually([&] { return relay.Stats().connections == 0; }));
}

// A second computer (another installation) that claims a role already held gets 'B'; whoever
// holds the role is not disturbed.
TEST(RelayCore, SecondComputerIsRefused) {
  for (bool paired : {false, true}) {
    SCOPED_TRACE(paired ? "paired" : "waiting");
    LogCapture log;
    TestRelay relay;
    ASSERT_TRUE(relay.Start());
    Pair pair;
    if (paired) {
      auto p = MakePair(relay, "busy-session", "car-1", "diag-1");
      ASSERT_TRUE(p) << p.error().Message();
      pair = *p;
    } else {
      auto car = Hello(relay.Addr(), SessionText("busy-session", "car-1"), 'C');
      ASSERT_TRUE(car);
      pair.car = *car;
      ASSERT_TRUE(Eventually([&] { return relay.Stats().waiting.size() == 1; }));
    }

    auto intruder = Hello(relay.Addr(), SessionText("busy-session", "car-2"), 'C');
    ASSERT_TRUE(intruder);
    auto refused = tunnel::waitPaired(**intruder, kPatience);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), tunnel::ErrBusy)) << refused.error().Message();
    EXPECT_TRUE(ClosedByRelay(**intruder));

    RelayStats s = relay.Stats();
    EXPECT_EQ(s.busy, 1);
    const std::string message =
        "Второй компьютер (машина) пытается подключиться к занятой "
        "сессии busy-ses…";
    // Logged and journaled after the refused side was let go.
    EXPECT_TRUE(log.WaitFor(": отклонено: " + message));
    ASSERT_TRUE(Eventually([&] { return relay.relay().Events().recent(10).size() == 2; }));
    auto events = relay.relay().Events().recent(10);
    EXPECT_EQ(events[0].Kind, "busy");
    EXPECT_EQ(events[0].Level, "warn");
    EXPECT_EQ(events[0].Message, message);
    EXPECT_EQ(events[0].IP, "127.0.0.1");
    if (paired) {
      EXPECT_EQ(s.sessions.size(), 1u);
      EXPECT_TRUE(Forwards(pair));
      pair.diag->Close();
    } else {
      ASSERT_EQ(s.waiting.size(), 1u);
      EXPECT_TRUE(Eventually([&] { return relay.Board().Waiting == 1; }));
    }
    pair.car->Close();
  }
}

// The same installation coming back (equal instance, or one of them empty) replaces its own
// stale connection, waiting or paired, even when its address is at the waiter limit.
TEST(RelayCore, SameInstallationReplacesItsStaleConnection) {
  struct Case {
    const char* what;
    bool paired;
    std::string old_inst;
    std::string new_inst;
  } cases[] = {
      {"waiting, same instance", false, "car-1", "car-1"},
      {"waiting, new side without instance", false, "car-1", ""},
      {"waiting, old side without instance", false, "", "car-1"},
      {"paired, same instance", true, "car-1", "car-1"},
      {"paired, new side without instance", true, "car-1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    TestRelay relay;
    RelayOptions o;
    o.max_waiters = 1;
    ASSERT_TRUE(relay.Start(o));
    Pair old;
    if (c.paired) {
      auto p = MakePair(relay, "replace-me", c.old_inst, "diag-1");
      ASSERT_TRUE(p) << p.error().Message();
      old = *p;
    } else {
      auto car = Hello(relay.Addr(), SessionText("replace-me", c.old_inst), 'C');
      ASSERT_TRUE(car);
      old.car = *car;
      ASSERT_TRUE(Eventually([&] { return relay.Stats().waiting.size() == 1; }));
    }

    auto fresh = Hello(relay.Addr(), SessionText("replace-me", c.new_inst), 'C');
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(ClosedByRelay(*old.car));
    if (c.paired) {
      EXPECT_TRUE(ClosedByRelay(*old.diag));
      EXPECT_TRUE(
          log.WaitFor("Сессия replace-…: машина переподключился, старое соединение закрыто"));
    } else {
      EXPECT_TRUE(log.WaitFor(": заменён новым подключением (машина, сессия replace-…)"));
    }
    // The newcomer waits alone, counted once.
    ASSERT_TRUE(Eventually([&] {
      RelayStats s = relay.Stats();
      return s.sessions.empty() && s.waiting.size() == 1 && relay.Board().Sessions == 0 &&
             relay.Board().Waiting == 1;
    })) << log.All();
    EXPECT_EQ(relay.Stats().busy, 0);
    if (c.paired) {
      auto [records, n] = relay.relay().Sessions().page("", 0, 10);
      ASSERT_EQ(n, 1u);
      EXPECT_TRUE(
          Eventually([&] { return relay.relay().Sessions().page("", 0, 10).first[0].Ended != 0; }));
    }

    // And it pairs with the partner's next connection.
    auto diag = Hello(relay.Addr(), SessionText("replace-me", "diag-1"), 'D');
    ASSERT_TRUE(diag);
    EXPECT_TRUE(tunnel::waitPaired(**fresh, kPatience));
    EXPECT_TRUE(tunnel::waitPaired(**diag, kPatience));
    EXPECT_TRUE(Forwards(Pair{*fresh, *diag}));
    (*fresh)->Close();
    (*diag)->Close();
  }
}

TEST(RelayCore, WaiterGetsKeepAlivesUntilItVanishes) {
  LogCapture log;
  TestRelay relay;
  RelayOptions o;
  o.wait_tick = 20ms;
  o.max_waiters = 1;
  ASSERT_TRUE(relay.Start(o));
  auto car = Hello(relay.Addr(), SessionText("lonely"), 'C', "127.0.1.1");
  ASSERT_TRUE(car);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadByte(**car).value_or(0), 'W');
  EXPECT_EQ(relay.Board().Waiting, 1);
  (*car)->Close();
  ASSERT_TRUE(log.WaitFor("127.0.1.1:"));
  ASSERT_TRUE(log.WaitFor(": отключился (машина, сессия lonely)"));
  EXPECT_TRUE(
      Eventually([&] { return relay.Stats().waiting.empty() && relay.Board().Waiting == 0; }));
  // Its place under the per-address waiter limit is free again.
  auto next = Hello(relay.Addr(), SessionText("another"), 'D', "127.0.1.1");
  ASSERT_TRUE(next);
  EXPECT_EQ(ReadByte(**next).value_or(0), 'W');
  EXPECT_EQ(relay.Stats().waiting.size(), 1u);
  (*next)->Close();
}

// ---- shutdown, the status site hook and the restart into a new executable ----

// Open descriptors of this process.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(RelayCore, StopClosesEverythingAndWritesTheJournals) {
  ScratchDir dir;
  const std::size_t fds_before = OpenDescriptors();
  {
    TestRelay relay;
    config::Config c;
    c.StateDir = dir.str();
    RelayOptions o;
    o.journal.flush_interval = 1h;
    ASSERT_TRUE(relay.Start(o, c));
    auto pair = MakePair(relay, "stopping", "c", "d");
    ASSERT_TRUE(pair) << pair.error().Message();
    auto waiter = Hello(relay.Addr(), SessionText("waits"), 'D');
    ASSERT_TRUE(waiter);
    ASSERT_TRUE(Eventually([&] { return relay.Stats().waiting.size() == 1; }));
    // And one still in its handshake.
    auto silent = DialFrom(relay.Addr());
    ASSERT_TRUE(silent);
    ASSERT_TRUE(Eventually([&] { return relay.Stats().connections == 3; }));

    relay.Stop();
    ASSERT_TRUE(relay.Done().Fired());
    EXPECT_TRUE(relay.Served());
    EXPECT_TRUE(ClosedByRelay(*pair->car));
    EXPECT_TRUE(ClosedByRelay(*pair->diag));
    EXPECT_TRUE(ClosedByRelay(**waiter));
    EXPECT_TRUE(ClosedByRelay(**silent));
    EXPECT_TRUE(
        Eventually([&] { return relay.Board().Sessions == 0 && relay.Board().Waiting == 0; }));
    EXPECT_EQ(relay.Board().State, "relay");
  }
  // Every connection, the listener and the journals' files are closed once it returned.
  EXPECT_EQ(OpenDescriptors(), fds_before);

  auto sessions = platform::ReadFile(dir.file("sessions.jsonl"));
  ASSERT_TRUE(sessions);
  EXPECT_THAT(*sessions, HasSubstr("\"via\":\"relay\""));
  EXPECT_THAT(*sessions, HasSubstr("\"ended\":"));
  auto events = platform::ReadFile(dir.file("events.jsonl"));
  ASSERT_TRUE(events);
  EXPECT_THAT(*events, HasSubstr("\"kind\":\"start\""));
}

TEST(RelayCore, StartSetsTheBoardAndTheStartEvent) {
  LogCapture log;
  TestRelay relay;
  ASSERT_TRUE(relay.Start());
  EXPECT_TRUE(log.Has("Relay-сервер слушает 127.0.0.1:0"));
  auto board = relay.Board();
  EXPECT_EQ(board.State, "relay");
  EXPECT_EQ(board.Detail, "Принимаем подключения на порту 0");
  auto events = relay.relay().Events().recent(10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "start");
  EXPECT_EQ(events[0].Level, "info");
  EXPECT_THAT(events[0].Message, HasSubstr("Сервер запущен, версия "));
}

TEST(RelayCore, AdminAddressNeedsAStatusSite) {
  config::Config c;
  c.Admin = "127.0.0.1:0";
  {
    // Without a starter of its own the run starts the built-in site.
    TestRelay relay;
    ASSERT_TRUE(relay.Start({}, c));
    relay.Stop();
  }
  {
    // A site that fails to start ends the run with its own error.
    TestRelay relay;
    RelayOptions o;
    o.serve_admin = [](const Context&, const config::Config&,
                       Relay&) -> Result<std::unique_ptr<AdminSite>> {
      return Fail("страница статуса: listen tcp: address already in use");
    };
    auto r = relay.Start(o, c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "страница статуса: listen tcp: address already in use");
  }
  {
    // A site that started lives as long as the run and goes before it returns.
    struct Site : AdminSite {
      explicit Site(std::atomic<int>* alive) : alive_(alive) { ++*alive_; }
      ~Site() override { --*alive_; }
      std::atomic<int>* alive_;
    };
    std::atomic<int> alive{0};
    TestRelay relay;
    RelayOptions o;
    o.serve_admin = [&](const Context&, const config::Config& conf,
                        Relay& r) -> Result<std::unique_ptr<AdminSite>> {
      EXPECT_EQ(conf.Admin, "127.0.0.1:0");
      EXPECT_EQ(r.Stats().connections, 0);
      return std::make_unique<Site>(&alive);
    };
    ASSERT_TRUE(relay.Start(o, c));
    EXPECT_EQ(alive.load(), 1);
    relay.Stop();
    EXPECT_EQ(alive.load(), 0);
  }
}

// Stands for the executable on disk: replaced the way an update replaces it, by a new file
// renamed over the name.
class FakeExecutable {
 public:
  FakeExecutable() : path_(dir_.file("velkaro")) { EXPECT_TRUE(Write("version 1")); }
  const std::string& path() const { return path_; }
  bool Replace() { return Write("version 2, a bit longer"); }

 private:
  bool Write(const std::string& text) {
    return platform::WriteFileAtomic(path_, text, 0755).has_value();
  }
  ScratchDir dir_;
  std::string path_;
};

TEST(RelayUpgrade, RestartsAtOnceWhenNoPairIsActive) {
  LogCapture log;
  FakeExecutable exe;
  TestRelay relay;
  RelayOptions o;
  o.executable = exe.path();
  o.upgrade_check = 20ms;
  ASSERT_TRUE(relay.Start(o));
  auto waiter = Hello(relay.Addr(), SessionText("waits"), 'C');
  ASSERT_TRUE(waiter);
  ASSERT_TRUE(Eventually([&] { return relay.Stats().waiting.size() == 1; }));
  ASSERT_TRUE(exe.Replace());

  // Waiters do not hold the restart back; they are disconnected.
  ASSERT_TRUE(relay.Done().WaitFor(kPatience));
  EXPECT_TRUE(relay.Served());
  EXPECT_TRUE(ClosedByRelay(**waiter));
  EXPECT_TRUE(relay.Stats().upgradePending);
  EXPECT_EQ(log.Count("Загружена новая версия сервера: перезапуск, когда не будет активных сессий"),
            1);
  EXPECT_TRUE(log.Has("Активных сессий нет: перезапуск в новую версию"));
  auto events = relay.relay().Events().recent(10);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].Kind, "upgrade");
  EXPECT_EQ(events[0].Message, "Перезапуск в новую версию сервера");
}

TEST(RelayUpgrade, WaitsForTheLastPairToEnd) {
  LogCapture log;
  FakeExecutable exe;
  TestRelay relay;
  RelayOptions o;
  o.executable = exe.path();
  o.upgrade_check = 20ms;
  ASSERT_TRUE(relay.Start(o));
  auto pair = MakePair(relay, "busy-now", "c", "d");
  ASSERT_TRUE(pair) << pair.error().Message();
  ASSERT_TRUE(exe.Replace());
  ASSERT_TRUE(log.WaitFor("Загружена новая версия сервера"));
  EXPECT_TRUE(relay.Stats().upgradePending);
  // The pair is left alone while the restart waits.
  EXPECT_TRUE(Forwards(*pair));
  EXPECT_FALSE(relay.Done().Fired());

  pair->car->Close();
  ASSERT_TRUE(relay.Done().WaitFor(kPatience));
  EXPECT_TRUE(relay.Served());
  EXPECT_EQ(log.Count("Загружена новая версия сервера"), 1);
  EXPECT_TRUE(log.Has("Активных сессий нет: перезапуск в новую версию"));
  pair->diag->Close();
}

TEST(RelayUpgrade, UnchangedOrMissingFileRestartsNothing) {
  LogCapture log;
  FakeExecutable exe;
  TestRelay relay;
  RelayOptions o;
  o.executable = exe.path();
  o.upgrade_check = 5ms;
  ASSERT_TRUE(relay.Start(o));
  // A file in the middle of being replaced may be missing for a moment.
  std::filesystem::remove(exe.path());
  // Let a few checks pass over the missing file, then put the same content back in place...
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(relay.Done().Fired());
  EXPECT_FALSE(relay.Stats().upgradePending);
  // ...which is a new file all the same: the relay restarts into it.
  ASSERT_TRUE(exe.Replace());
  EXPECT_TRUE(relay.Done().WaitFor(kPatience));
}

}  // namespace
}  // namespace velkaro::relay
