// The relay's status site: one embedded page, the JSON API behind it (open to the logged-in
// administrator only), the login routes of auth.h, and the two public endpoints that take
// session and error reports from the desktop programs.
//
// The site speaks plain HTTP; a front web server on the same host gives it HTTPS under /admin/
// and forwards the client's address in X-Real-IP, which is believed only from a loopback peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "relay/auth.h"
#include "relay/core.h"
#include "relay/limiter.h"
#include "relay/usage.h"

namespace velkaro::httpx {
struct Request;
struct Response;
}  // namespace velkaro::httpx

namespace velkaro::relay {

// The embedded page (src/relay/ui/status.html).
extern const std::string_view kStatusPage;

inline constexpr std::string_view kStatusPageCSP =
    "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:";

inline constexpr std::size_t kSessionReportBody = 8192;
inline constexpr std::size_t kErrorReportBody = 4096;
// No request body beyond this is read at all (413).
inline constexpr std::size_t kMaxRequestBody = 64 * 1024;
inline constexpr int kSessionReportsPerHour = 240;
inline constexpr int kErrorReportsPerHour = 0;  // the limiter's default, 60
// Records that reports may open in the session journal, per address block and hour.
inline constexpr int kNewRecordsPerHour = 30;

inline constexpr std::int64_t kHistoryPerPage = 25;
inline constexpr std::size_t kStatsEvents = 500;
inline constexpr std::size_t kStatsRejects = 50;
inline constexpr std::size_t kStatsLogLines = 150;
// Headers must arrive within this; nothing else of a request is timed.
inline constexpr Duration kHeaderTimeout = std::chrono::seconds(10);

inline constexpr std::string_view kWWWRelease = "latest.json";

// The statistics carry the process's thread count under this key; the page reads the same.
inline constexpr std::string_view kThreadsKey = "threads";

inline constexpr std::string_view kTextNotFound = "404 page not found";
inline constexpr std::string_view kTextBadReport = "bad report";
inline constexpr std::string_view kTextTooManyReports = "too many reports";
inline constexpr std::string_view kTextLogin = "login";

struct SiteOptions {
  AuthOptions auth;
  // The hourly report limiters' clock.
  LimiterOptions limiter;
  // Milliseconds since 1970 UTC for "now"; empty: the system clock.
  std::function<std::int64_t()> now;
  // The usage figures of an access log; empty: usageFromLog.
  std::function<usageStats(const std::string&)> usage;
  // The log lines shown, oldest first; empty: the process's log ring.
  std::function<std::vector<std::string>()> log_lines;
  Duration header_timeout = kHeaderTimeout;
};

// The client's address: the peer's host, or X-Real-IP when that header is set and the peer is a
// loopback address (the front web server).
std::string clientIP(const httpx::Request& req);

// Starts the site on `Admin` and serves until `ctx` ends or the returned object is destroyed
// (which stops and joins every request worker). Errors "страница статуса: %w".
Result<std::unique_ptr<AdminSite>> serveAdmin(const Context& ctx, const config::Config& c,
                                              Relay& relay, SiteOptions options = {});

// serveAdmin with these options, for RelayOptions::serve_admin.
AdminStarter AdminSiteStarter(SiteOptions options);

// The site's answers without a listener: the same routes, login state and limiters as a site
// that serveAdmin starts, for driving them in-process. Serve from any thread.
class SiteRoutes {
 public:
  SiteRoutes(const config::Config& c, Relay& relay, SiteOptions options = {});
  ~SiteRoutes();
  SiteRoutes(const SiteRoutes&) = delete;
  SiteRoutes& operator=(const SiteRoutes&) = delete;

  void Serve(const httpx::Request& req, httpx::Response& res);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The facts the site shows of this process.
struct ProcessFacts {
  std::int64_t memMB = 0;  // resident memory, MiB
  std::int64_t threads = 1;
};
ProcessFacts processFacts();

}  // namespace velkaro::relay
