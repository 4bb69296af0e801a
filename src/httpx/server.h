// A plain-HTTP server with exact-path routes, for the relay's status site.
//
// Handlers see the facts of a request (method, path, query, headers, body, peer) and fill a
// Response; they never see the HTTP library. Requests are served in parallel on the server's own
// workers, which Stop() joins: no thread of the server outlives it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace velkaro::httpx {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // without the query
  // Decoded query parameters in their order.
  std::vector<std::pair<std::string, std::string>> query;
  // In the order received; names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_host;  // the peer's IP, without brackets
  int remote_port = 0;

  // The first header of that name (any letter case), or "".
  std::string Header(std::string_view name) const;
  // Every value of headers of that name joined by `sep`.
  std::string JoinedHeader(std::string_view name, std::string_view sep) const;
  // The first query parameter of that name, or "".
  std::string Param(std::string_view name) const;
};

struct Response {
  int status = 200;
  // Sent in this order; Content-Type goes through content_type.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
  std::string body;

  void AddHeader(std::string_view name, std::string_view value);
};

// Status, "Content-Type: application/json", "Cache-Control: no-store" and the value's JSON text
// (<, > and & escaped) with a line feed.
void WriteJSON(Response& res, int status, const Json& value);
// WriteJSON of {"error": message}.
void WriteError(Response& res, int status, std::string_view message);
// A plain-text answer the way HTTP servers answer errors: the text and a line feed, as
// "text/plain; charset=utf-8" with "X-Content-Type-Options: nosniff".
void WriteText(Response& res, int status, std::string_view text);

using Handler = std::function<void(const Request&, Response&)>;

inline constexpr Duration kDefaultReadTimeout = std::chrono::seconds(10);
inline constexpr std::size_t kDefaultMaxBody = 64 * 1024;

struct ServerOptions {
  // Longest wait for the next bytes of a request.
  Duration read_timeout = kDefaultReadTimeout;
  // A request announcing a longer body is refused with 413 without keeping it; routes bound
  // their own bodies below this.
  std::size_t max_body = kDefaultMaxBody;
};

// Thread rules: Handle and Fallback before Start; Start once; Stop from any thread (also more
// than once); the destructor stops.
class Server {
 public:
  // Listens on "host:port" (an empty host: every address; port 0: any free port).
  static Result<std::unique_ptr<Server>> Listen(std::string_view addr, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The route of exactly `path`, for every method.
  void Handle(std::string path, Handler handler);
  // The route of every other path; without one they answer 404 "404 page not found".
  void Fallback(Handler handler);

  // Serves on a worker of its own until Stop.
  void Start();
  // Closes the listener without waiting; Stop still joins. Any thread, also a cancel hook.
  void Close();
  // Closes the listener and joins every worker; requests being served finish first.
  void Stop();

  // The bound address: "127.0.0.1:8081", "[::]:8081".
  std::string Addr() const;
  // The bound IP (without brackets).
  std::string IP() const;

  // Serves the requests whose bytes are `input` as one connection from `remote_host` would be
  // served, and gives the bytes of the answers: the reading and routing of a worker without a
  // socket, for driving the request parser in-process. Needs no Start.
  std::string ServeBytes(std::string_view input, std::string_view remote_host = "127.0.0.1",
                         int remote_port = 40000);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkaro::httpx
