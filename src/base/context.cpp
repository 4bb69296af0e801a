#include "base/context.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace velkaro {
namespace detail {

struct ContextState {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::atomic<bool> by_deadline{false};

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  // Wakes the waiters of this state; registered on its own source.
  std::optional<std::stop_callback<std::function<void()>>> notify;
  // Propagates the parent's cancellation. The parent is kept alive with it: a context the caller
  // dropped must still pass on its own parent's cancellation and its deadline to its children.
  std::shared_ptr<ContextState> parent;
  std::optional<std::stop_callback<std::function<void()>>> from_parent;

  ContextState() {
    notify.emplace(source.get_token(), [this] {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
  }
  ContextState(const ContextState&) = delete;
  ContextState& operator=(const ContextState&) = delete;
  ~ContextState() {
    // Unregister before the members the callbacks use go away.
    from_parent.reset();
    notify.reset();
  }

  void Cancel(bool deadline_passed) {
    if (deadline_passed && !source.stop_requested()) by_deadline = true;
    source.request_stop();
  }
};

namespace {

// One thread for the process that fires deadlines. It holds only weak references, so a
// context that dies before its deadline costs nothing but its queue entry.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Clock::time_point when, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    queue_.emplace(when, std::move(state));
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token stop) { RunLoop(stop); });
    }
    cv_.notify_all();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      if (thread_.joinable()) thread_.request_stop();
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void RunLoop(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (first->first > Clock::now()) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<ContextState> weak = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) state->Cancel(true);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> queue_;
  std::jthread thread_;
};

std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent) {
  auto child = std::make_shared<ContextState>();
  if (parent) {
    child->deadline = parent->deadline;
    child->parent = parent;
    ContextState* raw = child.get();
    ContextState* up = parent.get();
    child->from_parent.emplace(parent->source.get_token(),
                               [raw, up] { raw->Cancel(up->by_deadline.load()); });
  }
  return child;
}

}  // namespace
}  // namespace detail

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const { return state_ && state_->source.stop_requested(); }

Error Context::Err() const {
  if (state_ && state_->by_deadline) return ErrDeadlineExceeded;
  return ErrCanceled;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::stop_token Context::Token() const {
  if (!state_) return {};
  return state_->source.get_token();
}

void Context::Wait() const {
  if (!state_) {
    // Never cancelled: waiting is a programming error that would hang forever.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->done; });
}

bool Context::WaitFor(Duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [this] { return state_->done; });
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(false);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = detail::NewChild(parent.state_);
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto state = detail::NewChild(parent.state_);
  if (!state->deadline || deadline < *state->deadline) {
    state->deadline = deadline;
    // A deadline already behind us ends the context before the caller can use it.
    if (deadline <= Clock::now()) {
      state->Cancel(true);
    } else {
      detail::DeadlineTimer::Get().Add(deadline, state);
    }
  }
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

OnCancel::OnCancel(const Context& ctx, std::function<void()> fn)
    : callback_(ctx.Token(), std::move(fn)) {}

bool Sleep(const Context& ctx, Duration d) {
  if (ctx.Done()) return false;
  return !ctx.WaitFor(d);
}

}  // namespace velkaro
