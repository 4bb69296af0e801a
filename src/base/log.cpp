/*
 * Prefixes each text with the local timestamp and a space, ends it with a line feed and passes the
 * line to the installed sink, else to standard error. LogLine copies the sink's shared pointer
 * under the mutex and calls it unlocked, so a sink replaced meanwhile lives until that call ends.
 */
#include "base/log.h"

#include <unistd.h>

#include <memory>
#include <mutex>

#include "base/time.h"

namespace velkaro {
namespace {

std::mutex g_sink_mu;
std::shared_ptr<const LogSink> g_sink;

void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    // An error or a zero-byte write drops the rest of the line.
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

void LogLine(std::string_view text) {
  std::string line = LocalTimestamp(NowMillis());
  line += ' ';
  line += text;
  if (line.back() != '\n') line += '\n';
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(g_sink_mu);
    sink = g_sink;
  }
  if (sink) {
    (*sink)(line);
  } else {
    WriteStderr(line);
  }
}

}  // namespace velkaro
