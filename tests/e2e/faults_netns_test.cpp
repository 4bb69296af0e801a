// The car and diag sides through a relay while the car's internet link is bad, in network
// namespaces made for the test:
//
//   vehicle ns  v0 169.254.19.1/16 ──veth── c0 169.254.10.20/16  car ns
//   car ns      c1 10.214.1.2/30   ──veth── w1 10.214.1.1/30     wire ns (forwards)
//   wire ns     w2 10.214.2.1/30   ──veth── r1 10.214.2.2/30     relay ns
//   relay ns    r2 10.214.3.1/30   ──veth── d1 10.214.3.2/30     diag ns
//
// The wire namespace is the car's link: its FORWARD chain drops a share of the packets
// (iptables' statistic match), hands the rest to a queue whose helper holds each packet for the
// link delay, and cuts the link altogether with a DROP rule. Both ends therefore see a link that
// loses and delays packets the way a bad mobile connection does, without any change to their own
// stacks. The sides run as `velkaro_side`, which answers status and file commands on its
// standard input. Needs root and the queue helper; skipped otherwise.
//
// Sizes and durations come from the environment so that scripts/faults.sh can run the long form:
//   VELKARO_FAULTS_FILE_KB   size of the PDFs that must arrive (default 2048)
//   VELKARO_FAULTS_CUT_S     seconds the link stays cut (default 20)
//   VELKARO_FAULTS_CC        TCP congestion control of car, relay and diag (default: the host's)
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "crypto/hash.h"
#include "netns_util.h"
#include "support/doip_client.h"

#ifndef VELKARO_DELAY_QUEUE
#define VELKARO_DELAY_QUEUE ""  // not built: the tests skip
#endif

namespace velkaro::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::DoIPTester;

constexpr std::string_view kPrefix = "vlf";
const std::string kLogDirPrefix = "/tmp/velkaro-faults-";
constexpr std::string_view kVIN = "VLKSXM12345678901";
const std::string kVehicleIP = "169.254.19.1";
const std::string kRelayForCar = "10.214.2.2:13600";
const std::string kRelayForDiag = "10.214.3.1:13600";
const std::vector<std::string> kSecrets = {"-token", "faults-token-0123456789", "-session",
                                           "s-faults"};
// The car's link: loss per packet in each direction, delay per direction.
constexpr const char* kLoss = "0.05";
constexpr int kDelayMs = 200;
// A link without frames for this long is given up by both sides.
constexpr auto kLinkSilence = 15s;

long EnvNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (*end == '\0' && n > 0) ? n : fallback;
}

std::size_t FileSize() {
  return static_cast<std::size_t>(EnvNumber("VELKARO_FAULTS_FILE_KB", 2048)) * 1024;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct World {
  std::unique_ptr<Netns> vehicle, car, wire, relay, diag;
  std::string dir;
};

World* world = nullptr;
std::string world_error;

Result<void> BuildWorld(World& w) {
  const std::string base = std::string(kPrefix) + std::to_string(::getpid());
  for (auto [slot, suffix] : {std::pair{&w.vehicle, "-v"},
                              {&w.car, "-c"},
                              {&w.wire, "-w"},
                              {&w.relay, "-r"},
                              {&w.diag, "-d"}}) {
    auto ns = Netns::Create(base + suffix);
    if (!ns) return Fail(ns.error());
    *slot = std::move(*ns);
  }
  const struct {
    const Netns* ns;
    const char* dev;
    const char* peer;
    const Netns* peer_ns;
  } pairs[] = {{w.vehicle.get(), "v0", "c0", w.car.get()},
               {w.car.get(), "c1", "w1", w.wire.get()},
               {w.wire.get(), "w2", "r1", w.relay.get()},
               {w.relay.get(), "r2", "d1", w.diag.get()}};
  for (const auto& p : pairs) {
    if (auto ok = p.ns->Ip({"link", "add", p.dev, "type", "veth", "peer", "name", p.peer, "netns",
                            p.peer_ns->Name()});
        !ok) {
      return ok;
    }
  }
  const struct {
    const Netns* ns;
    const char* dev;
    const char* addr;
  } links[] = {{w.vehicle.get(), "v0", "169.254.19.1/16"}, {w.car.get(), "c0", "169.254.10.20/16"},
               {w.car.get(), "c1", "10.214.1.2/30"},       {w.wire.get(), "w1", "10.214.1.1/30"},
               {w.wire.get(), "w2", "10.214.2.1/30"},      {w.relay.get(), "r1", "10.214.2.2/30"},
               {w.relay.get(), "r2", "10.214.3.1/30"},     {w.diag.get(), "d1", "10.214.3.2/30"}};
  for (const auto& l : links) {
    if (auto ok = l.ns->Ip({"addr", "add", l.addr, "dev", l.dev}); !ok) return ok;
    if (auto ok = l.ns->Ip({"link", "set", l.dev, "up"}); !ok) return ok;
  }
  // One packet on the link is one segment, as on a real line: without this the stacks hand
  // 64 KB aggregates to the link, and loss and delay would hit those as a whole.
  for (const auto& l : links) {
    if (l.dev[0] == 'v' || l.dev[0] == 'd' || std::string_view(l.dev) == "c0" ||
        std::string_view(l.dev) == "r2") {
      continue;
    }
    if (auto ok = l.ns->Ip({"link", "set", l.dev, "gso_max_segs", "1"}); !ok) return ok;
  }
  if (auto ok = w.car->Ip({"route", "add", "10.214.2.0/30", "via", "10.214.1.1"}); !ok) return ok;
  if (auto ok = w.relay->Ip({"route", "add", "10.214.1.0/30", "via", "10.214.2.1"}); !ok) {
    return ok;
  }
  // The wire namespace routes between the car and the relay. A thread inside it writes its own
  // namespace's setting.
  if (auto ok = w.wire->Run([]() -> Result<void> {
        std::ofstream f("/proc/sys/net/ipv4/ip_forward");
        if (!(f << "1\n" << std::flush)) return Fail("cannot switch forwarding on");
        return {};
      });
      !ok) {
    return ok;
  }
  // The congestion control of the hosts decides how TCP copes with random loss: BBR hardly
  // slows down, CUBIC (the usual desktop default) does. The host's default unless one is asked.
  if (const char* cc = std::getenv("VELKARO_FAULTS_CC"); cc != nullptr && *cc != '\0') {
    for (const Netns* ns : {w.car.get(), w.relay.get(), w.diag.get()}) {
      if (auto ok = ns->Run([cc]() -> Result<void> {
            std::ofstream f("/proc/sys/net/ipv4/tcp_congestion_control");
            if (!(f << cc << "\n" << std::flush)) {
              return Fail(Errorf("congestion control {} not available", cc));
            }
            return {};
          });
          !ok) {
        return ok;
      }
    }
  }
  w.dir = kLogDirPrefix + std::to_string(::getpid());
  std::filesystem::create_directories(w.dir);
  return {};
}

// A rule of the wire namespace's FORWARD chain, deleted again by its own rule text.
class Rule {
 public:
  static Result<std::unique_ptr<Rule>> Add(std::vector<std::string> args, bool first = false) {
    if (auto ok = Iptables(first ? "-I" : "-A", args); !ok) return Fail(ok.error());
    return std::unique_ptr<Rule>(new Rule(std::move(args)));
  }
  ~Rule() {
    if (auto ok = Iptables("-D", args_); !ok) {
      ADD_FAILURE() << "rule not removed: " << ok.error().Message();
    }
  }

 private:
  explicit Rule(std::vector<std::string> args) : args_(std::move(args)) {}
  static Result<void> Iptables(const std::string& op, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip",       "netns", "exec", world->wire->Name(),
                                  "iptables", "-w",    op,     "FORWARD"};
    if (op == "-I") argv.push_back("1");
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = RunCommand(argv);
    if (!out) return Fail(out.error());
    return {};
  }
  std::vector<std::string> args_;
};

// A random file that starts like a PDF.
std::string MakePDF(const std::string& path, std::size_t size, unsigned seed) {
  std::string data = "%PDF-1.7\n";
  std::mt19937_64 rng(seed);
  while (data.size() < size) {
    const std::uint64_t v = rng();
    data.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  data.resize(size);
  std::ofstream(path, std::ios::binary) << data;
  return crypto::Sha256(data);
}

std::string FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return crypto::Sha256(s.str());
}

// Every file in `dir`, by name.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class FaultsNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::string_view(VELKARO_DELAY_QUEUE).empty()) {
      world_error = "the delay queue helper was not built (libnetfilter-queue-dev missing)";
      return;
    }
    world_error = NetnsUnavailable();
    if (!world_error.empty()) return;
    if (auto ok = RunCommand({"iptables", "--version"}); !ok) {
      world_error = "iptables missing: " + ok.error().Message();
      return;
    }
    RemoveStale(kPrefix, kLogDirPrefix);
    world = new World;
    if (auto ok = BuildWorld(*world); !ok) world_error = "setup failed: " + ok.error().Message();
  }
  static void TearDownTestSuite() {
    if (world != nullptr) {
      std::error_code ec;
      std::filesystem::remove_all(world->dir, ec);
    }
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    if (world == nullptr) GTEST_SKIP() << world_error;
    ASSERT_TRUE(world_error.empty()) << world_error;
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = world->dir + "/" + test;
    for (auto* d : {&car_downloads_, &diag_downloads_}) {
      *d = dir_ + (d == &car_downloads_ ? "/car-downloads" : "/diag-downloads");
      std::filesystem::create_directories(*d);
    }
  }

  void TearDown() override {
    // The link is restored first, so that the sides can say goodbye.
    cut_.reset();
    delay_rule_.reset();
    loss_rule_.reset();
    for (auto [child, name] : {std::pair{&diag_, "diag"},
                               {&car_, "car"},
                               {&relay_, "relay"},
                               {&sim_, "vehicle"},
                               {&delay_, "delay"}}) {
      if (*child == nullptr) continue;
      const std::string status = (*child)->Stop();
      EXPECT_EQ(status, "exit 0") << name;
      if (HasFailure()) std::cerr << "--- " << name << ": " << status << "\n" << (*child)->Log();
      child->reset();
    }
  }

  std::unique_ptr<Child> Start(const Netns& ns, const std::string& name,
                               std::vector<std::string> args, bool pipe_stdio) {
    auto child = Child::StartIn(ns, args, dir_ + "/" + name + ".log", pipe_stdio);
    EXPECT_TRUE(child) << child.error().Message();
    return child ? std::move(*child) : nullptr;
  }

  // Vehicle, relay and both sides, with a good link; returns once the tunnel is up.
  void StartAll() {
    sim_ = Start(*world->vehicle, "vehicle", {VELKARO_VEHICLE_SIM, "-addr", kVehicleIP}, true);
    ASSERT_TRUE(sim_);
    auto ready = sim_->ReadLine(20s);
    ASSERT_TRUE(ready) << ready.error().Message() << "\n" << sim_->Log();

    relay_ = Start(*world->relay, "relay",
                   {VELKARO_BINARY, "relay", "-listen", ":13600", kSecrets[0], kSecrets[1],
                    "-state-dir", dir_ + "/relay-state"},
                   false);
    ASSERT_TRUE(relay_);
    ASSERT_TRUE(relay_->WaitLog("Relay-сервер слушает")) << relay_->Log();

    std::vector<std::string> car{VELKARO_SIDE, car_downloads_, "car",     "-server",
                                 kRelayForCar, "-vehicle",     kVehicleIP};
    car.insert(car.end(), kSecrets.begin(), kSecrets.end());
    car_ = Start(*world->car, "car", car, true);
    std::vector<std::string> diag{VELKARO_SIDE, diag_downloads_, "diag", "-server", kRelayForDiag};
    diag.insert(diag.end(), kSecrets.begin(), kSecrets.end());
    diag_ = Start(*world->diag, "diag", diag, true);
    ASSERT_TRUE(car_ && diag_);
    ASSERT_TRUE(WaitBoth("connected", 30s)) << car_->Log() << diag_->Log();
    // Both sides know that the other takes files.
    ASSERT_TRUE(WaitFor(*car_, 10s, [](const Json& s) { return s["peerFiles"] == true; }));
    ASSERT_TRUE(WaitFor(*diag_, 10s, [](const Json& s) { return s["peerFiles"] == true; }));
  }

  // 5% loss and 200 ms each way on the car's link.
  void MakeLinkBad() {
    delay_ =
        Start(*world->wire, "delay",
              {VELKARO_DELAY_QUEUE, "-queue", "0", "-delay-ms", std::to_string(kDelayMs)}, true);
    ASSERT_TRUE(delay_);
    auto ready = delay_->ReadLine(10s);
    ASSERT_TRUE(ready && *ready == "ready") << delay_->Log();
    auto loss =
        Rule::Add({"-m", "statistic", "--mode", "random", "--probability", kLoss, "-j", "DROP"});
    ASSERT_TRUE(loss) << loss.error().Message();
    loss_rule_ = std::move(*loss);
    auto delay = Rule::Add({"-j", "NFQUEUE", "--queue-num", "0"});
    ASSERT_TRUE(delay) << delay.error().Message();
    delay_rule_ = std::move(*delay);
  }

  // The side's board.
  static Result<Json> Board(Child& side) {
    if (auto ok = side.WriteLine("status"); !ok) return Fail(ok.error());
    auto line = side.ReadLine(10s);
    if (!line) return Fail(line.error());
    Json j = Json::parse(*line, nullptr, false);
    if (j.is_discarded()) return Fail(Errorf("not JSON: {}", *line));
    return j;
  }

  // Polls the board until `ok` holds; false after `timeout`.
  template <typename F>
  static bool WaitFor(Child& side, Duration timeout, F ok) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      auto board = Board(side);
      if (board && ok(*board)) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  bool WaitBoth(const std::string& state, Duration timeout) {
    auto is = [&](const Json& s) { return s["state"] == state; };
    return WaitFor(*car_, timeout, is) && WaitFor(*diag_, timeout, is);
  }

  // The board entry of the latest transfer in the given direction.
  static Json LastFile(const Json& board, bool in) {
    Json found;
    if (board["files"].is_array()) {
      for (const auto& f : board["files"]) {
        if (f.value("in", false) == in) found = f;
      }
    }
    return found;
  }

  // Reads the VIN over DoIP through the tunnel; the time of each question and answer.
  std::vector<double> DoIPRoundTrips(int questions) {
    std::vector<double> times;
    auto tester = world->diag->Run(
        [] { return DoIPTester::Connect("127.0.0.1:13400", DoIPTester::Protocol::kDoIP, 30s); });
    EXPECT_TRUE(tester) << tester.error().Message();
    if (!tester) return times;
    EXPECT_TRUE(tester->Activate());
    for (int i = 0; i < questions; ++i) {
      const auto start = Clock::now();
      auto vin = tester->Ask(0x1010, test::kReadVIN);
      EXPECT_TRUE(vin) << vin.error().Message();
      if (!vin) break;
      EXPECT_EQ(*vin, "\x62\xF1\x90" + std::string(kVIN));
      times.push_back(Seconds(Clock::now() - start) * 1000);
    }
    return times;
  }

  // Sends `path` from the car side and waits for the outcome ("ok" or "error: ...").
  std::string SendFromCar(const std::string& path, Duration timeout) {
    if (auto ok = car_->Command("send " + path); !ok) return "error: " + ok.error().Message();
    return SendOutcome(timeout);
  }

  // The outcome of the car side's transfer once it has one, or "pending" after `timeout`.
  std::string SendOutcome(Duration timeout) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      (void)car_->WriteLine("sent");
      auto answer = car_->ReadLine(10s);
      if (!answer) return "error: " + answer.error().Message();
      if (*answer != "pending" || Clock::now() >= until) return *answer;
      std::this_thread::sleep_for(200ms);
    }
  }

  // A transfer that completed: the received file is byte for byte the sent one, and the
  // downloads folder holds nothing else.
  void ExpectDelivered(const std::string& name, const std::string& sha256, std::size_t size) {
    auto car = Board(*car_);
    auto diag = Board(*diag_);
    ASSERT_TRUE(car && diag);
    Json out = LastFile(*car, false);
    Json in = LastFile(*diag, true);
    EXPECT_EQ(out["state"], "done") << out.dump();
    EXPECT_EQ(out["done"], size) << out.dump();
    EXPECT_EQ(in["state"], "done") << in.dump();
    EXPECT_EQ(in["name"], name) << in.dump();
    EXPECT_EQ(in["done"], size) << in.dump();
    const std::string saved = diag_downloads_ + "/" + name;
    EXPECT_EQ(std::filesystem::file_size(saved), size);
    EXPECT_TRUE(FileSha256(saved) == sha256) << "the received file differs from the sent one";
    EXPECT_EQ(Listing(diag_downloads_), std::vector<std::string>{name});
    EXPECT_EQ(Listing(car_downloads_), std::vector<std::string>{});
  }

  static void Figure(const std::string& key, double value, const std::string& unit) {
    std::cout << "[figure] " << key << ": " << value << " " << unit << std::endl;
    ::testing::Test::RecordProperty(key, std::to_string(value));
  }

  std::string dir_, car_downloads_, diag_downloads_;
  std::unique_ptr<Child> sim_, relay_, car_, diag_, delay_;
  std::unique_ptr<Rule> loss_rule_, delay_rule_, cut_;
};

// A DoIP session and a PDF transfer while the car's link loses 5% of its packets and adds
// 200 ms each way: the diagnostic software gets its answers, the file arrives intact, and the
// boards show the tunnel up and the transfer done.
TEST_F(FaultsNetns, SessionAndTransferOverALossyDelayedLink) {
  StartAll();
  MakeLinkBad();
  auto cc = world->car->Run([]() -> Result<std::string> {
    std::string name;
    std::ifstream("/proc/sys/net/ipv4/tcp_congestion_control") >> name;
    return name;
  });
  std::cout << "[congestion control of the car side] " << (cc ? *cc : "?") << std::endl;
  auto rtts = DoIPRoundTrips(10);
  ASSERT_FALSE(rtts.empty());
  std::sort(rtts.begin(), rtts.end());
  Figure("doip_round_trip_median_ms", rtts[rtts.size() / 2], "ms");
  Figure("doip_round_trip_max_ms", rtts.back(), "ms");

  const std::size_t size = FileSize();
  const std::string path = dir_ + "/report.pdf";
  const std::string sha = MakePDF(path, size, 1);
  const auto start = Clock::now();
  ASSERT_TRUE(car_->Command("send " + path));
  // The diagnostic software keeps working while the file travels, but its frames queue behind
  // the file's on the same connection: how long an answer takes then is a figure, not a check.
  ASSERT_TRUE(WaitFor(*diag_, 60s, [](const Json& s) {
    Json in = LastFile(s, true);
    return in.is_object() && in["done"].get<std::int64_t>() > 0;
  })) << diag_->Log();
  auto busy = world->diag->Run(
      [] { return DoIPTester::Connect("127.0.0.1:13400", DoIPTester::Protocol::kDoIP, 120s); });
  ASSERT_TRUE(busy) << busy.error().Message();
  const auto asked = Clock::now();
  if (busy->Activate() && busy->Ask(0x1010, test::kReadVIN)) {
    Figure("doip_activation_and_answer_during_transfer_ms", Seconds(Clock::now() - asked) * 1000,
           "ms");
  } else {
    std::cout << "[figure] doip during transfer: no answer within 120 s" << std::endl;
  }
  // Bounded by the slowest plausible rate of such a link, 2 KB/s.
  const std::string outcome =
      SendOutcome(std::chrono::seconds(60 + static_cast<long>(size / 2048)));
  const double took = Seconds(Clock::now() - start);
  ASSERT_EQ(outcome, "ok") << car_->Log() << diag_->Log();
  Figure("transfer_bytes", static_cast<double>(size), "bytes");
  Figure("transfer_seconds", took, "s");
  Figure("transfer_throughput_kib_s", static_cast<double>(size) / 1024 / took, "KiB/s");
  ExpectDelivered("report.pdf", sha, size);
  for (Child* side : {car_.get(), diag_.get()}) {
    auto board = Board(*side);
    ASSERT_TRUE(board);
    EXPECT_EQ((*board)["state"], "connected") << board->dump();
    EXPECT_GT((*board)["peerPing"].get<double>(), 2.0 * kDelayMs) << board->dump();
  }
  EXPECT_EQ(diag_->LogCount("=== Туннель установлен ==="), 1) << diag_->Log();
  // What the link did: packets dropped by the loss rule and packets that went through the delay.
  auto counters = RunCommand({"ip", "netns", "exec", world->wire->Name(), "iptables", "-w", "-L",
                              "FORWARD", "-v", "-n", "-x"});
  if (counters) std::cout << *counters;
}

// The link is cut during a transfer and restored later: both sides give the link up and say so,
// the broken transfer ends on both sides without leaving a partial file, the tunnel comes back by
// itself once the link does, and the next session and transfer work.
TEST_F(FaultsNetns, LinkCutDuringATransferAndRestored) {
  StartAll();
  MakeLinkBad();
  const std::string big = dir_ + "/wiring.pdf";
  // Large enough to be in flight when the link is cut.
  MakePDF(big, std::max<std::size_t>(8 << 20, FileSize()), 2);
  ASSERT_TRUE(car_->Command("send " + big));
  ASSERT_TRUE(WaitFor(*diag_, 60s, [](const Json& s) {
    Json in = LastFile(s, true);
    return in.is_object() && in["done"].get<std::int64_t>() > 0;
  })) << diag_->Log();

  const auto cut_for = std::chrono::seconds(EnvNumber("VELKARO_FAULTS_CUT_S", 20));
  auto cut = Rule::Add({"-j", "DROP"}, /*first=*/true);
  ASSERT_TRUE(cut) << cut.error().Message();
  cut_ = std::move(*cut);
  const auto cut_at = Clock::now();

  // Both sides notice the silent link and leave "connected"; while the link stays cut, neither
  // claims to be connected again.
  auto not_connected = [](const Json& s) { return s["state"] != "connected"; };
  ASSERT_TRUE(WaitFor(*car_, kLinkSilence + 10s, not_connected)) << car_->Log();
  ASSERT_TRUE(WaitFor(*diag_, kLinkSilence + 10s, not_connected)) << diag_->Log();
  Figure("cut_noticed_after_s", Seconds(Clock::now() - cut_at), "s");
  std::vector<std::string> seen_car, seen_diag;
  while (Clock::now() < cut_at + cut_for) {
    for (auto [side, seen] : {std::pair{car_.get(), &seen_car}, {diag_.get(), &seen_diag}}) {
      auto board = Board(*side);
      ASSERT_TRUE(board);
      const std::string state = (*board)["state"];
      EXPECT_NE(state, "connected") << board->dump();
      if (seen->empty() || seen->back() != state) seen->push_back(state);
    }
    std::this_thread::sleep_for(250ms);
  }
  auto car_board = Board(*car_);
  auto diag_board = Board(*diag_);
  ASSERT_TRUE(car_board && diag_board);
  // The car side cannot reach the relay; the diag side reaches it and waits for the car.
  EXPECT_TRUE((*car_board)["state"] == "connecting" || (*car_board)["state"] == "reconnecting")
      << car_board->dump();
  EXPECT_TRUE((*diag_board)["state"] == "waiting" || (*diag_board)["state"] == "reconnecting" ||
              (*diag_board)["state"] == "connecting")
      << diag_board->dump();
  EXPECT_EQ((*car_board)["peerFiles"], false);
  EXPECT_EQ((*diag_board)["peerFiles"], false);
  std::string outcome = SendOutcome(5s);
  EXPECT_EQ(outcome, "error: передача прервана") << "the cut transfer's outcome";
  EXPECT_EQ(LastFile(*car_board, false)["state"], "error") << car_board->dump();
  EXPECT_EQ(LastFile(*car_board, false)["error"], "передача прервана") << car_board->dump();
  EXPECT_EQ(LastFile(*diag_board, true)["state"], "error") << diag_board->dump();
  EXPECT_EQ(LastFile(*diag_board, true)["error"], "связь прервалась") << diag_board->dump();
  EXPECT_EQ(Listing(diag_downloads_), std::vector<std::string>{}) << "a partial file was left";
  std::string states;
  for (const auto& s : seen_car) states += " " + s;
  std::cout << "[car states during the cut]" << states << std::endl;
  states.clear();
  for (const auto& s : seen_diag) states += " " + s;
  std::cout << "[diag states during the cut]" << states << std::endl;

  cut_.reset();
  const auto restored_at = Clock::now();
  ASSERT_TRUE(WaitBoth("connected", 60s)) << car_->Log() << diag_->Log();
  Figure("reconnected_after_restore_s", Seconds(Clock::now() - restored_at), "s");
  ASSERT_TRUE(WaitFor(*car_, 10s, [](const Json& s) { return s["peerFiles"] == true; }));
  auto rtts = DoIPRoundTrips(3);
  ASSERT_FALSE(rtts.empty());
  Figure("usable_after_restore_s", Seconds(Clock::now() - restored_at), "s");

  const std::size_t size = FileSize();
  const std::string path = dir_ + "/after.pdf";
  const std::string sha = MakePDF(path, size, 3);
  const auto start = Clock::now();
  outcome = SendFromCar(path, std::chrono::seconds(60 + static_cast<long>(size / 2048)));
  ASSERT_EQ(outcome, "ok") << car_->Log() << diag_->Log();
  Figure("transfer_after_restore_seconds", Seconds(Clock::now() - start), "s");
  ExpectDelivered("after.pdf", sha, size);
}

}  // namespace
}  // namespace velkaro::e2e
