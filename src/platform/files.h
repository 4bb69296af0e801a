// Whole-file reads and writes with the permissions the caller asks for.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velkaro::platform {

// Wrapped by the error of an operation on a file that does not exist.
extern const Error ErrNotExist;

// The whole file. Errors read like "open /x/config.json: no such file or directory".
Result<std::string> ReadFile(const std::string& path);

// Creates or truncates `path` with `mode` (applied when the file is created) and writes `data`.
Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode);

// Writes `path` + ".tmp" with `mode`, flushes it to disk and renames it over `path`, so readers
// see the old or the new file, never a part.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// Creates `path` and its missing parents with `mode`.
Result<void> MkdirAll(const std::string& path, unsigned mode);

}  // namespace velkaro::platform
