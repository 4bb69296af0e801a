// Console interrupts (Ctrl+C, and a service manager's stop) as context cancellation.
#pragma once

#include <thread>

#include "base/context.h"

namespace velkaro::platform {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards, so
// they are delivered only to an InterruptWatcher. Call at the start of main, before any thread.
void BlockInterrupts();

// While alive, cancels `cancel` when SIGINT or SIGTERM arrives. Owns one task, joined by the
// destructor. Construct on the main thread after BlockInterrupts.
class InterruptWatcher {
 public:
  explicit InterruptWatcher(CancelFunc cancel);
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;
  ~InterruptWatcher();

 private:
  int signal_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace velkaro::platform

namespace velkaro::platform {

// Raises the soft limit of open descriptors to the hard limit: every connection holds a few, and
// a relay holds thousands of connections.
void RaiseOpenFileLimit();

}  // namespace velkaro::platform
