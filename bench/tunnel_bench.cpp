// Figures of one multiplexed stream through a direct tunnel on loopback (TLS inside TLS, the
// multiplexer on both sides), beside the same figures for a plain loopback TCP connection
// measured in the same run. The ratios matter, not the absolute numbers.
//
//   tunnel_bench [megabytes=64] [round_trips=2000]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/sync.h"
#include "config/config.h"
#include "net/tcp.h"
#include "tunnel/loop.h"
#include "tunnel/mux.h"

using namespace velkaro;
using namespace std::chrono_literals;

namespace {

// This is both the sender's write size and the read buffer size in Echo and Sink.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMessage = 32;

// Serves every connection on its own task until the listener closes.
class Server {
 public:
  using Serve = std::function<void(net::Conn&)>;
  // It listens on a free loopback port; the accept task spawns one task per connection, which runs
  // serve_ and then closes that connection.
  explicit Server(Serve serve) : serve_(std::move(serve)) {
    listener_ = *net::Listen("127.0.0.1:0");
    tasks_.Spawn([this] {
      // The loop ends when Accept fails, which happens once the destructor closes the listener.
      while (auto conn = listener_->Accept()) {
        auto c = *conn;
        tasks_.Spawn([this, c] {
          serve_(*c);
          c->Close();
        });
      }
    });
  }
  // The listener is closed first so the accept loop stops; Wait then joins it and the
  // per-connection tasks.
  ~Server() {
    listener_->Close();
    tasks_.Wait();
  }
  std::uint16_t Port() const { return listener_->Port(); }

 private:
  Serve serve_;
  net::ListenerPtr listener_;
  TaskGroup tasks_;
};

// Whatever arrives is written back at once; the loop ends when a read or a write fails.
void Echo(net::Conn& c) {
  std::vector<char> buf(kChunk);
  while (auto n = c.Read(buf)) {
    if (!c.Write(std::string_view(buf.data(), *n))) return;
  }
}

// Reads an 8-byte count, then that many bytes, then answers one byte.
void Sink(net::Conn& c) {
  // The count is big-endian; for example, the bytes 00 00 00 00 04 00 00 00 give 0x04000000, which
  // is 64 MiB.
  char head[8];
  if (!net::ReadFull(c, head)) return;
  std::uint64_t left = 0;
  for (char b : head) left = left << 8 | static_cast<unsigned char>(b);
  std::vector<char> buf(kChunk);
  while (left > 0) {
    // Each read is capped at the bytes still owed, so nothing past the count is consumed before
    // the one-byte answer.
    auto n = c.Read(std::span(buf.data(), std::min<std::uint64_t>(left, buf.size())));
    if (!n) return;
    left -= *n;
  }
  (void)c.Write("k");
}

struct Figures {
  double mbps = 0;
  double rtt_us = 0;
};

// Throughput goes through the sink port and round trips through the echo port; each part dials its
// own connection and closes it.
Figures Measure(std::uint16_t sink_port, std::uint16_t echo_port, std::size_t megabytes,
                int round_trips) {
  Figures f;
  {
    auto c = *net::Dial(Context::Background(), fmt::format("127.0.0.1:{}", sink_port));
    std::uint64_t total = static_cast<std::uint64_t>(megabytes) << 20;
    std::string head(8, '\0');
    // The head is big-endian to match Sink; for example, 64 MiB (0x04000000) puts 0x04 in head[4].
    for (int i = 0; i < 8; ++i) head[7 - i] = static_cast<char>(total >> (8 * i) & 0xff);
    std::string chunk(kChunk, 'x');
    auto start = Clock::now();
    (void)c->Write(head);
    // total is always a whole number of MiB, and so a multiple of kChunk, so the sink receives
    // exactly the announced count.
    for (std::uint64_t sent = 0; sent < total; sent += kChunk) (void)c->Write(chunk);
    char ack;
    (void)net::ReadFull(*c, std::span(&ack, 1));
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    f.mbps = static_cast<double>(megabytes) / secs;
    c->Close();
  }
  {
    auto c = *net::Dial(Context::Background(), fmt::format("127.0.0.1:{}", echo_port));
    std::string msg(kMessage, 'r');
    std::vector<char> back(kMessage);
    (void)c->Write(msg);  // warm-up
    (void)net::ReadFull(*c, back);
    // The timed loop starts after the warm-up exchange, so that exchange is not in the mean.
    auto start = Clock::now();
    for (int i = 0; i < round_trips; ++i) {
      (void)c->Write(msg);
      (void)net::ReadFull(*c, back);
    }
    f.rtt_us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / round_trips;
    c->Close();
  }
  return f;
}

// The car end: every opened stream goes to the local server on the stream's port.
class CarHandler : public tunnel::Handler {
 public:
  // Only stream opens are acted on; Ethernet, info, vehicle and UDP frames are ignored.
  void OnEth(tunnel::Mux&, std::string) override {}
  void OnInfo(tunnel::Mux&, std::string) override {}
  void OnVehicle(tunnel::Mux&, std::string, std::string) override {}
  void OnUDP(tunnel::Mux&, std::uint32_t, std::uint16_t, std::string) override {}
  // The stream is registered at once; the dial to the local port runs on a task, so OnOpen returns
  // without waiting. The shared pointer from shared_from_this keeps the mux alive while the task
  // runs.
  void OnOpen(tunnel::Mux& mux, std::uint32_t id, std::uint16_t port) override {
    auto stream = mux.AddStream(id, port);
    if (!stream) return;
    auto self = mux.shared_from_this();
    tasks_.Spawn([self, stream, port] {
      auto conn = net::Dial(Context::Background(), fmt::format("127.0.0.1:{}", port));
      if (!conn) {
        // A failed dial closes the stream it was opened for.
        self->CloseStream(stream->Id(), true);
        return;
      }
      self->Attach(stream, *conn);
    });
  }
  // This is public so that main can wait for these tasks after the tunnel has stopped.
  TaskGroup tasks_;
};

class DiagHandler : public tunnel::Handler {
 public:
  void OnEth(tunnel::Mux&, std::string) override {}
  void OnInfo(tunnel::Mux&, std::string) override {}
  void OnVehicle(tunnel::Mux&, std::string, std::string) override {}
  void OnUDP(tunnel::Mux&, std::uint32_t, std::uint16_t, std::string) override {}
  // Streams opened from the car side are refused by closing them.
  void OnOpen(tunnel::Mux& mux, std::uint32_t id, std::uint16_t) override {
    mux.CloseStream(id, true);
  }
};

// The diag end's local port: each accepted connection becomes a stream to `target`.
class LocalPort {
 public:
  // mux_ is called on every accept, so each connection uses the diag mux current at that moment;
  // when there is none, or AddStream fails, the connection is closed and accepting goes on.
  LocalPort(std::function<tunnel::MuxPtr()> mux, std::uint16_t target) : mux_(std::move(mux)) {
    listener_ = *net::Listen("127.0.0.1:0");
    tasks_.Spawn([this, target] {
      while (auto conn = listener_->Accept()) {
        auto m = mux_();
        // Ids count up from 1 within this LocalPort.
        std::uint32_t id = ++next_id_;
        auto stream = m ? m->AddStream(id, target) : nullptr;
        if (!stream) {
          (*conn)->Close();
          continue;
        }
        // The target port goes in the open frame as two big-endian bytes; for example, 40000
        // (0x9C40) is sent as 0x9C, 0x40.
        char port[2] = {static_cast<char>(target >> 8), static_cast<char>(target & 0xff)};
        (void)m->Send(tunnel::FrameOpen, id, std::string_view(port, 2));
        // Attach runs on its own task so the accept loop can take the next connection.
        tasks_.Spawn([m, stream, c = *conn] { m->Attach(stream, c); });
      }
    });
  }
  ~LocalPort() {
    listener_->Close();
    tasks_.Wait();
  }
  std::uint16_t Port() const { return listener_->Port(); }

 private:
  std::function<tunnel::MuxPtr()> mux_;
  net::ListenerPtr listener_;
  std::atomic<std::uint32_t> next_id_{0};
  TaskGroup tasks_;
};

// Both sides share the session, token and key; only the mode and the listen or server address
// differ.
config::Config Side(const std::string& mode, const std::string& listen, const std::string& server) {
  config::Config c;
  c.Mode = mode;
  c.Listen = listen;
  c.Server = server;
  c.Session = "bench";
  c.Token = "bench-token-0123456789";
  c.Key = "bench-key-0123456789";
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument makes strtoul or atoi return 0.
  std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  int round_trips = argc > 2 ? std::atoi(argv[2]) : 2000;
  SetLogSink([](std::string_view) {});

  // Both servers live until main returns, so they serve both the plain and the tunneled
  // measurements.
  Server sink(Sink);
  Server echo(Echo);
  Figures plain = Measure(sink.Port(), echo.Port(), megabytes, round_trips);

  // Listening on port 0 and closing again gives a free port number for the car side to listen on.
  auto probe = *net::Listen("127.0.0.1:0");
  std::string tunnel_addr = fmt::format("127.0.0.1:{}", probe->Port());
  probe->Close();

  auto [ctx, cancel] = WithCancel(Context::Background());
  CarHandler car_handler;
  DiagHandler diag_handler;
  std::mutex mu;
  tunnel::MuxPtr diag_mux;
  TaskGroup sides;
  // The car side listens on tunnel_addr, and each link it gets runs a mux with car_handler until
  // the link ends or c is cancelled.
  sides.Spawn([&, ctx = ctx] {
    (void)tunnel::Loop(ctx, Side("car", tunnel_addr, ""), tunnel::kRoleCar,
                       [&](const Context& c, tunnel::LinkPtr link) {
                         auto mux = tunnel::NewMux(link, car_handler);
                         (void)mux->Run(c);
                       });
  });
  // The diag side dials tunnel_addr and publishes its mux under mu; it clears it when Run returns,
  // so LocalPort never gets a mux whose run has ended.
  sides.Spawn([&, ctx = ctx] {
    (void)tunnel::Loop(ctx, Side("diag", "", tunnel_addr), tunnel::kRoleDiag,
                       [&](const Context& c, tunnel::LinkPtr link) {
                         auto mux = tunnel::NewMux(link, diag_handler);
                         {
                           std::lock_guard lock(mu);
                           diag_mux = mux;
                         }
                         (void)mux->Run(c);
                         std::lock_guard lock(mu);
                         diag_mux.reset();
                       });
  });
  auto current = [&]() -> tunnel::MuxPtr {
    std::lock_guard lock(mu);
    return diag_mux;
  };
  // It polls for at most 1000 × 10 ms, that is 10 s, until the diag mux appears.
  for (int i = 0; i < 1000 && !current(); ++i) std::this_thread::sleep_for(10ms);
  if (!current()) {
    fmt::print(stderr, "the tunnel did not come up\n");
    cancel();
    return 1;
  }
  Figures tunneled;
  {
    // The LocalPorts are in an inner scope, so their accept loops and attach tasks are finished
    // before cancel() stops the tunnel.
    LocalPort to_sink(current, sink.Port());
    LocalPort to_echo(current, echo.Port());
    tunneled = Measure(to_sink.Port(), to_echo.Port(), megabytes, round_trips);
  }
  cancel();
  sides.Wait();
  // The car handler's dial tasks hold the mux, so they are waited for after the sides have
  // stopped.
  car_handler.tasks_.Wait();

  fmt::print("one stream, {} MiB; {} round trips of {} bytes\n", megabytes, round_trips, kMessage);
  fmt::print("{:<22} {:>12} {:>14}\n", "", "MiB/s", "round trip µs");
  fmt::print("{:<22} {:>12.1f} {:>14.1f}\n", "plain loopback TCP", plain.mbps, plain.rtt_us);
  fmt::print("{:<22} {:>12.1f} {:>14.1f}\n", "direct tunnel", tunneled.mbps, tunneled.rtt_us);
  // Ratios below 1 in the MiB/s column mean the tunnel is slower; for example, 500 / 2000 is 0.25.
  fmt::print("{:<22} {:>12.2f} {:>14.2f}\n", "tunnel / plain", tunneled.mbps / plain.mbps,
             tunneled.rtt_us / plain.rtt_us);
  return 0;
}
