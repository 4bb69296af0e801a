/*
 * Implements whole-file reads and writes on POSIX descriptors, each held by an Fd guard that
 * closes it on every return path. PathError builds errors in the "op path: reason" form, and
 * ENOENT wraps ErrNotExist so callers can test for a missing file. WriteFileAtomic writes and
 * syncs a sibling .tmp file, then renames it over the target. It removes the temporary file on any
 * failure.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace velkaro::platform {

const Error ErrNotExist = Error::New("file does not exist");

namespace {

// "op path: reason" with the reason in lower case, wrapping ErrNotExist for ENOENT.
Error PathError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string text = std::string(op) + " " + path + ": " + reason;
  if (err == ENOENT) return Error::Wrap(ErrNotExist, std::move(text));
  return Error(std::move(text));
}

// Owns one descriptor and closes it on destruction unless release has handed it back; a negative
// value means none.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Used before an explicit close, so the close result can be checked and the destructor does not
  // close a second time.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may take only part of the buffer, so the loop advances by what was written until
    // nothing is left, retrying on EINTR.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  std::string out;
  // Reads in 64 KiB chunks until read returns 0 at end of file, so no size needs to be known in
  // advance.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(PathError("open", path, errno));
  if (auto r = WriteAll(fd.get(), data, path); !r) return r;
  // The descriptor is taken from the guard so that the result of close can be reported as an
  // error.
  if (::close(fd.release()) != 0) return Fail(PathError("close", path, errno));
  return {};
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(PathError("open", tmp, errno));
  auto written = WriteAll(fd.get(), data, tmp);
  // Each step runs only while no earlier step failed, so the first error is the one returned.
  if (written && ::fsync(fd.get()) != 0) written = Fail(PathError("sync", tmp, errno));
  // The descriptor is always closed, but a close error replaces only a success.
  if (::close(fd.release()) != 0 && written) written = Fail(PathError("close", tmp, errno));
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) {
    written = Fail(Error("rename " + tmp + " " + path + ": " + std::strerror(errno)));
  }
  // After any failure the target is left as it was and the temporary file is removed.
  if (!written) ::unlink(tmp.c_str());
  return written;
}

Result<void> MkdirAll(const std::string& path, unsigned mode) {
  std::error_code ec;
  std::filesystem::path p(path);
  std::filesystem::path current;
  for (const auto& part : p) {
    current /= part;
    // Each prefix is created in turn: for a/b/c that is a, then a/b, then a/b/c. The root itself
    // is skipped, and an existing prefix (EEXIST) is passed over.
    if (current == current.root_path()) continue;
    if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(PathError("mkdir", current.string(), errno));
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  // EEXIST is also reported for an existing non-directory, so the full path is finally checked to
  // be a directory.
  if (!S_ISDIR(st.st_mode)) return Fail(PathError("mkdir", path, ENOTDIR));
  return {};
}

}  // namespace velkaro::platform
