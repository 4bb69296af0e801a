// Helpers for the tunnel tests: a log capture, a handler that records its calls, a Mux served
// over an in-memory pipe whose far end the test drives frame by frame, and temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/random.h"
#include "base/sync.h"
#include "status/status.h"
#include "support/log_capture.h"
#include "support/pipe_conn.h"
#include "tunnel/link.h"
#include "tunnel/mux.h"

namespace velkaro::tunnel::harness {

using namespace std::chrono_literals;

using test::Eventually;
using test::kPatience;
using test::LogCapture;

// Records every handler call as one text line.
class RecordingHandler : public Handler {
 public:
  void OnEth(Mux&, std::string frame) override { Add("eth " + frame); }
  void OnInfo(Mux&, std::string text) override { Add("info " + text); }
  void OnOpen(Mux&, std::uint32_t id, std::uint16_t port) override {
    Add("open " + std::to_string(id) + " " + std::to_string(port));
  }
  void OnUDP(Mux&, std::uint32_t id, std::uint16_t port, std::string datagram) override {
    Add("udp " + std::to_string(id) + " " + std::to_string(port) + " " + datagram);
  }
  void OnVehicle(Mux&, std::string vehicle, std::string info) override {
    Add("vehicle [" + vehicle + "] [" + info + "]");
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WaitFor(const std::string& call) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
    });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// A Mux run on a task of its own over one end of a pipe; the test holds the other end as a raw
// Link (`far`). Each instance has its own board and byte counters.
class MuxRig {
 public:
  explicit MuxRig(MuxOptions options = {}, Handler* handler = nullptr,
                  test::PipeOptions pipe = {}) {
    auto [near_end, far_end] = test::PipePair(pipe);
    near_conn = near_end;
    far_conn = far_end;
    options.board = &board;
    // One ping at start unless the test asks for more, so that tests see few frames.
    if (options.ping_interval == kPingInterval) options.ping_interval = 1h;
    LinkOptions lo{.read_timeout = kPatience, .write_timeout = kPatience, .counters = &counters};
    near = NewLink(near_conn, lo);
    far = NewLink(far_conn, lo);
    mux = NewMux(near, handler != nullptr ? *handler : recorder, std::move(options));
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    tasks_.Spawn([this, ctx = ctx] {
      Error err = mux->Run(ctx);
      std::lock_guard lock(mu_);
      result_ = err;
    });
  }
  ~MuxRig() { Stop(); }

  // Cancels Run and waits for it; the error it returned.
  Error Stop() {
    cancel_();
    tasks_.Wait();
    std::lock_guard lock(mu_);
    return *result_;
  }
  // Waits for Run to end by itself.
  std::optional<Error> WaitEnded() {
    if (!Eventually([&] {
          std::lock_guard lock(mu_);
          return result_.has_value();
        })) {
      return std::nullopt;
    }
    std::lock_guard lock(mu_);
    return result_;
  }

  // The next frame the Mux sent that is not one of its own pings or its file announcement.
  Result<Frame> Next() {
    for (;;) {
      auto f = far->Recv();
      if (!f) return f;
      if (f->type == FramePing) continue;
      if (f->type == FrameFile && f->payload == std::string(1, '\0')) continue;
      return f;
    }
  }

  // Sends an info frame and waits until the handler saw it: every frame sent before has been
  // dispatched by then.
  void Sync() {
    static std::atomic<int> n{0};
    std::string marker = "sync-" + std::to_string(++n);
    ASSERT_TRUE(far->Send(FrameInfo, 0, marker));
    ASSERT_TRUE(recorder.WaitFor("info " + marker));
  }

  status::ByteCounters counters;
  status::Board board{&counters};
  RecordingHandler recorder;
  test::PipePtr near_conn, far_conn;
  LinkPtr near, far;
  MuxPtr mux;

 private:
  CancelFunc cancel_;
  std::mutex mu_;
  std::optional<Error> result_;
  TaskGroup tasks_;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("velkaro-tunnel-test-" + std::to_string(RandomUint64()) + "-" + std::to_string(++n));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Names of the entries, sorted.
  std::vector<std::string> List() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace velkaro::tunnel::harness
