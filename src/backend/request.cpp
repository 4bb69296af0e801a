/*
 * Builds outgoing HTTP requests and performs simple GETs. The User-Agent header is added only when
 * a URL points at the build's report host, matched by scheme, exact host and a following '/'. The
 * role named in that header is process-wide state guarded by a mutex, so any thread may set or
 * read it. Get sends the request with a body-size limit and accepts only status 200.
 */
#include "backend/request.h"

#include <fmt/format.h>

#include <mutex>

#include "buildinfo/buildinfo.h"

namespace velkaro::backend {

namespace {

// The system named in the User-Agent.
constexpr std::string_view kAgentSystem = "linux";

std::mutex role_mu;
// This static is only reached while `role_mu` is held.
std::string& RoleLocked() {
  static std::string role;
  return role;
}

// The report host's name: the build value may carry the scheme and a trailing slash.
std::string_view ReportHostName() {
  std::string_view host = buildinfo::kReportHost;
  if (host.starts_with("https://")) host.remove_prefix(8);
  while (host.ends_with('/')) host.remove_suffix(1);
  return host;
}

bool OnReportHost(std::string_view url) {
  std::string_view host = ReportHostName();
  // An empty report host matches no URL.
  if (host.empty() || !url.starts_with("https://")) return false;
  url.remove_prefix(8);
  return url.starts_with(host) && url.substr(host.size()).starts_with('/');
}

}  // namespace

void SetCurrentRole(std::string_view role) {
  std::lock_guard lock(role_mu);
  RoleLocked() = std::string(role);
}

std::string CurrentRole() {
  std::lock_guard lock(role_mu);
  return RoleLocked();
}

std::string UserAgent() {
  std::string role = CurrentRole();
  // With no role set, the header reads "Velkaro/VERSION (-; linux)".
  std::string_view shown = role.empty() ? std::string_view("-") : std::string_view(role);
  return fmt::format("Velkaro/{} ({}; {})", buildinfo::kVersion, shown, kAgentSystem);
}

std::string ReportURL(std::string_view path) {
  return fmt::format("https://{}{}", ReportHostName(), path);
}

Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body) {
  // The URL is parsed only to validate it, and the parse error is returned unchanged.
  if (auto parsed = httpx::ParseURL(url); !parsed) return Fail(parsed.error());
  Request req;
  req.method = std::string(method);
  req.url = std::string(url);
  req.body = std::move(body);
  if (OnReportHost(url)) req.SetHeader("User-Agent", UserAgent());
  return req;
}

Result<Request> GetRequest(std::string_view url) { return NewRequest("GET", url); }

Result<std::string> Get(std::string_view url, std::size_t limit, const GetOptions& options) {
  auto req = GetRequest(url);
  if (!req) return Fail(req.error());
  httpx::ClientOptions client;
  client.timeout = options.timeout;
  client.body_limit = limit;
  client.ca_file = options.ca_file;
  auto res = httpx::Do(*req, client);
  if (!res) return Fail(res.error());
  // Every status but 200, redirects included, fails as "HTTP 404" and the like.
  if (res->status != 200) return Fail(Errorf("HTTP {}", res->status));
  return std::move(res->body);
}

}  // namespace velkaro::backend
