// What identifies a file's content on disk without reading it: which file the name points at,
// when it was last written and how long it is.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velkaro::platform {

struct FileInfo {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;  // modification time, ns since 1970 UTC
  std::int64_t size = 0;

  // The same file, not merely one with the same name: a file renamed over the name is another.
  bool SameFile(const FileInfo& other) const {
    return device == other.device && inode == other.inode;
  }
};

// Follows symbolic links. Errors read like "stat /x/velkaro: no such file or directory" and
// wrap ErrNotExist when the file is missing. Any thread.
Result<FileInfo> Stat(const std::string& path);

}  // namespace velkaro::platform
