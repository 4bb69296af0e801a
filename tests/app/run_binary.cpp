/*
 * Spawns a program with its standard input, output and error on pipes, writes fixed input to it,
 * and collects both output streams until they close or a deadline passes. The child's environment
 * is this process's environment with the option overrides applied, where an empty value removes a
 * variable. While reading, the accumulated error text is searched for a marker that sends the
 * child one SIGINT. On timeout the child is killed. Waiting on the child then gives the exit code,
 * which is -1 after a timeout or an abnormal end.
 */
#include "run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

// The process environment, copied below as the base for the child's variables.
extern char** environ;

namespace velkaro::testing {

Outcome RunBinary(const std::string& binary, const std::vector<std::string>& args,
                  const RunOptions& options) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps these pipe ends out of the child, except the three that are duplicated onto 0,
  // 1 and 2. If pipe creation fails, a default Outcome is returned: exit code -1 and empty texts.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These actions run in the child before the program starts. The read end of `in` becomes stdin,
  // and the write ends of `out` and `err` become stdout and stderr.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> env_store;
  // The key is the text before the first '='. Any variable named in options.env is dropped here so
  // that the override decides. An override with an empty value therefore removes the variable.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (options.env.count(key) == 0) env_store.push_back(kv);
  }
  for (const auto& [k, v] : options.env) {
    // Empty values were only meant to remove a variable, so nothing is added for them. For
    // example, {"HOME", ""} leaves the child with no HOME at all.
    if (!v.empty()) env_store.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  // These pointers point into env_store and argv_store, so both stores must stay unchanged and
  // alive until posix_spawn has run.
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  // argv[0] is the binary path as given, followed by the caller's arguments.
  std::vector<std::string> argv_store = {binary};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // The path is used as given, with no PATH search. posix_spawn returns an error number instead of
  // setting errno, which is why rc goes to strerror below.
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends of the pipes. If it kept a write end open, reads on
  // out/err would never see end of file and the loop would run to the deadline.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Outcome result;
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    result.err = std::strerror(rc);
    return result;
  }
  // Ignoring SIGPIPE means a child that exits or closes stdin before reading makes write fail
  // instead of killing the test process.
  signal(SIGPIPE, SIG_IGN);
  (void)!write(in[1], options.stdin_text.data(), options.stdin_text.size());
  // Closing the write end gives the child end of file on stdin after the supplied text.
  close(in[1]);

  // A single deadline bounds the whole collection, not each poll.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // The loop runs until both streams have reported end of file or a read error.
  int open_fds = 2;
  bool timed_out = false;
  bool interrupted = false;
  while (open_fds > 0) {
    // The marker is searched in the whole error text gathered so far, so a marker split across two
    // reads is still found. SIGINT is sent at most once, on the first pass after the marker has
    // arrived.
    if (!interrupted && !options.interrupt_when.empty() &&
        result.err.find(options.interrupt_when) != std::string::npos) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    // The remaining time becomes the poll timeout, so no single poll waits past the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // A failed poll, for example one interrupted by a signal, just goes round again. The deadline
    // check above still ends the loop.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Finished streams have fd -1, which poll also ignores. Streams with no event are skipped.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // A read of 0 (end of file, including after a hangup) or a negative read closes that stream
      // for good.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        // sinks[i] pairs with fds[i]: index 0 is stdout into result.out, index 1 is stderr into
        // result.err.
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // Only streams left open by a timeout are still open here.
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // Without a timeout, the child is not signalled and waitpid blocks until it exits by itself.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, including the SIGINT sent above, is not WIFEXITED and is reported
  // as -1, like a timeout.
  result.exit_code = (!timed_out && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace velkaro::testing
