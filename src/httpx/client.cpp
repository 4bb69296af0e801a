/*
 * Performs one HTTP or HTTPS request with cpp-httplib. Do validates the URL, method and headers,
 * builds a fresh client with keep-alive, redirects and URL encoding off, and sends the request
 * while a watchdog thread cancels it at the overall deadline. The status and body are gathered by
 * library callbacks that share the locals out and timed_out; the body is capped at body_limit, and
 * reaching the cap ends reading without an error. Library errors become short reasons prefixed by
 * the method and quoted URL, and the deadline wraps ErrTimeout.
 */
#include "httpx/client.h"

#include <httplib.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>

#include "base/format.h"
#include "base/sync.h"

namespace velkaro::httpx {

namespace {

// ranges::equal fails on different lengths; only ASCII A–Z are folded.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool HasControlOrBlank(std::string_view s) {
  return std::ranges::any_of(s, [](char c) {
    auto b = static_cast<unsigned char>(c);
    // Bytes up to 0x20 cover space and every C0 control, 0x7F is DEL; bytes from 0x80 pass because
    // the test is on unsigned values.
    return b <= 0x20 || b == 0x7F;
  });
}

// Header names and values go into the request as they are; a line break would start a header
// (or a request) of someone else's choosing.
bool SafeHeader(std::string_view name, std::string_view value) {
  // The name must be non-empty with no blank, control or colon; the value may hold spaces and tabs
  // but no CR, LF or NUL.
  if (name.empty() || HasControlOrBlank(name) || name.find(':') != std::string_view::npos) {
    return false;
  }
  return std::ranges::none_of(value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

Error RequestError(const ClientRequest& req, std::string_view reason) {
  return Errorf("{} {}: {}", req.method, Quote(req.url), reason);
}

// Only the listed errors get texts of their own; the rest use the library's to_string.
std::string ErrorText(httplib::Error err) {
  switch (err) {
    case httplib::Error::Connection:
      return "could not connect";
    case httplib::Error::Read:
      return "read failed";
    case httplib::Error::Write:
      return "write failed";
    case httplib::Error::Canceled:
      return "canceled";
    case httplib::Error::SSLConnection:
      return "TLS handshake failed";
    case httplib::Error::SSLLoadingCerts:
      return "cannot load the trusted certificates";
    case httplib::Error::SSLServerVerification:
      return "certificate verification failed";
    case httplib::Error::Compression:
      return "bad compressed body";
    default:
      return httplib::to_string(err);
  }
}

}  // namespace

Result<URL> ParseURL(std::string_view url) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("parse {}: {}", Quote(url), why)); };
  // The check covers the whole URL, so a space anywhere, even in the query, rejects it.
  if (HasControlOrBlank(url)) return bad("invalid character in URL");
  URL out;
  std::string_view rest;
  if (url.starts_with("https://")) {
    out.scheme = "https";
    out.port = 443;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    out.scheme = "http";
    out.port = 80;
    rest = url.substr(7);
  } else {
    return bad("unsupported protocol scheme");
  }
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return bad("user info is not supported");

  std::string_view host = authority;
  std::string_view port;
  // "[::1]:8080" gives host "::1" and port "8080"; anything after ']' other than ":port" fails.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return bad("invalid port");
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in host");
  }
  if (host.empty()) return bad("missing host");
  if (!port.empty()) {
    int value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || ptr != port.data() + port.size() || value < 1 || value > 65535) {
      return bad("invalid port");
    }
    out.port = value;
  }
  out.host = std::string(host);
  if (target.empty()) {
    out.target = "/";
  } else if (target.starts_with('?')) {
    out.target = "/" + std::string(target);
  } else {
    out.target = std::string(target);
  }
  return out;
}

std::string ClientRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

void ClientRequest::SetHeader(std::string_view name, std::string_view value) {
  // Every header of that name is removed and the new one appended, so the header moves to the end
  // of the send order.
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

Result<ClientResponse> Do(const ClientRequest& req, const ClientOptions& options) {
  auto url = ParseURL(req.url);
  if (!url) return Fail(url.error());
  if (req.method.empty() || HasControlOrBlank(req.method)) {
    return Fail(RequestError(req, "invalid method"));
  }
  // Every header is checked before any connection is made, so one bad header sends nothing.
  for (const auto& [name, value] : req.headers) {
    if (!SafeHeader(name, value)) return Fail(RequestError(req, "invalid header " + Quote(name)));
  }

  std::unique_ptr<httplib::ClientImpl> cli;
  httplib::SSLClient* tls = nullptr;
  // The raw SSLClient pointer, owned by cli, is kept so a verification failure can read OpenSSL's
  // verify result.
  if (url->scheme == "https") {
    auto ssl = std::make_unique<httplib::SSLClient>(url->host, url->port);
    tls = ssl.get();
    cli = std::move(ssl);
    if (!options.ca_file.empty()) cli->set_ca_cert_path(options.ca_file);
    cli->enable_server_certificate_verification(true);
  } else {
    cli = std::make_unique<httplib::ClientImpl>(url->host, url->port);
  }
  // URL encoding off sends the target bytes exactly as parsed; each call has its own client, so
  // keep-alive would gain nothing.
  cli->set_url_encode(false);
  cli->set_follow_location(false);
  cli->set_keep_alive(false);
  // Each of these bounds one wait; the watchdog below bounds their sum.
  cli->set_connection_timeout(options.timeout);
  cli->set_read_timeout(options.timeout);
  cli->set_write_timeout(options.timeout);

  httplib::Request hreq;
  hreq.method = req.method;
  hreq.path = url->target;
  for (const auto& [name, value] : req.headers) hreq.headers.emplace(name, value);
  hreq.body = req.body;

  ClientResponse out;
  std::atomic<bool> timed_out{false};
  // The status is taken as soon as the headers arrive, so an answer cut at the body limit still
  // carries it; returning false after the deadline cancels.
  hreq.response_handler = [&](const httplib::Response& res) {
    out.status = res.status;
    return !timed_out.load();
  };
  hreq.content_receiver = [&](const char* data, std::size_t n, std::uint64_t, std::uint64_t) {
    if (timed_out.load()) return false;
    // room is what is left under the limit; e.g. limit 10, 8 bytes kept and a 5-byte chunk: 2 are
    // appended, truncated is set and false ends the transfer.
    std::size_t room = options.body_limit - out.body.size();
    if (n > room) {
      out.body.append(data, room);
      out.truncated = true;
      return false;
    }
    out.body.append(data, n);
    if (out.body.size() == options.body_limit) {
      // Stop here: the answer may go on for ever, and what follows would be dropped anyway.
      out.truncated = true;
      return false;
    }
    return true;
  };
  hreq.progress = [&](std::uint64_t, std::uint64_t) { return !timed_out.load(); };

  httplib::Response hres;
  httplib::Error herr = httplib::Error::Success;
  bool ok;
  {
    // The library's own timeouts restart with every read, so a server that trickles bytes
    // could hold a request far past its limit; stop() breaks the request off at the deadline.
    Event done;
    // done fires before Wait so the watchdog wakes as soon as send returns; waiting inside this
    // block keeps the watchdog from touching cli or timed_out after they go out of scope.
    TaskGroup watchdog;
    watchdog.Spawn([&] {
      // Only when the full timeout passes before done fires is the request flagged and stopped.
      if (!done.WaitFor(options.timeout)) {
        timed_out.store(true);
        cli->stop();
      }
    });
    ok = cli->send(hreq, hres, herr);
    done.Fire();
    watchdog.Wait();
  }

  // Tested before ok, so a request stopped at the deadline reports the timeout whatever send
  // returned.
  if (timed_out.load()) {
    return Fail(Error::Wrap(ErrTimeout, RequestError(req, ErrTimeout.Message()).Message()));
  }
  if (ok) {
    out.status = hres.status;
    return out;
  }
  // Canceled together with truncated means the body receiver stopped at the limit: a success with
  // the partial body and the status the response handler recorded.
  if (herr == httplib::Error::Canceled && out.truncated) return out;
  if (herr == httplib::Error::ConnectionTimeout) {
    return Fail(Error::Wrap(ErrTimeout, RequestError(req, ErrTimeout.Message()).Message()));
  }
  std::string reason = ErrorText(herr);
  // A chain error is described by OpenSSL's verify text; when the chain check passed (X509_V_OK),
  // the reason says the certificate is not valid for the host.
  if (herr == httplib::Error::SSLServerVerification && tls != nullptr) {
    long verify = tls->get_openssl_verify_result();
    reason += ": ";
    reason += verify != X509_V_OK ? X509_verify_cert_error_string(verify)
                                  : "certificate is not valid for " + url->host;
  }
  return Fail(RequestError(req, reason));
}

}  // namespace velkaro::httpx
