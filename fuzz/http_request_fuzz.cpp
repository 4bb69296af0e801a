// Bytes of one connection to the status site's HTTP server: request lines, headers,
// Content-Length, chunked bodies and pipelined requests, read as a worker reads a connection.
// Routes check what reaches a handler; every answer must begin with a status line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "httpx/server.h"

namespace {

using namespace velkaro;

constexpr std::size_t kMaxBody = 1024;

void Check(const httpx::Request& q, httpx::Response& r) {
  if (q.body.size() > kMaxBody) {
    std::fprintf(stderr, "body of %zu bytes reached a handler\n", q.body.size());
    std::abort();
  }
  if (q.path.find('?') != std::string::npos) std::abort();
  r.status = 200;
  r.content_type = "text/plain";
  r.body = q.method + " " + q.path + " " + std::to_string(q.query.size()) + " " +
           std::to_string(q.headers.size()) + " " + std::to_string(q.body.size());
}

httpx::Server& TheServer() {
  static std::unique_ptr<httpx::Server> server = [] {
    httpx::ServerOptions o;
    o.max_body = kMaxBody;
    auto s = httpx::Server::Listen("127.0.0.1:0", o);
    if (!s) std::abort();
    (*s)->Handle("/api/report", Check);
    (*s)->Fallback(Check);
    return std::move(*s);
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string out = TheServer().ServeBytes(bytes, "203.0.113.7", 40000);
  if (!out.empty() && !out.starts_with("HTTP/1.1 ")) {
    std::fprintf(stderr, "answer without a status line: %.80s\n", out.c_str());
    std::abort();
  }
  return 0;
}
