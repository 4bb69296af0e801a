/*
 * Turns SIGINT and SIGTERM into a call of a cancel function on a watcher thread. BlockInterrupts
 * masks both signals for the calling thread and the threads it later creates, so they stay pending
 * for the signalfd to read. The watcher polls that signalfd together with an eventfd, which the
 * destructor writes to stop it. RaiseOpenFileLimit lifts the soft open-file limit to the hard one.
 */
#include "platform/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>

namespace velkaro::platform {
namespace {

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockInterrupts() {
  sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

InterruptWatcher::InterruptWatcher(CancelFunc cancel) {
  sigset_t set = InterruptSet();
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this, cancel] {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      int n = poll(fds, 2, -1);
      // A failed poll is simply retried.
      if (n < 0) continue;  // EINTR
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        (void)!read(signal_fd_, &info, sizeof info);
        cancel();
      }
    }
  });
}

InterruptWatcher::~InterruptWatcher() {
  std::uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  thread_.join();
  close(signal_fd_);
  close(stop_fd_);
}

}  // namespace velkaro::platform

#include <sys/resource.h>

namespace velkaro::platform {

void RaiseOpenFileLimit() {
  rlimit limit{};
  // Nothing changes when the limits cannot be read or the soft limit already reaches the hard one.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace velkaro::platform
