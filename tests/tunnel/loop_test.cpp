/*
 * Runs the tunnel Loop on both sides over loopback TCP and checks what each side ends up with.
 * Each SideRunner drives one side's Loop on its own thread, under a context that Stop cancels. Its
 * handler counts the links it is handed, sends the side's role byte, and records the byte the
 * other side sent. The tests read those counters and captured log lines to check pairing in both
 * directions, fatal authentication and key errors, refusal of equal roles, back-off, reconnection,
 * replacement of a served link and an occupied port. The last tests cover how dialServer handles
 * name lookups and how shortErr shortens error texts.
 */
#include "tunnel/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "harness.h"
#include "net/resolve.h"
#include "net/tcp.h"
#include "report/report.h"
#include "status/status.h"

namespace velkaro::tunnel {
namespace {

using namespace std::chrono_literals;
using harness::Eventually;
using harness::LogCapture;

// A port that was free a moment ago, for a listener the loop opens itself.
std::string FreeAddress() {
  // Port 0 asks the system for any free port. The listener is closed again so that the Loop under
  // test can bind the same address itself.
  auto l = *net::Listen("127.0.0.1:0");
  std::string addr = "127.0.0.1:" + std::to_string(l->Port());
  l->Close();
  return addr;
}

// The short pauses make the back-off sequence 1, 2, 4, 8, 10 ms show up within milliseconds, and
// connect_timeout bounds each dial.
LoopOptions Fast() {
  LoopOptions o;
  o.first_pause = 1ms;
  o.max_pause = 10ms;
  o.relink_pause = 1ms;
  o.accept_retry = 1ms;
  o.connect_timeout = 2s;
  return o;
}

// Both sides get the same session, token, key and instance, so a test that changes one of them on
// one side makes that field the only difference.
config::Config Side(std::string mode, std::string listen, std::string server) {
  config::Config c;
  c.Mode = std::move(mode);
  c.Listen = std::move(listen);
  c.Server = std::move(server);
  c.Session = "s-test";
  c.Token = "direct-token-0123";
  c.Key = "session-key-0123";
  c.Instance = "inst";
  return c;
}

// One side's loop on its own task, counting links and echoing one frame per link.
class SideRunner {
 public:
  SideRunner(config::Config c, std::uint8_t role, LoopOptions options = Fast())
      : config_(std::move(c)), role_(role), options_(std::move(options)) {
    // The context exists before the thread starts, so a Stop that runs early still cancels the
    // Loop the thread enters.
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    thread_ = std::thread([this] {
      result_ = Loop(
          ctx_, config_, role_,
          [this](const Context&, std::shared_ptr<Link> link) { Serve(*link); }, options_);
      // done_ fires only after result_ has been assigned, so a caller that sees Finished return
      // true reads the final result.
      done_.Fire();
    });
  }
  ~SideRunner() { Stop(); }

  // Sends one frame with `text` and waits for the frame of the other side.
  void Serve(Link& link) {
    // A link is counted as soon as it is handed over, even if the send below fails.
    ++links_;
    // The payload is the role byte itself, which the tests compare with "C" and "D".
    if (!link.Send(7, 1, std::string(1, static_cast<char>(role_)))) return;
    auto got = link.Recv();
    if (got) {
      // heard_ is written on the Loop's thread and polled from the test's thread, so both sides
      // take mu_.
      std::lock_guard lock(mu_);
      heard_ = got->payload;
    }
    // Returning here ends the handler right after one exchange. ReconnectsAfterTheLinkBreaks
    // relies on this to break every link.
    if (drop_after_exchange_) return;
    // Otherwise the handler holds the link until a Recv fails, which happens when the peer goes
    // away or the loop is cancelled.
    while (link.Recv()) {
    }
  }

  void Stop() {
    cancel_();
    // The joinable check lets the destructor call Stop again after an explicit Stop without
    // joining twice.
    if (thread_.joinable()) thread_.join();
  }
  bool Finished(Duration d) { return done_.WaitFor(d); }
  Result<void> result() const { return result_; }
  int links() const { return links_; }
  std::string heard() {
    std::lock_guard lock(mu_);
    return heard_;
  }
  std::atomic<bool> drop_after_exchange_{false};

 private:
  config::Config config_;
  std::uint8_t role_;
  LoopOptions options_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread thread_;
  Event done_;
  Result<void> result_;
  std::atomic<int> links_{0};
  std::mutex mu_;
  std::string heard_;
};

TEST(LoopTest, DirectTunnelInBothDirections) {
  // Both assignments are tried: first the car listens and the diag dials, then the other way
  // round. Each side must hear the other's role byte.
  for (bool car_listens : {true, false}) {
    std::string addr = FreeAddress();
    auto listen_side = car_listens ? Side("car", addr, "") : Side("diag", addr, "");
    auto dial_side = car_listens ? Side("diag", "", addr) : Side("car", "", addr);
    SideRunner listener(listen_side, car_listens ? kRoleCar : kRoleDiag);
    SideRunner dialer(dial_side, car_listens ? kRoleDiag : kRoleCar);
    ASSERT_TRUE(Eventually([&] { return !listener.heard().empty() && !dialer.heard().empty(); }))
        << "car listens: " << car_listens;
    EXPECT_EQ(listener.heard(), car_listens ? "D" : "C");
    EXPECT_EQ(dialer.heard(), car_listens ? "C" : "D");
    dialer.Stop();
    listener.Stop();
    // A Loop ended by cancellation reports success, not an error.
    EXPECT_TRUE(dialer.result());
    EXPECT_TRUE(listener.result());
  }
}

TEST(LoopTest, WrongTokenIsFatalAfterOneAttempt) {
  LogCapture log;
  std::string addr = FreeAddress();
  SideRunner car(Side("car", addr, ""), kRoleCar);
  // The test waits for the listener's log line first, so the diag's single attempt reaches a
  // listening car instead of a closed port.
  ASSERT_TRUE(log.WaitFor("Ожидание прямого подключения второй стороны на " + addr));
  auto diag_config = Side("diag", "", addr);
  diag_config.Token = "another-token-999";
  SideRunner diag(diag_config, kRoleDiag);
  ASSERT_TRUE(diag.Finished(harness::kPatience));
  ASSERT_FALSE(diag.result());
  EXPECT_TRUE(Is(diag.result().error(), ErrAuth));
  // No retry line means the diag gave up after its first refusal.
  EXPECT_EQ(log.Count("Не удалось установить туннель"), 0);
  EXPECT_TRUE(log.WaitFor("отклонено: неверный токен (ключ доступа)"));
}

TEST(LoopTest, WrongSessionKeyStopsDiagButNotCar) {
  std::string addr = FreeAddress();
  SideRunner car(Side("car", addr, ""), kRoleCar);
  auto diag_config = Side("diag", "", addr);
  diag_config.Key = "a-different-key";
  SideRunner diag(diag_config, kRoleDiag);
  ASSERT_TRUE(diag.Finished(harness::kPatience));
  EXPECT_TRUE(Is(diag.result().error(), ErrSessionKey));
  // The car is still running after 50 ms, so a wrong key ends only the dialing side.
  EXPECT_FALSE(car.Finished(50ms));  // the car keeps waiting for a diag with the right key
}

TEST(LoopTest, SameRoleIsRefusedAndRetried) {
  LogCapture log;
  std::string addr = FreeAddress();
  SideRunner listener(Side("diag", addr, ""), kRoleDiag);
  SideRunner dialer(Side("diag", "", addr), kRoleDiag);
  EXPECT_TRUE(log.WaitFor("подключилась сторона с той же ролью (diag)"));
  EXPECT_TRUE(
      log.WaitFor("Не удалось установить туннель: отклонено другой стороной (одинаковые "
                  "роли?). Повтор через"));
  EXPECT_FALSE(dialer.Finished(20ms));
  // Neither side's handler ran, because the refused pairing never produced a link.
  EXPECT_EQ(listener.links() + dialer.links(), 0);
}

TEST(LoopTest, BackOffDoublesUpToTheLimit) {
  LogCapture log;
  std::vector<std::string> reports;
  std::mutex mu;
  report::SetHandler([&](std::string_view kind, std::string_view msg) {
    std::lock_guard lock(mu);
    reports.push_back(std::string(kind) + ": " + std::string(msg));
  });
  // Nothing listens at this fresh address, so every dial is refused and each failure doubles the
  // pause.
  SideRunner diag(Side("diag", "", FreeAddress()), kRoleDiag);  // nobody listens there
  // Waiting for two "10ms" pauses guarantees that at least six pauses are logged before the loop
  // is stopped.
  ASSERT_TRUE(log.WaitFor("Повтор через 10ms") &&
              Eventually([&] { return log.Count("Повтор через 10ms") >= 2; }));
  diag.Stop();
  report::SetHandler(nullptr);
  std::string all = log.All();
  std::vector<std::string> pauses;
  // Collects the text that follows each retry phrase, up to the end of its line, in log order.
  for (std::size_t at = 0; (at = all.find("Повтор через ", at)) != std::string::npos;) {
    at += std::string("Повтор через ").size();
    pauses.push_back(all.substr(at, all.find('\n', at) - at));
  }
  ASSERT_GE(pauses.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(pauses.begin(), pauses.begin() + 6),
            (std::vector<std::string>{"1ms", "2ms", "4ms", "8ms", "10ms", "10ms"}));
  // The log keeps the underlying socket error text alongside the short message.
  EXPECT_NE(all.find("connection refused"), std::string::npos);
  std::lock_guard lock(mu);
  ASSERT_FALSE(reports.empty());
  // The first report carries the kind "tunnel" and starts with the failure message.
  EXPECT_EQ(reports[0].rfind("tunnel: Не удалось установить туннель: ", 0), 0u);
  EXPECT_TRUE(diag.result());  // cancelled, not failed
}

TEST(LoopTest, ReconnectsAfterTheLinkBreaks) {
  LogCapture log;
  std::string addr = FreeAddress();
  SideRunner car(Side("car", addr, ""), kRoleCar);
  SideRunner diag(Side("diag", "", addr), kRoleDiag);
  diag.drop_after_exchange_ = true;  // each link ends right after its first exchange
  // Three links mean the diag came back after at least two breaks.
  ASSERT_TRUE(Eventually([&] { return diag.links() >= 3; }));
  // The links last well under a second, so the logged duration is 0s.
  EXPECT_TRUE(log.Has("=== Туннель разорван через 0s, переподключение... ==="));
  EXPECT_TRUE(log.Has("=== Туннель установлен ==="));
}

TEST(LoopTest, NewConnectionReplacesTheServedOne) {
  LogCapture log;
  std::string addr = FreeAddress();
  SideRunner car(Side("car", addr, ""), kRoleCar);
  SideRunner first(Side("diag", "", addr), kRoleDiag);
  ASSERT_TRUE(Eventually([&] { return !first.heard().empty(); }));
  // The second diag connects while the car is still serving the first one.
  SideRunner second(Side("diag", "", addr), kRoleDiag);
  ASSERT_TRUE(Eventually([&] { return !second.heard().empty(); }));
  EXPECT_TRUE(log.Has("Новое подключение заменяет текущее"));
  // The replaced link was closed: its side noticed and came back with a new one.
  EXPECT_TRUE(Eventually([&] { return first.links() >= 2; }));
  EXPECT_TRUE(log.Has("=== Туннель разорван через"));
}

TEST(LoopTest, PortInUseIsFatal) {
  auto taken = *net::Listen("127.0.0.1:0");
  std::string addr = "127.0.0.1:" + std::to_string(taken->Port());
  // The port is held by taken, so the car's listen fails and ends its Loop.
  SideRunner car(Side("car", addr, ""), kRoleCar);
  ASSERT_TRUE(car.Finished(harness::kPatience));
  ASSERT_FALSE(car.result());
  EXPECT_EQ(
      car.result().error().Message().rfind("не удалось открыть порт туннеля " + addr + ": ", 0), 0u)
      << car.result().error().Message();
}

TEST(DialServerTest, NameResolutionFallsBackToLastAnswer) {
  auto server = *net::Listen("127.0.0.1:0");
  std::atomic<int> calls{0};
  // Only the first lookup answers; every later one fails.
  net::Resolver resolver(
      {.max_workers = 2, .lookup = [&](const std::string& host) -> Result<std::vector<IP>> {
         if (calls++ == 0) return std::vector<IP>{*ParseIP("127.0.0.1")};
         return Fail(Errorf("lookup {}: no such host", host));
       }});
  LoopOptions options = Fast();
  options.resolver = &resolver;
  std::string addr = "relay.test:" + std::to_string(server->Port());
  for (int i = 0; i < 2; ++i) {
    // The second dial succeeds even though its lookup failed, because the address from the
    // previous answer is used.
    auto conn = dialServer(Context::Background(), addr, options);
    ASSERT_TRUE(conn) << i << ": " << conn.error().Message();
    (*conn)->Close();
  }
  // Two calls show that the second dial did look the name up again rather than skipping the
  // lookup.
  EXPECT_EQ(calls, 2);
  // This name never had an answer, so there is nothing to fall back to and the lookup error
  // surfaces.
  auto never = dialServer(Context::Background(), "never.test:1", options);
  ASSERT_FALSE(never);
  EXPECT_EQ(shortErr(never.error()), "адрес сервера не найден");
}

TEST(ShortErrTest, Table) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"dial tcp 1.2.3.4:5: connect: connection refused", "сервер не принимает подключения"},
      {"read tcp x: i/o timeout", "сервер не отвечает"},
      {"dial: operation timed out", "сервер не отвечает"},
      {"lookup relay.example: no such host", "адрес сервера не найден"},
      {"нет ответа на авторизацию: EOF", "соединение сброшено"},
      {"read: connection reset by peer", "соединение сброшено"},
      {"сессия занята", "сессия занята"},
      {std::string(100, 'x'), std::string(80, 'x') + "…"},
  };
  // Known texts map to short messages, and different texts can map to the same one. An
  // unrecognised text is returned as is, cut to 80 characters plus an ellipsis when longer: 100
  // x's become 80 x's and "…".
  for (const auto& tc : cases) EXPECT_EQ(shortErr(Error(tc.text)), tc.want) << tc.text;
}

}  // namespace
}  // namespace velkaro::tunnel
