// Host name resolution with a time limit, and the process-wide cache of answers.
//
// The system resolver blocks and cannot be interrupted, so lookups run on worker tasks owned by
// a Resolver; a caller waits at most its timeout (or until its context ends) and a lookup that
// outlives its callers finishes on its worker and is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "net/addr.h"

namespace velkaro::net {

inline constexpr Duration kDefaultResolveTimeout = std::chrono::seconds(5);

// Resolves with the system resolver, blocking: the addresses in the order the system prefers,
// without duplicates. An IP literal is returned as it is. Errors: "lookup HOST: no such host"
// when the name does not exist, otherwise "lookup HOST: " and the resolver's reason.
Result<std::vector<IP>> SystemLookup(const std::string& host);

// Thread rules: every method from any thread. The destructor waits for lookups still running on
// its workers.
class Resolver {
 public:
  using LookupFunc = std::function<Result<std::vector<IP>>(const std::string& host)>;

  struct Options {
    // Lookups of different names that may run at the same time.
    std::size_t max_workers = 4;
    // The blocking lookup; empty: SystemLookup. Tests put a fake here.
    LookupFunc lookup{};
  };

  Resolver();
  explicit Resolver(Options options);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The process-wide resolver. It is never destroyed, so a lookup stuck in the system resolver
  // cannot hold up the end of the process.
  static Resolver& Default();

  // The addresses of `host` (an IP literal is returned at once). Waits at most `timeout`
  // ("lookup HOST: i/o timeout", wraps ErrTimeout) and not past the end of `ctx` ("lookup HOST:
  // operation was canceled", wraps ErrCanceled). Concurrent lookups of one name share one
  // system lookup. Does not touch the cache.
  Result<std::vector<IP>> Lookup(const Context& ctx, std::string_view host,
                                 Duration timeout = kDefaultResolveTimeout);

  // The cache of answers (host name -> addresses) kept for when the resolver fails later.
  void Remember(std::string_view host, std::vector<IP> addrs);  // replaces the old entry
  std::optional<std::vector<IP>> Cached(std::string_view host) const;
  void Forget(std::string_view host);

  // Lookup; on success with at least one address the answer replaces the cached one; on
  // failure or an empty answer the cached addresses are returned when there are any, otherwise
  // the lookup's error.
  Result<std::vector<IP>> LookupCached(const Context& ctx, std::string_view host,
                                       Duration timeout = kDefaultResolveTimeout);

 private:
  struct Job;
  void Work();

  Options options_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> running_;  // by host, queued or running
  std::size_t workers_ = 0;
  std::map<std::string, std::vector<IP>, std::less<>> cache_;
  TaskGroup tasks_;  // last member: joined before the rest goes
};

}  // namespace velkaro::net
