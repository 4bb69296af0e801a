// Cancellation and deadlines for tasks.
//
// A Context is a cheap, copyable handle on a cancellation state. Cancelling a context cancels
// every context derived from it; a deadline cancels it when the time comes. Blocking code does
// not poll: it registers an OnCancel hook that closes the connection or listener it waits on.
// All methods are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace velkaro {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

namespace detail {
struct ContextState;
}

class Context {
 public:
  // A context that is never cancelled.
  // The same as Background().
  Context() = default;
  static Context Background();

  // True once cancelled or past its deadline.
  bool Done() const;
  // Why the context ended: ErrCanceled or ErrDeadlineExceeded (ErrCanceled while not done).
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  std::stop_token Token() const;

  // Blocks until the context is done.
  void Wait() const;
  // Blocks until the context is done or `d` passed; true when done.
  bool WaitFor(Duration d) const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context& parent,
                                                           Clock::time_point deadline);
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels the context it came with. Copyable; calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  explicit CancelFunc(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Runs `fn` once when the context is cancelled (at once, on this thread, if it already is).
// The destructor unregisters the hook, waiting for a run in progress on another thread, so the
// objects `fn` touches may die right after the hook. Declare it after those objects.
class OnCancel {
 public:
  OnCancel(const Context& ctx, std::function<void()> fn);
  OnCancel(const OnCancel&) = delete;
  OnCancel& operator=(const OnCancel&) = delete;

 private:
  std::stop_callback<std::function<void()>> callback_;
};

// Waits for `d`; true when the time passed, false when the context was cancelled first.
bool Sleep(const Context& ctx, Duration d);

}  // namespace velkaro
