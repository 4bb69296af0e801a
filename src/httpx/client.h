// An HTTP(S) client for one request at a time, with an overall time limit and a bound on the
// body it keeps.
//
// HTTPS requests verify the server's certificate and host name against the system's CA store
// (or a CA file the caller names). Redirects are not followed: a 3xx answer comes back as it is.
// Every function may be called from any thread; nothing is kept between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velkaro::httpx {

// The parts of an "http://" or "https://" URL that a request needs.
struct URL {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets for IPv6
  int port = 0;        // the scheme's port when the URL names none
  std::string target;  // path and query, "/" when empty
};

// Rejects other schemes, user info, a missing host, a bad port and any control character or
// blank (they could split the request line).
Result<URL> ParseURL(std::string_view url);

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order after the ones the library adds.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any letter case), or "".
  std::string Header(std::string_view name) const;
  // Replaces every header of that name.
  void SetHeader(std::string_view name, std::string_view value);
};

struct ClientResponse {
  int status = 0;
  std::string body;
  // The body was longer than the limit and its rest was dropped.
  bool truncated = false;
};

inline constexpr Duration kDefaultClientTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kDefaultBodyLimit = 1 << 20;

struct ClientOptions {
  // For the whole request: connecting, sending, and reading the answer.
  Duration timeout = kDefaultClientTimeout;
  // At most this many body bytes are kept; reading stops there without an error.
  std::size_t body_limit = kDefaultBodyLimit;
  // PEM file of trusted CAs for HTTPS; empty means the system's store.
  std::string ca_file;
};

// Sends the request and reads the answer. Any status is a response; errors are failures to
// connect, verify, send or read, and the time limit (which wraps ErrTimeout).
Result<ClientResponse> Do(const ClientRequest& req, const ClientOptions& options = {});

}  // namespace velkaro::httpx
