/*
 * TaskGroup keeps its threads in a std::list, whose iterators stay valid while other entries come
 * and go, so each thread marks its own entry finished under the group mutex. Spawn first reaps
 * finished entries and joins them after unlocking; Wait takes the whole list and joins it, round
 * after round. Event keeps a fired flag under a mutex and wakes waiters through its condition
 * variable.
 */
#include "base/sync.h"

#include <system_error>

namespace velkaro {

TaskGroup::~TaskGroup() { Wait(); }

// Splice moves the node itself, so the finished thread's iterator stays valid while the entry is
// joined.
void TaskGroup::ReapLocked(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->finished) out.splice(out.end(), tasks_, it);
    it = next;
  }
}

bool TaskGroup::Spawn(std::function<void()> fn) {
  std::list<Task> finished;
  bool started = true;
  {
    std::lock_guard lock(mu_);
    ReapLocked(finished);
    auto& task = tasks_.emplace_back();
    auto it = std::prev(tasks_.end());
    try {
      task.thread = std::thread([this, it, fn = std::move(fn)] {
        fn();
        std::lock_guard done_lock(mu_);
        it->finished = true;
      });
    } catch (const std::system_error&) {
      // Out of threads: the entry must not stay, or Wait would join a thread that never was.
      tasks_.erase(it);
      started = false;
    }
  }
  // Joining finished threads outside the lock: they may still be leaving their last lock.
  for (auto& task : finished) task.thread.join();
  return started;
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      // Swapping the list out frees the lock during the joins; tasks spawned meanwhile land in the
      // emptied list and the next round joins them.
      all.swap(tasks_);
    }
    for (auto& task : all) task.thread.join();
  }
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& task : tasks_) n += task.finished ? 0 : 1;
  return n;
}

void Event::Fire() {
  std::lock_guard lock(mu_);
  fired_ = true;
  cv_.notify_all();
}

bool Event::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fired_; });
}

bool Event::WaitFor(Duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return fired_; });
}

bool Event::Wait(const Context& ctx) const {
  // Notifying under the mutex keeps a cancel from slipping in between the predicate check and the
  // sleep, where the wake would be lost.
  OnCancel wake(ctx, [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_ || ctx.Done(); });
  return fired_;
}

}  // namespace velkaro
