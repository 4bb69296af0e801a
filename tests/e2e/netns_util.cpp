/*
 * Provides helpers for end-to-end tests that run programs inside Linux network namespaces: a
 * prerequisite check, short `ip` commands with captured output, named namespaces that delete
 * themselves, cleanup of leftovers from dead test processes, and long-lived child processes. Every
 * process starts through Spawn, which forks, binds the child's life to the spawning thread and
 * redirects its standard streams, and WaitPid polls with WNOHANG so each wait stays bounded. A
 * Child sends its standard error, and its standard output unless piped, to a log file that the Log
 * methods reread from disk. With piped stdio it speaks a line protocol in which Command expects
 * the reply "ok", and Stop caches the exit text so later Stop or Running calls never wait on a
 * reaped pid.
 */
#include "netns_util.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace velkaro::e2e {
namespace {

using namespace std::chrono_literals;

// Directory where `ip netns add` places namespace handles; Enter opens a handle here and
// RemoveStale scans it.
constexpr const char* kNetnsDir = "/run/netns";

std::string Join(const std::vector<std::string>& argv) {
  std::string out;
  // A space goes only between words, so {"ip", "link"} gives "ip link".
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

std::string StatusText(int status) {
  // A child that called exit(2) gives "exit 2", one killed by SIGKILL gives "signal 9".
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Waits for `pid` up to `timeout`; the status, or nullopt when it is still running.
std::optional<int> WaitPid(pid_t pid, Duration timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    // Any waitpid error other than an interrupt yields -1, which callers treat as a nonzero
    // status; a result of 0 means still running.
    if (got < 0 && errno != EINTR) return -1;
    // The deadline is checked after one WNOHANG attempt, so a zero timeout still polls once.
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// The argv and environment arrays of a child, built before fork (the child may only make
// system calls).
struct ExecArgs {
  // The pointers point into this object's own strings, so the object must stay alive until execve.
  explicit ExecArgs(const std::vector<std::string>& argv) : strings(argv) {
    for (auto& s : strings) ptrs.push_back(s.data());
    // execve needs the argument array to end with a null pointer.
    ptrs.push_back(nullptr);
  }
  std::vector<std::string> strings;
  std::vector<char*> ptrs;
};

// The path of `name` in PATH, or `name` itself when it holds a slash or is not found.
std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  // This fallback is used only when PATH is unset.
  std::stringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  for (const char* dir2 : {"/usr/sbin", "/sbin"}) {
    std::string candidate = std::string(dir2) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // A bare name makes execve fail in the child, which exits 127; NetnsUnavailable detects a
  // missing tool by the absent slash.
  return name;
}

// Forks and execs `argv` with standard input from `in_fd` (or /dev/null), standard output to
// `out_fd` and standard error to `err_fd`. The child gets SIGTERM when this thread ends.
Result<pid_t> Spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd) {
  ExecArgs args(argv);
  const std::string path = LookPath(argv[0]);
  // Taken before fork so the child can tell whether its parent is already gone.
  const pid_t parent = ::getpid();
  // Opened before fork because the child only makes system calls; the copy dup2 places at
  // descriptor 0 survives exec.
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) {
    if (devnull >= 0) ::close(devnull);
    return Fail(Errorf("fork: {}", std::strerror(errno)));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl ran, the death signal would never come, so the child quits
    // instead.
    if (::getppid() != parent) ::_exit(127);
    // Signals blocked by the test's threads would stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in_fd >= 0 ? in_fd : devnull, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(path.c_str(), args.ptrs.data(), environ);
    ::_exit(127);
  }
  if (devnull >= 0) ::close(devnull);
  return pid;
}

// True while `pid` runs; a process that died and was not reaped yet counts as gone.
bool Alive(pid_t pid) {
  // Signal 0 only tests existence; EPERM still means the process exists and falls through to
  // /proc.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto paren = line.rfind(')');
  // The state letter sits two characters after the last ')', which skips command names containing
  // parentheses. For "12 (sh) Z ..." it is 'Z', giving false; an unreadable field counts as alive.
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

}  // namespace

std::string NetnsUnavailable() {
  // An empty string means the tests can run.
  if (::geteuid() != 0) return "the end-to-end tests need root to create network namespaces";
  if (LookPath("ip").find('/') == std::string::npos) return "iproute2 (ip) is not installed";
  return "";
}

Result<std::string> RunCommand(const std::vector<std::string>& argv, Duration timeout) {
  char name[] = "/tmp/velkaro-e2e-cmd-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return Fail(Errorf("mkstemp: {}", std::strerror(errno)));
  ::unlink(name);
  // Standard output and standard error share fd, so the captured text interleaves both.
  auto pid = Spawn(argv, -1, fd, fd);
  if (!pid) {
    ::close(fd);
    return Fail(pid.error());
  }
  auto status = WaitPid(*pid, timeout);
  if (!status) {
    ::kill(*pid, SIGKILL);
    // Reaps the killed process; its partial output is still read below.
    WaitPid(*pid, 5s);
  }
  std::string output;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) output.append(buf, n);
  ::close(fd);
  if (!status) return Fail(Errorf("{}: no end within the time limit", Join(argv)));
  // A -1 from a failed waitpid also lands here and reads "status -1".
  if (*status != 0) {
    return Fail(Errorf("{}: {}: {}", Join(argv), StatusText(*status), output));
  }
  return output;
}

Result<void> Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = RunCommand(argv);
  if (!out) return Fail(out.error());
  return {};
}

Result<std::unique_ptr<Netns>> Netns::Create(std::string name) {
  if (auto ok = e2e::Ip({"netns", "add", name}); !ok) return Fail(ok.error());
  std::unique_ptr<Netns> ns(new Netns(std::move(name)));
  // On failure `ns` is destroyed here, and its destructor deletes the namespace just added.
  if (auto ok = ns->Ip({"link", "set", "lo", "up"}); !ok) return Fail(ok.error());
  return ns;
}

// Errors are ignored because a destructor cannot report them.
Netns::~Netns() { (void)e2e::Ip({"netns", "delete", name_}); }

Result<void> Netns::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"-n", name_};
  all.insert(all.end(), args.begin(), args.end());
  return e2e::Ip(all);
}

// setns switches only the calling thread's network namespace.
bool Netns::Enter() const {
  const std::string path = std::string(kNetnsDir) + "/" + name_;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

void RemoveStale(std::string_view prefix, const std::string& log_dir_prefix) {
  std::error_code ec;
  // A prefix "/tmp/logs-" scans /tmp for entries named "logs-" followed by only digits, a pid.
  const std::filesystem::path log_parent = std::filesystem::path(log_dir_prefix).parent_path();
  const std::string log_name = std::filesystem::path(log_dir_prefix).filename().string();
  // With the error_code overload a missing directory ends the loop at once instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(log_parent, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(log_name)) continue;
    const std::string pid_text = name.substr(log_name.size());
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    if (pid != ::getpid() && !Alive(pid)) std::filesystem::remove_all(entry.path(), ec);
  }
  for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string rest = name.substr(prefix.size());
    // With prefix "vk-", name "vk-4242-a" gives pid text "4242"; without a dash the whole rest is
    // used.
    const std::string pid_text = rest.substr(0, rest.find('-'));
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    if (pid == ::getpid() || Alive(pid)) continue;
    (void)Ip({"netns", "delete", name});
  }
}

Result<std::unique_ptr<Child>> Child::StartIn(const Netns& ns, const std::vector<std::string>& args,
                                              const std::string& log_path, bool pipe_stdio) {
  std::vector<std::string> argv{"ip", "netns", "exec", ns.Name()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Start(argv, log_path, pipe_stdio);
}

Result<std::unique_ptr<Child>> Child::Start(const std::vector<std::string>& argv,
                                            const std::string& log_path, bool pipe_stdio) {
  // Truncated on every start, so the log shows only this run.
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) return Fail(Errorf("{}: {}", log_path, std::strerror(errno)));
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  // If the second pipe fails, the loop below closes whichever ends were opened.
  if (pipe_stdio && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) {
    ::close(log_fd);
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return Fail(Errorf("pipe: {}", std::strerror(errno)));
  }
  // Without pipes in[0] is -1, so Spawn gives the child /dev/null as input.
  auto pid = Spawn(argv, in[0], pipe_stdio ? out[1] : log_fd, log_fd);
  ::close(log_fd);
  if (pipe_stdio) {
    ::close(in[0]);
    ::close(out[1]);
  }
  if (!pid) {
    if (pipe_stdio) {
      ::close(in[1]);
      ::close(out[0]);
    }
    return Fail(pid.error());
  }
  // Without pipes both stored descriptors stay -1.
  return std::unique_ptr<Child>(new Child(*pid, log_path, in[1], out[0]));
}

Child::~Child() {
  Stop();
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::string Child::Stop(Duration grace) {
  // After a reap the pid is gone, so the cached text is returned instead of waiting again.
  if (status_) return *status_;
  ::kill(pid_, SIGTERM);
  auto status = WaitPid(pid_, grace);
  if (!status) {
    ::kill(pid_, SIGKILL);
    status = WaitPid(pid_, 5s);
    status_ = "killed after no end within " + std::to_string(grace.count() / 1000000) + " ms";
    return *status_;
  }
  status_ = StatusText(*status);
  return *status_;
}

bool Child::Running() {
  if (status_) return false;
  // A zero timeout checks once without blocking.
  auto status = WaitPid(pid_, Duration::zero());
  if (!status) return true;
  status_ = StatusText(*status);
  return false;
}

Result<void> Child::WriteLine(std::string_view line) {
  std::string data(line);
  data += '\n';
  if (::write(in_fd_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    return Fail(Errorf("write to child: {}", std::strerror(errno)));
  }
  return {};
}

Result<std::string> Child::ReadLine(Duration timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    // Lines already buffered are returned first, without polling.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    // Recomputed on each pass, so repeated wakeups never extend the total wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return Fail(Error::Wrap(ErrTimeout, "no line from the child in time"));
    pollfd pfd{out_fd_, POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    // A poll timeout or interruption loops back to the deadline check.
    if (n <= 0) continue;
    char buf[512];
    ssize_t got = ::read(out_fd_, buf, sizeof buf);
    // A read of 0 means the child closed its output; errors end the same way.
    if (got <= 0) return Fail(ErrEOF);
    pending_.append(buf, static_cast<std::size_t>(got));
  }
}

Result<void> Child::Command(std::string_view line, Duration timeout) {
  if (auto ok = WriteLine(line); !ok) return ok;
  auto answer = ReadLine(timeout);
  if (!answer) return Fail(answer.error());
  // Any reply other than exactly "ok" becomes an error that carries the reply.
  if (*answer != "ok") return Fail(Errorf("{}: {}", line, *answer));
  return {};
}

std::string Child::Log() const {
  std::ifstream in(log_path_);
  std::stringstream out;
  // Rereads the whole file on each call, so it includes output written since the last call.
  out << in.rdbuf();
  return out.str();
}

int Child::LogCount(std::string_view text) const {
  const std::string log = Log();
  int n = 0;
  // Searching resumes one character after each match, so overlaps count: "aa" occurs twice in
  // "aaa".
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

bool Child::LogHas(std::string_view text) const { return LogCount(text) > 0; }

bool Child::WaitLog(std::string_view text, Duration timeout, int times) const {
  const auto until = Clock::now() + timeout;
  // Rereads the log every 20 ms until the text has appeared at least `times` times.
  while (LogCount(text) < times) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace velkaro::e2e
