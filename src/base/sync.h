// Tasks and the primitives they meet on: TaskGroup, Event, Channel.
//
// A task is a thread owned by a TaskGroup, and the group's owner joins it (cancel, close, then
// Wait) before it dies. There are no detached threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"

namespace velkaro {

// Starts tasks and joins them. Spawn and Wait may be called from any thread, including from a
// task of the group (Wait must not be called from a task of the same group). The destructor
// waits for every task.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts `fn` on a task of the group; false (and `fn` never runs) when the system has no
  // thread to give.
  bool Spawn(std::function<void()> fn);
  // Joins every task, also those spawned while waiting.
  void Wait();
  // Tasks started and not yet finished.
  std::size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  void ReapLocked(std::list<Task>& out);

  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

// A signal that fires once and stays fired; any number of waiters. Any thread.
class Event {
 public:
  void Fire();
  bool Fired() const;
  void Wait() const;
  // True when fired within `d`.
  bool WaitFor(Duration d) const;
  // True when fired; false when the context ended first.
  bool Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

using Signal = std::shared_ptr<Event>;

// A bounded queue between tasks. Capacity 0 is a hand-over: Send returns only once a receiver
// has taken the value. Close makes Send fail and lets receivers drain what is queued. Any thread.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value` when there is room (never for capacity 0); false when full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || capacity_ == 0 || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Blocks until the value is queued (or taken, for capacity 0). On false (closed or cancelled)
  // `value` is left to the caller untouched.
  bool Send(const Context& ctx, T& value) {
    OnCancel wake(ctx, [this] { Wake(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ctx.Done() || HasRoomLocked(); });
    if (closed_ || ctx.Done()) return false;
    queue_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Blocks for the next value; nullopt when the channel is closed and empty or the context ended.
  std::optional<T> Recv(const Context& ctx) {
    OnCancel wake(ctx, [this] { Wake(); });
    std::unique_lock lock(mu_);
    ++receivers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !queue_.empty() || closed_ || ctx.Done(); });
    --receivers_;
    return PopLocked();
  }

  std::optional<T> RecvFor(Duration d) {
    std::unique_lock lock(mu_);
    ++receivers_;
    cv_.notify_all();
    cv_.wait_for(lock, d, [&] { return !queue_.empty() || closed_; });
    --receivers_;
    return PopLocked();
  }

  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  bool HasRoomLocked() const {
    if (capacity_ == 0) return receivers_ > queue_.size();
    return queue_.size() < capacity_;
  }
  std::optional<T> PopLocked() {
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  std::size_t receivers_ = 0;
  bool closed_ = false;
};

}  // namespace velkaro
