// Helpers for the tests of the car and diag sides: a side served over an in-memory pipe whose
// far end the test drives frame by frame, fake vehicles and clients on loopback addresses, and
// free ports.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/addr.h"
#include "base/context.h"
#include "base/sync.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "support/pipe_conn.h"
#include "tunnel/harness.h"
#include "tunnel/link.h"
#include "tunnel/mux.h"

namespace velkaro::vehicle::rig {

using namespace std::chrono_literals;
using tunnel::harness::Eventually;
using tunnel::harness::kPatience;
using tunnel::harness::LogCapture;

inline std::string PortBytes(std::uint16_t port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

// A TCP port and a UDP port on `host` that were free a moment ago.
inline std::uint16_t FreeTcpPort(const std::string& host) {
  auto l = net::Listen(host + ":0");
  EXPECT_TRUE(l) << l.error().Message();
  if (!l) return 0;
  std::uint16_t port = (*l)->Port();
  (*l)->Close();
  return port;
}

inline std::uint16_t FreeUdpPort(const std::string& host) {
  auto s = net::UdpSocket::Listen(host + ":0");
  EXPECT_TRUE(s) << s.error().Message();
  if (!s) return 0;
  std::uint16_t port = (*s)->LocalAddr().port;
  (*s)->Close();
  return port;
}

// One side served over a pipe: `serve` runs on a task of its own with the near end, the test
// holds the far end. The link ends when the test calls Break or Stop.
class LinkRig {
 public:
  using ServeFunc = std::function<void(const Context&, tunnel::LinkPtr)>;

  explicit LinkRig(const ServeFunc& serve) {
    auto [near_end, far_end] = test::PipePair();
    far_conn_ = far_end;
    tunnel::LinkOptions lo{
        .read_timeout = kPatience, .write_timeout = kPatience, .counters = &counters_};
    auto near = tunnel::NewLink(near_end, lo);
    far = tunnel::NewLink(far_end, lo);
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    tasks_.Spawn([this, serve, near, ctx = ctx_] {
      serve(ctx, near);
      ended_.Fire();
    });
  }
  ~LinkRig() { Stop(); }
  LinkRig(const LinkRig&) = delete;
  LinkRig& operator=(const LinkRig&) = delete;

  // Cancels the serving context and waits for the side to let go of the link.
  void Stop() {
    cancel_();
    tasks_.Wait();
  }
  // Breaks the connection from the far end, as a lost tunnel would, and waits until the side
  // noticed.
  void Break() {
    far_conn_->Close();
    EXPECT_TRUE(ended_.WaitFor(kPatience));
    tasks_.Wait();
  }

  // The next frame that is not a ping or the file-transfer announcement.
  Result<tunnel::Frame> Next() {
    for (;;) {
      auto f = far->Recv();
      if (!f) return f;
      if (f->type == tunnel::FramePing || f->type == tunnel::FramePong) continue;
      if (f->type == tunnel::FrameFile) continue;
      return f;
    }
  }

  // Frame as "type id payload" text, for readable expectations.
  static std::string Text(const tunnel::Frame& f) {
    return std::to_string(f.type) + " " + std::to_string(f.id) + " " + f.payload;
  }
  std::string NextText() {
    auto f = Next();
    if (!f) return "error: " + f.error().Message();
    return Text(*f);
  }

  tunnel::LinkPtr far;

 private:
  status::ByteCounters counters_;
  test::PipePtr far_conn_;
  Context ctx_;
  CancelFunc cancel_;
  Event ended_;
  TaskGroup tasks_;
};

// A UDP socket standing for a vehicle or a local client.
class UdpPeer {
 public:
  explicit UdpPeer(const std::string& hostport) {
    auto s = net::UdpSocket::Listen(hostport);
    EXPECT_TRUE(s) << hostport << ": " << s.error().Message();
    if (s) sock = *s;
  }
  ~UdpPeer() {
    if (sock) sock->Close();
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t Port() const { return sock->LocalAddr().port; }
  std::string Addr() const { return sock->LocalAddr().String(); }

  void SendTo(std::string_view data, const net::SocketAddr& to) {
    ASSERT_TRUE(sock->WriteTo(data, to));
  }
  void SendTo(std::string_view data, const std::string& hostport) {
    SendTo(data, *net::SocketAddr::Parse(hostport));
  }

  struct Got {
    std::string data;
    net::SocketAddr from;
  };
  // The next datagram within `wait`, or nullopt.
  std::optional<Got> Receive(Duration wait = kPatience) {
    sock->SetReadDeadline(Clock::now() + wait);
    char buf[65536];
    auto got = sock->ReadFrom(buf);
    if (!got) return std::nullopt;
    return Got{std::string(buf, got->size), got->from};
  }
  // The next datagram with exactly `data` within `wait`, skipping others.
  std::optional<Got> ReceiveExactly(std::string_view data, Duration wait = kPatience) {
    auto until = Clock::now() + wait;
    while (Clock::now() < until) {
      auto got = Receive(until - Clock::now());
      if (!got) return std::nullopt;
      if (got->data == data) return got;
    }
    return std::nullopt;
  }

  net::UdpSocketPtr sock;
};

}  // namespace velkaro::vehicle::rig
