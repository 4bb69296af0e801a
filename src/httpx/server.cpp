/*
 * Wraps the HTTP library's server behind plain Request and Response values and a table of
 * exact-path routes. Listen parses the port and sets the read timeout, the body limit, the error
 * bodies and a pre-routing check. It registers one catch-all handler per method, each funnelling
 * into Impl::Serve, then binds and reads back the bound address. Start runs the library's accept
 * loop on a TaskGroup worker that fires `done` when the loop returns. Stop repeats the library's
 * stop until that event fires, then joins. ServeBytes drives the same per-request processing over
 * an in-memory stream with no socket.
 */
#include "httpx/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/addr.h"
#include "base/sync.h"
#include "httpx/httpx.h"

namespace velkaro::httpx {

namespace {

// ASCII case-insensitive comparison, byte by byte; the unsigned char cast keeps bytes above 0x7f
// valid for tolower. For example "content-length" matches "Content-Length", and texts of different
// sizes never match.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// strerror text with its first letter lowered, e.g. "Address already in use" becomes "address
// already in use", so it reads on after "listen tcp addr: ".
std::string LowerReason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The texts of the errors the library itself answers.
std::string StatusText(int status) {
  // Only these three statuses get a reason phrase; any other becomes the bare number, e.g. 500
  // gives "500".
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 413:
      return "413 Request Entity Too Large";
    case 414:
      return "414 Request-URI Too Long";
    default:
      return std::to_string(status);
  }
}

// The library's server with its per-connection request loop reachable.
class HttpServer : public httplib::Server {
 public:
  using httplib::Server::process_request;
  // Exposes the library's per-connection request limit so ServeBytes can bound its loop the same
  // way.
  std::size_t keep_alive_max_count() const { return keep_alive_max_count_; }
};

// A connection held in memory: reads come from `in`, writes go to `out`.
class MemoryStream final : public httplib::Stream {
 public:
  // `in` is only a view, so the caller's input must outlive the stream.
  MemoryStream(std::string_view in, std::string ip, int port)
      : in_(in), ip_(std::move(ip)), port_(port) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  // Copies up to `size` bytes and consumes them from the front; once the input is used up it
  // returns 0.
  ssize_t read(char* ptr, size_t size) override {
    std::size_t n = std::min(size, in_.size());
    if (n > 0) std::memcpy(ptr, in_.data(), n);
    in_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = ip_;
    port = port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  // There is no real descriptor behind this stream.
  socket_t socket() const override { return INVALID_SOCKET; }

  // Lets ServeBytes stop before trying to parse a request from no bytes at all.
  bool drained() const { return in_.empty(); }
  std::string& out() { return out_; }

 private:
  std::string_view in_;
  std::string ip_;
  int port_;
  std::string out_;
};

}  // namespace

// Linear scan that returns the first match; a missing header and one sent with an empty value both
// give "".
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return "";
}

// Example: headers "Via: a" and "via: b" with sep ", " give "a, b"; no such header gives "".
std::string Request::JoinedHeader(std::string_view name, std::string_view sep) const {
  std::string out;
  bool first = true;
  for (const auto& [k, v] : headers) {
    if (!SameName(k, name)) continue;
    if (!first) out += sep;
    out += v;
    first = false;
  }
  return out;
}

// Unlike header names, query names match exactly, with letter case respected.
std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return "";
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
}

// Same reply as the httplib overload, but it fills this program's Response; Serve applies
// content_type when it copies the result back.
void WriteJSON(Response& res, int status, const Json& value) {
  res.status = status;
  res.AddHeader("Cache-Control", "no-store");
  res.content_type = "application/json";
  res.body = EncodeJSON(value);
}

void WriteError(Response& res, int status, std::string_view message) {
  WriteJSON(res, status, Json{{"error", std::string(message)}});
}

// The line feed is appended here, e.g. "404 page not found" is sent as "404 page not found\n".
void WriteText(Response& res, int status, std::string_view text) {
  res.status = status;
  res.AddHeader("X-Content-Type-Options", "nosniff");
  res.content_type = "text/plain; charset=utf-8";
  res.body = std::string(text) + "\n";
}

// The lambdas given to `svr` hold a raw pointer to this Impl; `svr` is a member, so it cannot
// outlive them. `routes` and `fallback` are read by workers without a lock, which is why they must
// be set before Start. `done` is fired by the worker when the accept loop returns, and `stopped`
// makes Stop's body run once.
struct Server::Impl {
  HttpServer svr;
  std::atomic<int> fd{-1};  // the listening socket, seen while binding
  std::string ip;
  int port = 0;
  std::unordered_map<std::string, Handler> routes;
  Handler fallback;
  bool started = false;
  std::once_flag stopped;
  Event done;
  TaskGroup group;

  // Copies the library request into a Request, dispatches on the exact path, then copies the
  // Response back.
  void Serve(const httplib::Request& hreq, httplib::Response& hres) const {
    Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    for (const auto& [k, v] : hreq.params) req.query.emplace_back(k, v);
    for (const auto& [k, v] : hreq.headers) {
      // The library adds these for its own bookkeeping; they were not sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      req.headers.emplace_back(k, v);
    }
    req.body = hreq.body;
    req.remote_host = hreq.remote_addr;
    req.remote_port = hreq.remote_port;

    Response res;
    // The library has already removed the query, so "/status?x=1" finds the route "/status", while
    // "/status/" does not.
    if (auto it = routes.find(req.path); it != routes.end()) {
      it->second(req, res);
    } else if (fallback) {
      fallback(req, res);
    } else {
      WriteText(res, 404, "404 page not found");
    }
    // Response headers are added in their stored order, and duplicates are kept.
    hres.status = res.status;
    for (const auto& [k, v] : res.headers) hres.headers.emplace(k, v);
    // A reply with neither a body nor a type leaves the library's body untouched, e.g. an empty
    // 204. A body set without a type is sent as plain text.
    if (!res.body.empty() || !res.content_type.empty()) {
      hres.set_content(res.body, res.content_type.empty() ? "text/plain; charset=utf-8"
                                                          : res.content_type.c_str());
    }
  }
};

// Private: Listen is the only way to make a Server.
Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stop joins the worker first. The socket is closed here only when the accept loop never ran.
Server::~Server() {
  Stop();
  // Bound but never served: the library would keep the socket.
  if (!impl_->started) {
    int fd = impl_->fd.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
}

// Returns a bound but idle server; nothing is accepted until Start.
Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr, ServerOptions options) {
  auto split = SplitHostPort(addr);
  if (!split) return Fail(Wrapf(split.error(), "listen tcp {}: {}", addr, split.error()));
  const std::string host = split->first;
  int port = 0;
  // Checking the bound before each multiply keeps the value at most 655359, so the int never
  // overflows. For "70000", port reaches 7000, then becomes 70000 and is rejected by the check
  // that follows the loop.
  for (char ch : split->second) {
    if (ch < '0' || ch > '9' || port > 65535)
      return Fail(Errorf("listen tcp {}: invalid port", addr));
    port = port * 10 + (ch - '0');
  }
  // An empty port text, as in "host:", is refused.
  if (split->second.empty() || port > 65535)
    return Fail(Errorf("listen tcp {}: invalid port", addr));
  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  // Runs on each socket the library makes while binding, and records its descriptor for
  // getsockname and the destructor.
  impl->svr.set_socket_options([raw](int sock) {
    httplib::default_socket_options(sock);
    // An address of all interfaces takes IPv4 peers too.
    int no = 0;
    ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    raw->fd = sock;
  });
  // Splits the timeout into whole seconds and leftover microseconds, e.g. 2.5 s gives 2500000 µs,
  // which becomes (2, 500000).
  auto secs = std::chrono::duration_cast<std::chrono::microseconds>(options.read_timeout);
  impl->svr.set_read_timeout(secs.count() / 1'000'000, secs.count() % 1'000'000);
  impl->svr.set_payload_max_length(options.max_body);
  // Bodies of errors the library answers by itself (bad request line, too large a body).
  impl->svr.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // A response that already has a body is left as it is; any other gets e.g. "413 Request
        // Entity Too Large\n".
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(StatusText(res.status) + "\n", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }));
  auto serve = [raw](const httplib::Request& req, httplib::Response& res) { raw->Serve(req, res); };
  // A request that states neither a length nor chunks has no body. The library would read one
  // until the peer closes, without the size bound: such a request is answered before that.
  impl->svr.set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) {
    // Only these methods are expected to carry a body; a GET without a length passes through to
    // normal routing.
    bool reads_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                      req.method == "DELETE";
    if (!reads_body || req.has_header("Content-Length") ||
        SameName(req.get_header_value("Transfer-Encoding"), "chunked")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    // Routed at once with an empty body, e.g. a POST with neither header reaches its handler with
    // body "".
    raw->Serve(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // The regex matches every path, so the real routing happens in Serve's map lookup.
  const std::string any = ".*";
  impl->svr.Get(any, serve);
  impl->svr.Post(any, serve);
  impl->svr.Put(any, serve);
  impl->svr.Patch(any, serve);
  impl->svr.Delete(any, serve);
  impl->svr.Options(any, serve);

  // An empty host binds "::", which takes IPv4 peers as well once IPV6_V6ONLY is cleared.
  std::string bind_host = host.empty() ? "::" : host;
  errno = 0;
  // bind_to_any_port returns the chosen port, so a result above 0 means success.
  bool ok = port == 0 ? impl->svr.bind_to_any_port(bind_host) > 0
                      : impl->svr.bind_to_port(bind_host, port);
  // The IPv4 retry is tried only for an empty host; an explicit host keeps its error.
  if (!ok && host.empty()) {
    // A host without IPv6.
    errno = 0;
    ok = port == 0 ? impl->svr.bind_to_any_port("0.0.0.0") > 0
                   : impl->svr.bind_to_port("0.0.0.0", port);
  }
  if (!ok) {
    // errno was cleared before binding so no stale value is reported; EADDRNOTAVAIL is used when
    // the library failed without setting it.
    int err = errno != 0 ? errno : EADDRNOTAVAIL;
    return Fail(Errorf("listen tcp {}: {}", addr, LowerReason(err)));
  }
  // Reads the real address from the recorded socket, which gives the chosen port when 0 was asked
  // for.
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(impl->fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Fail(Errorf("listen tcp {}: {}", addr, LowerReason(errno)));
  }
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    impl->port = ntohs(a->sin6_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    impl->port = ntohs(a->sin_port);
  }
  impl->ip = buf;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// A second Handle with the same path replaces the first.
void Server::Handle(std::string path, Handler handler) {
  impl_->routes[std::move(path)] = std::move(handler);
}

void Server::Fallback(Handler handler) { impl_->fallback = std::move(handler); }

// Sets `started` before spawning, so Stop and the destructor know a worker exists.
void Server::Start() {
  impl_->started = true;
  impl_->group.Spawn([impl = impl_.get()] {
    impl->svr.listen_after_bind();
    impl->done.Fire();
  });
}

// Only asks the library loop to end; Stop is still what joins the worker.
void Server::Close() { impl_->svr.stop(); }

void Server::Stop() {
  // Concurrent callers wait until the first run has finished; later calls return at once.
  std::call_once(impl_->stopped, [impl = impl_.get()] {
    if (!impl->started) return;
    // The library ignores a stop that comes before its loop has begun: repeat until it ends.
    for (int i = 0; i < 1000; ++i) {
      impl->svr.stop();
      if (impl->done.WaitFor(std::chrono::milliseconds(10))) break;
    }
    // Joins the worker, which has returned from the accept loop and fired `done`.
    impl->group.Wait();
  });
}

// A ':' in the IP marks IPv6 and adds brackets, e.g. "::" with 8081 gives "[::]:8081".
std::string Server::Addr() const {
  if (impl_->ip.find(':') != std::string::npos) {
    return "[" + impl_->ip + "]:" + std::to_string(impl_->port);
  }
  return impl_->ip + ":" + std::to_string(impl_->port);
}

std::string Server::IP() const { return impl_->ip; }

std::string Server::ServeBytes(std::string_view input, std::string_view remote_host,
                               int remote_port) {
  MemoryStream strm(input, std::string(remote_host), remote_port);
  // As the library's keep-alive loop: requests one after the other until the connection is
  // closed or its count of requests is used up.
  for (std::size_t left = impl_->svr.keep_alive_max_count(); left > 0 && !strm.drained(); --left) {
    bool closed = false;
    // Ends at the first request that fails or that closes the connection; the answers written so
    // far are kept.
    if (!impl_->svr.process_request(strm, left == 1, closed, nullptr) || closed) break;
  }
  return std::move(strm.out());
}

}  // namespace velkaro::httpx
