// Requests to the relay's status site and report intake, through the site's own routes on a
// relay with a state folder. The first byte picks the route, the method, the peer and whether a
// valid login cookie goes along; the rest is "query", a zero byte, header lines ("Name: value",
// one a line), a zero byte and the body. The clock moves on with every input, so the limiters
// and lockouts keep opening again. Every JSON answer must parse and have <, > and & escaped.
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "config/config.h"
#include "httpx/server.h"
#include "relay/auth.h"
#include "relay/core.h"
#include "relay/site.h"

namespace {

using namespace velkaro;
using namespace velkaro::relay;

std::atomic<std::int64_t> g_now{1'790'000'000'000};
std::int64_t Now() { return g_now.load(); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Fixture {
  std::string dir;
  std::string admin_path;
  std::string admin_text;
  std::string cookie;
  Context ctx;
  CancelFunc cancel;
  std::unique_ptr<Relay> relay;
  std::unique_ptr<SiteRoutes> site;

  Fixture() {
    char tmpl[] = "/tmp/velkaro-site-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    admin_path = dir + "/" + std::string(kAdminFile);
    if (!WriteAdminCreds(admin_path, "admin", "password1", 1)) std::abort();
    admin_text = ReadAll(admin_path);

    config::Config c;
    c.Mode = "relay";
    c.Listen = "127.0.0.1:0";
    c.Token = "site-fuzz-token";
    c.StateDir = dir;
    RelayOptions ro;
    ro.executable = "/nonexistent/velkaro-site-fuzz";
    ro.now = Now;
    ro.journal.now = Now;
    ro.journal.flush_interval = std::chrono::hours(1);
    std::tie(ctx, cancel) = WithCancel(Context());
    auto opened = Relay::Open(ctx, c, ro);
    if (!opened) {
      std::fprintf(stderr, "relay: %s\n", std::string(opened.error().Message()).c_str());
      std::abort();
    }
    relay = std::move(*opened);

    SiteOptions so;
    // One iteration instead of 600,000: a login costs microseconds.
    so.auth.iterations = 1;
    so.auth.now = Now;
    so.auth.sleep = [](Duration) {};
    so.limiter.now = Now;
    so.now = Now;
    so.usage = [](const std::string&) { return usageStats{}; };
    so.log_lines = [] { return std::vector<std::string>{"<b>log & line</b>"}; };
    site = std::make_unique<SiteRoutes>(c, *relay, so);

    adminAuth reader(dir, {});
    auto creds = reader.current();
    if (!creds) std::abort();
    std::int64_t expiry = Now() / 1000 + 10 * 365 * 86400;
    cookie = std::string(kCookieName) + "=" + std::to_string(expiry) + "." +
             adminAuth::sign(*creds, expiry);
  }
  ~Fixture() {
    site.reset();
    cancel();
    relay.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& Fix() {
  static Fixture f;
  return f;
}

constexpr std::string_view kPaths[] = {
    "/api/login",   "/api/logout",  "/api/password", "/api/stats",
    "/api/history", "/api/session", "/api/report",   "/"};
constexpr std::string_view kPeers[] = {"127.0.0.1", "203.0.113.7", "2001:db8:1:2::5", "::1"};

std::string_view Next(std::string_view& rest) {
  std::size_t zero = rest.find('\0');
  std::string_view part = rest.substr(0, zero);
  rest = zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);
  return part;
}

void CheckAnswer(const httpx::Request& q, const httpx::Response& r) {
  if (r.status < 200 || r.status > 599) std::abort();
  if (r.content_type == "application/json") {
    if (r.body.find_first_of("<>&") != std::string::npos || !ParseJSON(r.body)) {
      std::fprintf(stderr, "%s: JSON answer not escaped or broken: %s\n", q.path.c_str(),
                   r.body.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = Fix();
  g_now += 20'000;
  std::uint8_t pick = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  httpx::Request q;
  q.path = std::string(kPaths[pick % 8]);
  q.method = (pick & 0x08) ? "GET" : "POST";
  q.remote_host = std::string(kPeers[(pick >> 4) % 4]);
  q.remote_port = 40000;
  bool with_cookie = (pick & 0x40) != 0;

  std::string_view query = Next(rest);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    q.query.emplace_back(std::string(pair.substr(0, eq)),
                         eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  std::string_view headers = Next(rest);
  while (!headers.empty()) {
    std::size_t nl = headers.find('\n');
    std::string_view line = headers.substr(0, nl);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      q.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    headers = nl == std::string_view::npos ? std::string_view() : headers.substr(nl + 1);
  }
  if (with_cookie) q.headers.emplace_back("Cookie", f.cookie);
  q.body = std::string(rest);

  httpx::Response r;
  f.site->Serve(q, r);
  CheckAnswer(q, r);
  bool open = q.path == "/api/login" || q.path == "/api/logout" || q.path == "/api/session" ||
              q.path == "/api/report" || q.path == "/";
  if (!open && !with_cookie && q.JoinedHeader("Cookie", "; ").empty() && r.status != 401 &&
      r.status != 405) {
    std::fprintf(stderr, "%s answered %d without a login\n", q.path.c_str(), r.status);
    std::abort();
  }
  // A password change replaces the credentials; the next input starts from the known ones.
  if (q.path == "/api/password" && ReadAll(f.admin_path) != f.admin_text) {
    if (!WriteAdminCreds(f.admin_path, "admin", "password1", 1)) std::abort();
    // The salt and key are new: keep the file as it is now for later comparisons.
    f.admin_text = ReadAll(f.admin_path);
    adminAuth reader(f.dir, {});
    auto creds = reader.current();
    if (!creds) std::abort();
    std::int64_t expiry = Now() / 1000 + 10 * 365 * 86400;
    f.cookie = std::string(kCookieName) + "=" + std::to_string(expiry) + "." +
               adminAuth::sign(*creds, expiry);
  }
  return 0;
}
