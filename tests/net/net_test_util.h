// Helpers of the net tests: connected loopback pairs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "net/tcp.h"

namespace velkaro::net::testutil {

struct TcpPair {
  std::shared_ptr<TcpConn> client;
  std::shared_ptr<TcpConn> server;
};

// A connection over 127.0.0.1 (or `host`), both ends.
inline TcpPair ConnectedPair(const std::string& host = "127.0.0.1") {
  auto ln = Listen(JoinHostPort(host, "0"));
  if (!ln) {
    ADD_FAILURE() << ln.error().Message();
    return {};
  }
  auto client = Dial(Context::Background(), (*ln)->Addr());
  if (!client) {
    ADD_FAILURE() << client.error().Message();
    return {};
  }
  auto server = (*ln)->Accept();
  if (!server) {
    ADD_FAILURE() << server.error().Message();
    return {};
  }
  return {*client, *server};
}

}  // namespace velkaro::net::testutil
