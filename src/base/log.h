// The process logger: one line per call, prefixed with the local date and time
// ("2024/03/05 14:07:09 text"). Every line goes to the installed sink in one write; without a
// sink lines go to standard error. Any thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace velkaro {

// Receives whole lines including their line feed. Installed once at start, before any task runs
// (the entry installs the log ring). nullptr restores standard error.
using LogSink = std::function<void(std::string_view)>;
void SetLogSink(LogSink sink);

// Logs `text` as one line (a line feed is added when missing).
void LogLine(std::string_view text);

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace velkaro
