// Network namespaces and child processes for the end-to-end tests.
//
// Every namespace a test makes is named after the test process's PID, so parallel runs never
// meet, and leftovers of a run that died are removed by the next one. Every child is started by
// fork+exec from the thread that owns it, dies with the test process (parent-death signal), and
// is stopped by its own PID. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace velkaro::e2e {

// Why namespaces cannot be made here (not root, no `ip`), or empty when they can.
std::string NetnsUnavailable();

// Runs a command (argv[0] looked up in PATH) and waits at most `timeout`; its output is
// returned, together with the exit status as an error when it failed.
Result<std::string> RunCommand(const std::vector<std::string>& argv,
                               Duration timeout = std::chrono::seconds(20));

// `ip` with the given arguments; fails with the command line and its output.
Result<void> Ip(const std::vector<std::string>& args);

// A named network namespace; deleted by the destructor.
class Netns {
 public:
  static Result<std::unique_ptr<Netns>> Create(std::string name);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& Name() const { return name_; }
  // `ip -n <name> <args>`.
  Result<void> Ip(const std::vector<std::string>& args) const;

  // Runs `fn` on a thread that has entered this namespace, so sockets it makes belong here.
  // They may be used from any thread afterwards.
  template <typename F>
  auto Run(F fn) const -> decltype(fn()) {
    std::optional<decltype(fn())> out;
    TaskGroup task;
    task.Spawn([&] {
      if (Enter()) out.emplace(fn());
    });
    task.Wait();
    if (!out) return Fail("setns " + name_ + " failed");
    return std::move(*out);
  }

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  bool Enter() const;
  std::string name_;
};

// Deletes what test processes that are gone left behind: namespaces named `<prefix><pid>-...`
// and folders named `<log_dir_prefix><pid>`.
void RemoveStale(std::string_view prefix, const std::string& log_dir_prefix);

// A child process whose standard error (and standard output unless piped) goes to a file.
class Child {
 public:
  // With `pipe_stdio`, standard input and output are pipes for WriteLine / ReadLine.
  static Result<std::unique_ptr<Child>> Start(const std::vector<std::string>& argv,
                                              const std::string& log_path, bool pipe_stdio);
  // Start with `args` run inside `ns`.
  static Result<std::unique_ptr<Child>> StartIn(const Netns& ns,
                                                const std::vector<std::string>& args,
                                                const std::string& log_path, bool pipe_stdio);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // SIGTERM, up to `grace` for the exit, then SIGKILL. Idempotent; the exit status as text.
  std::string Stop(Duration grace = std::chrono::seconds(5));
  bool Running();

  Result<void> WriteLine(std::string_view line);
  // The next line of standard output without its line feed, within `timeout`.
  Result<std::string> ReadLine(Duration timeout);
  // Sends a command to a child that answers "ok" or "error: ...".
  Result<void> Command(std::string_view line, Duration timeout = std::chrono::seconds(10));

  std::string Log() const;
  bool LogHas(std::string_view text) const;
  int LogCount(std::string_view text) const;
  // Waits until the log holds `text` `times` times; false after `timeout`.
  bool WaitLog(std::string_view text, Duration timeout = std::chrono::seconds(20),
               int times = 1) const;

 private:
  Child(pid_t pid, std::string log_path, int in_fd, int out_fd)
      : pid_(pid), log_path_(std::move(log_path)), in_fd_(in_fd), out_fd_(out_fd) {}

  pid_t pid_;
  std::string log_path_;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  std::optional<std::string> status_;
};

}  // namespace velkaro::e2e
