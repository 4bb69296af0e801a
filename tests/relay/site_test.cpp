// The status site over real loopback HTTP: routing and its plain-text errors, the login wall and
// cookie, the statistics and history, the report intake with its limits, and the page's headers.
#include "relay/site.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "backend/records.h"
#include "httpx/client.h"
#include "httpx/server.h"
#include "net/tcp.h"
#include "relay/auth.h"
#include "relay_harness.h"

namespace velkaro::relay {
namespace {

using harness::LogCapture;
using harness::ScratchDir;
using harness::TestRelay;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives the relay's admin status site through a running TestRelay and real HTTP requests,
// checking status codes, exact bodies and response headers. The SiteTest fixture writes admin
// credentials into a scratch state directory, starts the relay with the site starter, and reads
// the site's bound address out of the captured log. Do sends requests through the httpx client and
// attaches the fixture's cookie. Raw writes HTTP by hand over TCP so that response headers can be
// seen. Login builds the cookie the site would issue from the stored credentials, so tests reach
// the guarded routes without the login route. Standalone tests cover client address choice,
// start-up warnings, listen failures and request body framing.
constexpr std::string_view kUser = "admin";
// Two tests send this password literally inside JSON bodies, so changing it here means changing
// those strings too.
constexpr std::string_view kPassword = "correct horse";
// Cheap derivations: the tests are about the site, not the hash.
constexpr std::uint32_t kIterations = 10;

// Only status and body are kept from an answer. A failed request yields status 0 and an empty
// body, which every status check then rejects.
struct Reply {
  int status = 0;
  std::string body;
};

class SiteTest : public ::testing::Test {
 protected:
  // Every SiteTest starts with a password file written, so the API routes stay behind the login
  // wall until a test logs in.
  void SetUp() override { Start(true); }

  // Port 0 lets the system pick a free port, which is why base_ has to be recovered from the log
  // once the relay is up.
  void Start(bool with_password, const std::string& admin = "127.0.0.1:0") {
    if (with_password) {
      ASSERT_TRUE(
          WriteAdminCreds(dir_.file(std::string(kAdminFile)), kUser, kPassword, kIterations));
    }
    config::Config c;
    c.Admin = admin;
    c.StateDir = dir_.str();
    c.WWW = www_.str();
    SiteOptions so;
    so.auth.iterations = kIterations;
    // With sleep replaced by a no-op, any wait the auth code asks for costs nothing in the tests.
    so.auth.sleep = [](Duration) {};
    // These lines are fixed and carry surrounding spaces; StatsCarryEveryField expects them
    // trimmed in the stats log field.
    so.log_lines = [] {
      return std::vector<std::string>{"  2026/01/02 10:00:00 first  ", "second"};
    };
    RelayOptions o;
    // AdminSiteStarter turns the site options into the relay's serve_admin hook, so the site runs
    // for as long as the relay does.
    o.serve_admin = AdminSiteStarter(so);
    ASSERT_TRUE(relay_.Start(o, c));
    // The bound address is only told in the log.
    std::string all = log_.All();
    auto at = all.find("Страница статуса: http://");
    ASSERT_NE(at, std::string::npos) << all;
    at += std::string_view("Страница статуса: http://").size();
    base_ = "http://" + all.substr(at, all.find('/', at) - at);
  }

  Reply Do(std::string method, const std::string& target, std::string body = "",
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpx::ClientRequest req;
    req.method = std::move(method);
    req.url = base_ + target;
    req.body = std::move(body);
    req.headers = std::move(headers);
    // Once set, the cookie rides on every request; clearing cookie_ makes the following calls
    // anonymous.
    if (!cookie_.empty()) req.headers.emplace_back("Cookie", cookie_);
    auto res = httpx::Do(req);
    EXPECT_TRUE(res) << (res ? "" : res.error().Message());
    if (!res) return {};
    return {res->status, res->body};
  }

  // The whole answer, head and body, of a request written by hand, so headers can be seen.
  std::string Raw(std::string_view method, std::string_view target, std::string_view body = "") {
    // The scheme is cut from base_ to leave host:port for Dial, and the deadline set next bounds
    // every Read so a stalled server cannot hang the test.
    auto conn = net::Dial(Context(), base_.substr(std::string_view("http://").size()));
    EXPECT_TRUE(conn);
    if (!conn) return "";
    (*conn)->SetDeadline(Clock::now() + harness::kPatience);
    // Connection: close asks the server to end the connection after one answer, and that close is
    // what ends the read loop below.
    std::string req = fmt::format(
        "{} {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}", method,
        target, body.size(), body);
    EXPECT_TRUE((*conn)->Write(req));
    std::string out;
    char buf[4096];
    // Reading stops on an error or end of stream; the 10,000-pass cap ends a connection that keeps
    // sending data.
    for (int i = 0; i < 10'000; ++i) {
      auto n = (*conn)->Read(buf);
      if (!n) break;
      out.append(buf, *n);
    }
    (*conn)->Close();
    return out;
  }

  // The auth object is built over the same state directory as the site, so it reads the
  // credentials written in Start and signs with them.
  void Login() {
    // The client keeps no headers of the answer, so the cookie is made the way the site makes it.
    adminAuth auth(dir_.str(), AuthOptions{kIterations, {}, {}, {}});
    auto creds = auth.current();
    ASSERT_TRUE(creds);
    std::string set = auth.issue(*creds);
    // Only name=value goes into the Cookie header, so "velkaro_admin=abc; Path=/admin" becomes
    // "velkaro_admin=abc".
    cookie_ = set.substr(0, set.find(';'));
  }

  Json Stats() {
    auto r = Do("GET", "/api/stats");
    EXPECT_EQ(r.status, 200) << r.body;
    // With exceptions turned off, a malformed body parses to a discarded value, so later key
    // checks fail as expectations instead of throwing.
    return Json::parse(r.body, nullptr, false);
  }

  ScratchDir dir_;
  ScratchDir www_;
  LogCapture log_;
  TestRelay relay_;
  std::string base_;
  std::string cookie_;
};

// Builds an encoded session report for a car. Only the session hash and vehicle vary, and the
// vehicle is the text the history search matches.
std::string SessionBody(std::string_view hash, std::string_view vehicle) {
  backend::SessionReport r;
  r.Session = std::string(hash);
  r.Instance = "inst";
  r.Role = "car";
  r.Version = "1.6.0";
  r.Event = "start";
  r.Via = "direct";
  r.Vehicle = std::string(vehicle);
  return backend::Encode(r);
}

// Builds an encoded error report whose role and kind are fixed; only the message varies, and the
// stored event repeats the role.
std::string ErrorBody(std::string_view message) {
  backend::ErrorReport r;
  r.Version = "1.6.0";
  r.Role = "diag";
  r.Kind = "tunnel";
  r.Message = std::string(message);
  return backend::Encode(r);
}

// Each case pins the exact body as well as the status. 404 and 405 answer in plain text, while the
// missing login answers with a JSON line. A trailing slash makes /api/stats a different path that
// matches no route.
TEST_F(SiteTest, RoutesAnswerWithPlainTextErrors) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/nope", 404, "404 page not found\n"},
      {"GET", "/index.html", 404, "404 page not found\n"},
      {"POST", "/api/stats/", 404, "404 page not found\n"},
      {"GET", "/api/session", 405, "method not allowed\n"},
      {"PUT", "/api/report", 405, "method not allowed\n"},
      {"GET", "/api/login", 405, "method not allowed\n"},
      {"GET", "/api/stats", 401, "{\"error\":\"login\"}\n"},
      {"POST", "/api/history", 401, "{\"error\":\"login\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Do(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// Raw is used for the heads because Do keeps no headers.
TEST_F(SiteTest, PageIsServedAtTheRootOnlyWithItsPolicy) {
  std::string head = Raw("GET", "/");
  head = head.substr(0, head.find("\r\n\r\n"));
  EXPECT_THAT(head, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(head, HasSubstr("\r\nContent-Type: text/html; charset=utf-8"));
  EXPECT_THAT(head, HasSubstr("\r\nCache-Control: no-store"));
  EXPECT_THAT(head, HasSubstr("\r\nContent-Security-Policy: default-src 'self'; script-src "
                              "'unsafe-inline'; style-src 'unsafe-inline'; img-src data:"));
  EXPECT_THAT(head, HasSubstr("\r\nX-Frame-Options: DENY"));
  std::string json_head = Raw("GET", "/api/stats");
  EXPECT_THAT(json_head, HasSubstr("\r\nContent-Type: application/json"));
  EXPECT_THAT(json_head, HasSubstr("\r\nCache-Control: no-store"));
  std::string text_head = Raw("GET", "/nope");
  EXPECT_THAT(text_head, HasSubstr("\r\nContent-Type: text/plain; charset=utf-8"));
  // A body beyond every route's bound is refused before it is kept.
  std::string huge = Raw("POST", "/api/session", std::string(200'000, 'x'));
  EXPECT_THAT(huge, HasSubstr("HTTP/1.1 413"));

  auto r = Do("GET", "/");
  EXPECT_EQ(r.status, 200);
  // The body must match the built-in page constant byte for byte.
  EXPECT_EQ(r.body, kStatusPage);
  EXPECT_THAT(r.body, HasSubstr("статус проекта"));
  // Relative URLs only: the page lives under /admin/ behind the front server.
  EXPECT_THAT(r.body, Not(HasSubstr("\"/api/")));
  EXPECT_THAT(r.body, Not(HasSubstr("http://")));
  EXPECT_THAT(r.body, Not(HasSubstr("https://")));
}

TEST_F(SiteTest, LoginCookieOpensTheApiAndLogoutClearsIt) {
  auto bad = Do("POST", "/api/login", R"({"user":"admin","password":"wrong password"})");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "{\"error\":\"Неверный логин или пароль\"}\n");
  // The field names are sent in mixed case and the login still succeeds, so the site matches them
  // regardless of case.
  std::string good = Raw("POST", "/api/login", R"({"USER":"admin","Password":"correct horse"})");
  EXPECT_THAT(good, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(good, HasSubstr("{\"ok\":true}\n"));
  auto at = good.find("\r\nSet-Cookie: ");
  ASSERT_NE(at, std::string::npos) << good;
  // 14 is the length of "\r\nSet-Cookie: ", so set holds the header value up to the end of its
  // line.
  std::string set = good.substr(at + 14, good.find("\r\n", at + 2) - at - 14);
  EXPECT_THAT(set, HasSubstr("Path=/admin"));
  EXPECT_THAT(set, HasSubstr("HttpOnly"));
  EXPECT_THAT(set, HasSubstr("Secure"));
  cookie_ = set.substr(0, set.find(';'));
  EXPECT_EQ(Do("GET", "/api/stats").status, 200);
  // A tampered signature is no login.
  cookie_.back() = cookie_.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(Do("GET", "/api/stats").status, 401);
  cookie_.clear();
  // Logout is reached with no cookie at all and still answers 200 with an emptied cookie.
  std::string out = Raw("GET", "/api/logout");
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(out, HasSubstr("\r\nSet-Cookie: velkaro_admin=;"));
}

// Order matters: the old cookie is saved before the change and put back afterwards to show that it
// no longer opens the API; then the new password logs in.
TEST_F(SiteTest, PasswordChangeEndsOlderCookies) {
  Login();
  std::string old = cookie_;
  auto wrong = Do("POST", "/api/password", R"({"current":"nope nope","new":"another pass"})");
  EXPECT_EQ(wrong.status, 403);
  auto shortpw = Do("POST", "/api/password", R"({"current":"correct horse","new":"short"})");
  EXPECT_EQ(shortpw.status, 400);
  EXPECT_EQ(shortpw.body, "{\"error\":\"пароль короче 8 символов\"}\n");
  auto ok = Do("POST", "/api/password", R"({"current":"correct horse","new":"another pass"})");
  EXPECT_EQ(ok.status, 200);
  cookie_ = old;
  EXPECT_EQ(Do("GET", "/api/stats").status, 401);
  cookie_.clear();
  EXPECT_EQ(Do("POST", "/api/login", R"({"user":"admin","password":"another pass"})").status, 200);
}

// Writing latest.json into the www directory before the first stats call supplies the release
// block.
TEST_F(SiteTest, StatsCarryEveryField) {
  {
    std::ofstream f(www_.file("latest.json"));
    f << R"({"version":"1.7.0","notes":"<b>новое</b>","url":"x"})";
  }
  Login();
  Json s = Stats();
  ASSERT_TRUE(s.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  // The keys are compared in the order the response gives them, so both order and completeness are
  // checked.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "now",         "version",  "started",      "memMB",       "threads",
                      "connections", "accepted", "authFailed",   "busy",        "upgradePending",
                      "events",      "history",  "historyTotal", "historyPage", "paired",
                      "bytes",       "sessions", "waiting",      "rejected",    "release",
                      "usage",       "log"}));
  for (const char* k : {"events", "history", "sessions", "waiting", "rejected", "log"}) {
    EXPECT_TRUE(s[k].is_array()) << k;
  }
  EXPECT_GE(s["threads"].get<int>(), 1);
  EXPECT_GT(s["memMB"].get<int>(), 0);
  EXPECT_EQ(s["historyPage"], 25);
  EXPECT_EQ(s["release"]["version"], "1.7.0");
  EXPECT_EQ(s["release"]["notes"], "<b>новое</b>");
  // The file has no published field, so this positive value comes from the site itself.
  EXPECT_GT(s["release"]["published"].get<std::int64_t>(), 0);
  EXPECT_EQ(s["usage"]["available"], false);
  EXPECT_EQ(s["log"], Json::parse(R"(["2026/01/02 10:00:00 first","second"])"));
  // Events are listed newest first, as the report test shows, and here the newest has kind start.
  EXPECT_EQ(s["events"][0]["kind"], "start");

  // A release file that does not decode is no release.
  {
    std::ofstream f(www_.file("latest.json"));
    f << "{broken";
  }
  EXPECT_TRUE(Stats()["release"].is_null());
}

TEST_F(SiteTest, ErrorReportsAreLimitedPerAddressBlock) {
  auto empty = Do("POST", "/api/report", ErrorBody(""));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "bad report\n");
  EXPECT_EQ(Do("POST", "/api/report", "{").status, 400);
  // A 4100-character message is refused as a bad report, with 400 rather than the 413 that an
  // oversized whole body gets.
  auto big = Do("POST", "/api/report", ErrorBody(std::string(4100, 'x')));
  EXPECT_EQ(big.status, 400);
  // Three bad ones counted; 57 more are taken, the 61st is refused.
  for (int i = 0; i < 57; ++i) ASSERT_EQ(Do("POST", "/api/report", ErrorBody("boom")).status, 204);
  auto refused = Do("POST", "/api/report", ErrorBody("boom"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "too many reports\n");
  // Another client behind the front server has its own allowance.
  EXPECT_EQ(Do("POST", "/api/report", ErrorBody("boom"), {{"X-Real-IP", "2001:db8:1:2::5"}}).status,
            204);

  Login();
  Json ev = Stats()["events"];
  ASSERT_GE(ev.size(), 2u);
  // The X-Real-IP address counts only because the test connects from loopback; the newest event
  // comes first.
  EXPECT_EQ(ev[0]["ip"], "2001:db8:1:2::5");
  EXPECT_EQ(ev[0]["source"], "client");
  EXPECT_EQ(ev[0]["level"], "error");
  EXPECT_EQ(ev[0]["message"], "boom");
  EXPECT_EQ(ev[0]["role"], "diag");
  // The 57 accepted reports from one address fold into a single event with a count; the three
  // refused ones are not in it.
  EXPECT_EQ(ev[1]["ip"], "127.0.0.1");
  EXPECT_EQ(ev[1]["count"], 57);
}

TEST_F(SiteTest, SessionReportsFillTheSearchableHistory) {
  // A JSON array is no report, and an 8200-character vehicle is refused.
  EXPECT_EQ(Do("POST", "/api/session", "[]").status, 400);
  EXPECT_EQ(
      Do("POST", "/api/session", SessionBody("00112233445566aa", std::string(8200, 'v'))).status,
      400);
  // Reports from many clients, so the limit on new records per client stays out of the way.
  for (int i = 0; i < 30; ++i) {
    // Each client gets a distinct 16-digit hex hash, for example i=5 gives "0000000000abc005".
    std::string hash = fmt::format("{:016x}", 0xabc000 + i);
    std::string vehicle = i % 3 == 0 ? "Roadster" : "Wagon";
    auto r = Do("POST", "/api/session", SessionBody(hash, vehicle),
                {{"X-Real-IP", fmt::format("198.51.100.{}", i)}});
    ASSERT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(r.body, "");
  }
  Login();
  Json s = Stats();
  EXPECT_EQ(s["historyTotal"], 30);
  EXPECT_EQ(s["history"].size(), 25u);
  EXPECT_EQ(s["history"][0]["car"]["ip"], "198.51.100.29");

  // Pages count from 0, so page 1 holds the remaining 5 of 30. Negative or non-numeric pages fall
  // back to the first page, while a page past the end or an overflowing number gives an empty
  // page. Search ignores case and surrounding spaces: roadster matches i=0,3,…,27, ten sessions,
  // and wagon matches the other twenty.
  struct Case {
    std::string query;
    std::size_t items;
    std::size_t total;
  } cases[] = {
      {"", 25, 30},
      {"?page=1", 5, 30},
      {"?page=-3", 25, 30},
      {"?page=x", 25, 30},
      {"?page=1000", 0, 30},
      {"?page=99999999999999999999", 0, 30},
      {"?q=roadster", 10, 10},
      {"?q=ROADSTER&page=1", 0, 10},
      {"?q=%20wagon%20", 20, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Do("GET", "/api/history" + c.query);
    ASSERT_EQ(r.status, 200);
    Json h = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(h["items"].size(), c.items);
    EXPECT_EQ(h["total"], c.total);
    EXPECT_EQ(h["perPage"], 25);
  }
}

// The header is believed only from loopback peers, meaning any 127.x address or ::1. From any
// other peer the peer address wins, even when the header itself names loopback, and an empty
// header falls back to the peer.
TEST(SiteClientIP, RealIPIsBelievedOnlyFromLoopback) {
  struct Case {
    std::string peer, header, want;
  } cases[] = {
      {"127.0.0.1", "203.0.113.9", "203.0.113.9"}, {"127.5.0.1", "2001:db8::1", "2001:db8::1"},
      {"::1", "203.0.113.9", "203.0.113.9"},       {"127.0.0.1", "", "127.0.0.1"},
      {"10.0.0.5", "203.0.113.9", "10.0.0.5"},     {"192.0.2.1", "127.0.0.1", "192.0.2.1"},
  };
  for (const auto& c : cases) {
    httpx::Request req;
    req.remote_host = c.peer;
    if (!c.header.empty()) req.headers.emplace_back("x-real-ip", c.header);
    EXPECT_EQ(clientIP(req), c.want) << c.peer << " " << c.header;
  }
}

TEST(SiteStart, WarnsOnlyForAnAddressBeyondLoopback) {
  // No password file is written, yet the site still starts; the warning appears only for ":0",
  // which names no host and so reaches beyond loopback.
  for (auto [admin, warned] : {std::pair{"127.0.0.1:0", false}, std::pair{":0", true}}) {
    LogCapture log;
    config::Config c;
    c.Admin = admin;
    SiteOptions so;
    RelayOptions o;
    o.serve_admin = AdminSiteStarter(so);
    TestRelay relay;
    ASSERT_TRUE(relay.Start(o, c));
    EXPECT_EQ(
        log.Has(std::string("ВНИМАНИЕ: страница статуса открыта на ") + admin + " без пароля"),
        warned)
        << admin;
  }
}

TEST(SiteStart, ListenFailureEndsTheRun) {
  // The relay's own port is taken by then: the site cannot have it.
  TestRelay first;
  ASSERT_TRUE(first.Start());
  config::Config c;
  c.Admin = first.Addr();
  TestRelay second;
  // The site's listen error fails the whole Start, and its message carries the site's prefix ahead
  // of the socket error.
  auto r = second.Start({}, c);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("страница статуса: listen tcp "));
  EXPECT_THAT(r.error().Message(), HasSubstr("address already in use"));
}

// A request body needs a stated length or chunks; without either there is none, and the bytes
// that follow are the next request, not a body read until the peer closes.
TEST(SiteServer, BodyWithoutLengthIsNone) {
  // The body limit of 1024 is below the 5000 trailing bytes, so a server that took those bytes as
  // a body would go over it.
  httpx::ServerOptions o;
  o.max_body = 1024;
  auto server = httpx::Server::Listen("127.0.0.1:0", o);
  ASSERT_TRUE(server);
  std::vector<std::string> seen;
  (*server)->Fallback([&](const httpx::Request& q, httpx::Response& r) {
    seen.push_back(q.method + " " + q.path + " " + std::to_string(q.body.size()));
    httpx::WriteText(r, 200, "ok");
  });
  // A coding it does not know, such as gzip, is treated as no framing, while Chunked is recognised
  // regardless of case.
  struct Case {
    std::string input;
    std::vector<std::string> seen;
  } cases[] = {
      {"POST /a HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(5000, 'x'), {"POST /a 0"}},
      {"DELETE /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n",
       {"DELETE /a 0", "GET /b 0"}},
      {"PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + std::string(5000, 'x'),
       {"PUT /a 0"}},
      {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", {"POST /a 3"}},
      {"POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {"POST /a 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    seen.clear();
    // ServeBytes feeds the bytes as one connection and returns everything written back, with one
    // fallback call for each request parsed.
    std::string out = (*server)->ServeBytes(c.input);
    EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_EQ(seen, c.seen);
  }
}

}  // namespace
}  // namespace velkaro::relay
