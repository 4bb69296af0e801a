/*
 * Holds the process's error handler as a shared pointer under a mutex; Error copies it under the
 * lock and calls it outside, so SetHandler never waits on a running handler.
 */
#include "report/report.h"

#include <memory>
#include <mutex>

namespace velkaro::report {
namespace {

std::mutex g_mu;
std::shared_ptr<const Handler> g_handler;

}  // namespace

void SetHandler(Handler handler) {
  std::lock_guard lock(g_mu);
  g_handler = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
}

void Error(std::string_view kind, std::string_view message) {
  std::shared_ptr<const Handler> handler;
  {
    std::lock_guard lock(g_mu);
    handler = g_handler;
  }
  if (handler) (*handler)(kind, message);
}

}  // namespace velkaro::report
