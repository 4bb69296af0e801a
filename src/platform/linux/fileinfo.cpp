/*
 * Fills FileInfo from stat, following symbolic links, and turns a failure into a "stat path:
 * reason" error that wraps ErrNotExist when the file is missing.
 */
#include "platform/fileinfo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace velkaro::platform {

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    std::string reason = std::strerror(err);
    // strerror texts start with a capital letter, and lowering it gives the "no such file or
    // directory" form.
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
      reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    }
    std::string text = "stat " + path + ": " + reason;
    if (err == ENOENT) return Fail(Error::Wrap(ErrNotExist, std::move(text)));
    return Fail(std::move(text));
  }
  FileInfo info;
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  // Seconds and nanoseconds merge into one count: 2 s and 5 ns give 2000000005.
  info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  info.size = static_cast<std::int64_t>(st.st_size);
  return info;
}

}  // namespace velkaro::platform
