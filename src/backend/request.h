// Requests to the report host and other HTTP(S) addresses.
//
// Requests to the report host carry the program's User-Agent, which names the version and the
// role the desktop application runs; requests elsewhere carry none of the program's own. The
// request functions keep no state between calls; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpx/client.h"

namespace velkaro::backend {

using Request = httpx::ClientRequest;

// The role of the stored configuration, published by the desktop application (console modes
// never set it). Any thread.
void SetCurrentRole(std::string_view role);
std::string CurrentRole();

// "Velkaro/<version> (<role or ->; linux)".
std::string UserAgent();

// The report host's address of `path` ("/latest.json" -> "https://<report host>/latest.json").
std::string ReportURL(std::string_view path);

// A request without a deadline of its own; the User-Agent is set when `url` is on the report
// host. Fails for a URL that cannot be requested.
Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body = {});
Result<Request> GetRequest(std::string_view url);

inline constexpr Duration kGetTimeout = std::chrono::seconds(30);

struct GetOptions {
  Duration timeout = kGetTimeout;
  // Trusted CAs for HTTPS; empty means the system's store.
  std::string ca_file;
};

// The body of a GET answered with 200, cut to `limit` bytes without an error. Any other status
// fails with "HTTP <code>".
Result<std::string> Get(std::string_view url, std::size_t limit, const GetOptions& options = {});

}  // namespace velkaro::backend
