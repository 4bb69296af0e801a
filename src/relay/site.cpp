/*
 * Serves the relay's admin site: one HTTP server whose fallback handler sends each request, by
 * exact path, to the login routes, the status and history JSON, the two report intakes or the
 * single status page. Status and history answer 401 without a login cookie accepted by adminAuth.
 * The report routes need no login, but they take POST only and are limited per address block per
 * hour. Reports feed the relay's session and event journals, and the limiter of new session
 * records is handed to the session store at construction. serveAdmin builds and starts the site,
 * and SiteRoutes exposes the same dispatch through another server.
 */
#include "relay/site.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>

#include "backend/records.h"
#include "base/addr.h"
#include "base/log.h"
#include "base/time.h"
#include "buildinfo/buildinfo.h"
#include "httpx/server.h"
#include "platform/fileinfo.h"
#include "platform/process.h"
#include "status/status.h"
#include "tunnel/handshake.h"

namespace velkaro::relay {

namespace {

constexpr std::string_view kSiteError = "страница статуса";
// "latest.json" is a small description; anything bigger is not one.
constexpr std::size_t kMaxReleaseFile = 1 << 20;

bool IsLoopbackText(std::string_view host) {
  auto ip = ParseIP(host);
  return ip && ip->IsLoopback();
}

std::string TrimSpace(std::string_view s) {
  // Only space, tab, CR and LF count as blanks; other whitespace stays.
  auto not_space = [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; };
  auto b = std::find_if(s.begin(), s.end(), not_space);
  auto e = std::find_if(s.rbegin(), s.rend(), not_space).base();
  // An all-blank string leaves b at the end and e at the start, so b < e fails and the result is
  // empty.
  return b < e ? std::string(b, e) : std::string();
}

// Decimal page number: missing, invalid or negative is the first page; a number too large to
// make an offset gives a page past every record.
std::int64_t PageOffset(const std::string& text) {
  std::int64_t page = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), page);
  // A positive number beyond int64 maps to the largest offset, which lies past every record; an
  // over-long negative one falls through to the error check and becomes 0.
  if (ec == std::errc::result_out_of_range && !text.empty() && text[0] != '-') {
    return std::numeric_limits<std::int64_t>::max();
  }
  // Trailing text ("2x"), a leading '+' or a negative page all give the first page.
  if (ec != std::errc() || ptr != text.data() + text.size() || page < 0) return 0;
  // Guards the multiplication: a page whose product with kHistoryPerPage would overflow is clamped
  // to the largest offset.
  if (page > std::numeric_limits<std::int64_t>::max() / kHistoryPerPage) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return page * kHistoryPerPage;
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads one byte more than the cap, so a file that fills the buffer is known to be too big and
  // is rejected rather than cut.
  std::string out(kMaxReleaseFile + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // A short read sets eof and fail but not bad, so only a real read error is refused here.
  if (in.bad()) return std::nullopt;
  out.resize(static_cast<std::size_t>(in.gcount()));
  if (out.size() > kMaxReleaseFile) return std::nullopt;
  return out;
}

// {"version", "notes", "published"} of the -www folder's release description, or null.
Json ReleaseJSON(const std::string& www) {
  if (www.empty()) return nullptr;
  std::string path = www + "/" + std::string(kWWWRelease);
  auto text = ReadSmallFile(path);
  if (!text) return nullptr;
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return nullptr;
  std::string version, notes;
  if (auto it = doc.find("version"); it != doc.end()) {
    // A version or notes of any other type voids the whole description; a null or missing field
    // becomes an empty string.
    if (!it->is_string() && !it->is_null()) return nullptr;
    if (it->is_string()) version = it->get<std::string>();
  }
  if (auto it = doc.find("notes"); it != doc.end()) {
    if (!it->is_string() && !it->is_null()) return nullptr;
    if (it->is_string()) notes = it->get<std::string>();
  }
  std::int64_t published = 0;
  // The file's modification time, in nanoseconds, becomes the published time in milliseconds; it
  // stays 0 when the file cannot be stat'ed.
  if (auto info = platform::Stat(path)) published = info->mtime_ns / 1'000'000;
  Json out = Json::object();
  out["version"] = version;
  out["notes"] = notes;
  out["published"] = published;
  return out;
}

class Site final : public AdminSite {
 public:
  Site(const config::Config& c, Relay& relay, SiteOptions options)
      : config_(c),
        relay_(relay),
        options_(std::move(options)),
        auth_(c.StateDir, options_.auth),
        reportLim_(kErrorReportsPerHour, options_.limiter),
        sessionLim_(kSessionReportsPerHour, options_.limiter),
        newLim_(std::make_shared<reportLimiter>(kNewRecordsPerHour, options_.limiter)) {
    // The session store receives a shared pointer, so it keeps the limiter alive even if it
    // outlives the site.
    relay_.Sessions().setNewLim(newLim_);
  }

  ~Site() override {
    // The cancel hook holds a raw pointer to the server, so it is released before the server is
    // stopped.
    cancel_hook_.reset();
    if (server_) server_->Stop();
  }

  Result<void> Start(const Context& ctx) {
    httpx::ServerOptions so;
    so.read_timeout = options_.header_timeout;
    // Routes bound their bodies themselves (a report a little too long is a bad report, and
    // counted); a body far beyond every bound is refused before it is kept.
    so.max_body = kMaxRequestBody;
    auto server = httpx::Server::Listen(config_.Admin, so);
    if (!server) {
      return Fail(Wrapf(server.error(), "{}: {}", kSiteError, server.error()));
    }
    server_ = std::move(*server);
    // The warning depends on the address actually bound, not on the configured text.
    if (!IsLoopbackText(server_->IP())) {
      Log("ВНИМАНИЕ: страница статуса открыта на {} без пароля", config_.Admin);
    }
    server_->Fallback([this](const httpx::Request& q, httpx::Response& r) { dispatch(q, r); });
    server_->Start();
    // Cancelling ctx closes the server; the hook lives until the site is destroyed.
    cancel_hook_ = std::make_unique<OnCancel>(ctx, [s = server_.get()] { s->Close(); });
    Log("Страница статуса: http://{}/", server_->Addr());
    return {};
  }

 private:
  std::int64_t now() const { return options_.now ? options_.now() : NowMillis(); }

 public:
  // Every request of the site, by its exact path.
  void dispatch(const httpx::Request& q, httpx::Response& r) {
    const std::string& path = q.path;
    // The three auth paths share one handler, which tells them apart by path.
    if (path == kLoginPath || path == kLogoutPath || path == kPasswordPath) {
      login(path, q, r);
    } else if (path == "/api/stats") {
      stats(q, r);
    } else if (path == "/api/history") {
      history(q, r);
    } else if (path == "/api/session") {
      sessionReport(q, r);
    } else if (path == "/api/report") {
      errorReport(q, r);
    } else {
      // Every unknown path ends here; page() answers 404 for anything but "/".
      page(q, r);
    }
  }

 private:
  // Several Cookie headers are joined with "; " so the auth check sees them as one cookie string.
  bool loggedIn(const httpx::Request& q) { return auth_.loggedIn(q.JoinedHeader("Cookie", "; ")); }

  void page(const httpx::Request& q, httpx::Response& r) {
    if (q.path != "/") {
      httpx::WriteText(r, 404, kTextNotFound);
      return;
    }
    r.status = 200;
    r.content_type = "text/html; charset=utf-8";
    r.AddHeader("Cache-Control", "no-store");
    r.AddHeader("Content-Security-Policy", kStatusPageCSP);
    // The login form must not be framed by another site, nor the page's address leak.
    r.AddHeader("X-Frame-Options", "DENY");
    r.AddHeader("X-Content-Type-Options", "nosniff");
    r.AddHeader("Referrer-Policy", "no-referrer");
    r.body = std::string(kStatusPage);
  }

  void login(std::string_view path, const httpx::Request& q, httpx::Response& r) {
    std::string ip = clientIP(q);
    std::string cookie = q.JoinedHeader("Cookie", "; ");
    AuthRequest req{q.method, ip, cookie, q.body};
    auto reply = auth_.handle(path, req);
    // An empty reply from adminAuth means that path and method are not served, answered as a plain
    // 404.
    if (!reply) {
      httpx::WriteText(r, 404, kTextNotFound);
      return;
    }
    if (!reply->set_cookie.empty()) r.AddHeader("Set-Cookie", reply->set_cookie);
    // A reply without JSON is sent as text with its own status.
    if (reply->json.is_null()) {
      httpx::WriteText(r, reply->status, reply->text);
    } else {
      httpx::WriteJSON(r, reply->status, reply->json);
    }
  }

  void history(const httpx::Request& q, httpx::Response& r) {
    if (!loggedIn(q)) {
      httpx::WriteError(r, 401, kTextLogin);
      return;
    }
    auto [items, total] =
        relay_.Sessions().page(q.Param("q"), PageOffset(q.Param("page")), kHistoryPerPage);
    Json list = Json::array();
    for (const auto& rec : items) list.push_back(ToJSON(rec));
    Json out = Json::object();
    out["items"] = std::move(list);
    out["perPage"] = kHistoryPerPage;
    out["total"] = total;
    httpx::WriteJSON(r, 200, out);
  }

  void stats(const httpx::Request& q, httpx::Response& r) {
    if (!loggedIn(q)) {
      httpx::WriteError(r, 401, kTextLogin);
      return;
    }
    auto events = relay_.Events().recent(kStatsEvents);
    // The first history page is embedded so the status page needs no second request.
    auto [first, total] = relay_.Sessions().page("", 0, kHistoryPerPage);
    RelayStats rs = relay_.Stats();
    // Live sessions and waiters are listed oldest first; rejected addresses most recent first, cut
    // to kStatsRejects after sorting, so the newest ones are kept.
    std::sort(rs.sessions.begin(), rs.sessions.end(),
              [](const PairInfo& a, const PairInfo& b) { return a.since < b.since; });
    std::sort(rs.waiting.begin(), rs.waiting.end(),
              [](const WaiterInfo& a, const WaiterInfo& b) { return a.since < b.since; });
    std::sort(rs.rejected.begin(), rs.rejected.end(),
              [](const RejectInfo& a, const RejectInfo& b) { return a.last > b.last; });
    if (rs.rejected.size() > kStatsRejects) rs.rejected.resize(kStatsRejects);
    ProcessFacts facts = processFacts();

    Json out = Json::object();
    out["now"] = now();
    out["version"] = std::string(buildinfo::kVersion);
    out["started"] = rs.started;
    out["memMB"] = facts.memMB;
    out[std::string(kThreadsKey)] = facts.threads;
    out["connections"] = rs.connections;
    out["accepted"] = rs.accepted;
    out["authFailed"] = rs.authFailed;
    out["busy"] = rs.busy;
    out["upgradePending"] = rs.upgradePending;
    Json ev = Json::array();
    for (const auto& e : events) ev.push_back(ToJSON(e));
    out["events"] = std::move(ev);
    Json hist = Json::array();
    for (const auto& rec : first) hist.push_back(ToJSON(rec));
    out["history"] = std::move(hist);
    out["historyTotal"] = total;
    out["historyPage"] = kHistoryPerPage;
    out["paired"] = rs.paired;
    out["bytes"] = rs.bytes;
    Json sessions = Json::array();
    for (const auto& p : rs.sessions) {
      Json s = Json::object();
      s["session"] = p.session;
      s["car"] = p.car;
      s["diag"] = p.diag;
      s["since"] = p.since;
      s["bytes"] = p.bytes;
      s["record"] = ToJSON(p.record);
      sessions.push_back(std::move(s));
    }
    out["sessions"] = std::move(sessions);
    Json waiting = Json::array();
    for (const auto& w : rs.waiting) {
      Json s = Json::object();
      s["session"] = w.session;
      s["role"] = tunnel::RoleName(w.role);
      s["ip"] = w.ip;
      s["since"] = w.since;
      waiting.push_back(std::move(s));
    }
    out["waiting"] = std::move(waiting);
    Json rejected = Json::array();
    for (const auto& j : rs.rejected) {
      Json s = Json::object();
      s["ip"] = j.ip;
      s["count"] = j.count;
      s["last"] = j.last;
      s["why"] = j.why;
      rejected.push_back(std::move(s));
    }
    out["rejected"] = std::move(rejected);
    out["release"] = ReleaseJSON(config_.WWW);
    // An injected usage source replaces reading the access log when set.
    out["usage"] = usageJSON(options_.usage ? options_.usage(config_.AccessLog)
                                            : usageFromLog(config_.AccessLog));
    Json log = Json::array();
    std::vector<std::string> lines;
    if (options_.log_lines) {
      lines = options_.log_lines();
    } else {
      for (auto& l : status::LogLines(0)) lines.push_back(std::move(l.Text));
    }
    std::size_t from = lines.size() > kStatsLogLines ? lines.size() - kStatsLogLines : 0;
    for (std::size_t i = from; i < lines.size(); ++i) log.push_back(TrimSpace(lines[i]));
    out["log"] = std::move(log);
    httpx::WriteJSON(r, 200, out);
  }

  // The method check and the hourly limit, shared by both report routes. The limiter counts
  // every request that got this far, whatever its body.
  bool admitReport(const httpx::Request& q, httpx::Response& r, reportLimiter& lim,
                   const std::string& ip) {
    // The method is checked before the limiter, so a request that is not POST never uses up an
    // address's quota.
    if (q.method != "POST") {
      httpx::WriteText(r, 405, kTextMethodNotAllowed);
      return false;
    }
    if (!lim.allow(ip)) {
      httpx::WriteText(r, 429, kTextTooManyReports);
      return false;
    }
    return true;
  }

  void sessionReport(const httpx::Request& q, httpx::Response& r) {
    std::string ip = clientIP(q);
    if (!admitReport(q, r, sessionLim_, ip)) return;
    // The size check comes after the limiter, so an oversized body still counts against the hourly
    // limit.
    if (q.body.size() > kSessionReportBody) {
      httpx::WriteText(r, 400, kTextBadReport);
      return;
    }
    auto rep = backend::DecodeSessionReport(q.body);
    if (!rep) {
      httpx::WriteText(r, 400, kTextBadReport);
      return;
    }
    // The store gets the caller's address so it can fill in the reporting side and apply the
    // new-record limiter to that address.
    relay_.Sessions().report(ip, *rep);
    // 204 with no body, both for accepted reports and for ones the store later drops as malformed.
    r.status = 204;
  }

  void errorReport(const httpx::Request& q, httpx::Response& r) {
    std::string ip = clientIP(q);
    if (!admitReport(q, r, reportLim_, ip)) return;
    if (q.body.size() > kErrorReportBody) {
      httpx::WriteText(r, 400, kTextBadReport);
      return;
    }
    auto rep = backend::DecodeErrorReport(q.body);
    // A report that decodes but has an empty message is refused here, before the store would drop
    // it anyway.
    if (!rep || rep->Message.empty()) {
      httpx::WriteText(r, 400, kTextBadReport);
      return;
    }
    event e;
    e.Source = "client";
    e.Level = "error";
    e.Kind = rep->Kind;
    e.Message = rep->Message;
    e.Version = rep->Version;
    e.Role = rep->Role;
    // The address comes from the connection, not the report, so a client cannot set it.
    e.IP = ip;
    relay_.Events().add(std::move(e));
    r.status = 204;
  }

  const config::Config config_;
  Relay& relay_;
  const SiteOptions options_;
  adminAuth auth_;
  reportLimiter reportLim_;
  reportLimiter sessionLim_;
  std::shared_ptr<reportLimiter> newLim_;
  std::unique_ptr<httpx::Server> server_;
  std::unique_ptr<OnCancel> cancel_hook_;
};

}  // namespace

// Holds the site behind SiteRoutes, so the Site type stays local to this file.
class SiteRoutes::Impl {
 public:
  Impl(const config::Config& c, Relay& relay, SiteOptions options)
      : site(c, relay, std::move(options)) {}
  Site site;
};

SiteRoutes::SiteRoutes(const config::Config& c, Relay& relay, SiteOptions options)
    : impl_(std::make_unique<Impl>(c, relay, std::move(options))) {}

SiteRoutes::~SiteRoutes() = default;

// Goes straight to dispatch; this path starts no server and sets no cancel hook.
void SiteRoutes::Serve(const httpx::Request& req, httpx::Response& res) {
  impl_->site.dispatch(req, res);
}

std::string clientIP(const httpx::Request& req) {
  std::string real = req.Header("X-Real-IP");
  // X-Real-IP is used only when the peer is a loopback address, as with a proxy on the same host;
  // otherwise the socket's peer address is the client, whatever the header says.
  if (!real.empty() && IsLoopbackText(req.remote_host)) return real;
  return req.remote_host;
}

Result<std::unique_ptr<AdminSite>> serveAdmin(const Context& ctx, const config::Config& c,
                                              Relay& relay, SiteOptions options) {
  auto site = std::make_unique<Site>(c, relay, std::move(options));
  // When Start fails, the site is destroyed here and only the error goes back.
  if (auto started = site->Start(ctx); !started) return Fail(started.error());
  return std::unique_ptr<AdminSite>(std::move(site));
}

AdminStarter AdminSiteStarter(SiteOptions options) {
  // Options are captured by value, and each call of the starter passes its own copy to a new site.
  return [options = std::move(options)](const Context& ctx, const config::Config& c, Relay& relay) {
    return serveAdmin(ctx, c, relay, options);
  };
}

ProcessFacts processFacts() {
  auto usage = platform::CurrentProcessUsage();
  ProcessFacts f;
  // Integer division rounds down: 1.5 MiB resident reports as 1.
  f.memMB = usage.resident_bytes / (1024 * 1024);
  f.threads = usage.threads;
  return f;
}

}  // namespace velkaro::relay
