/*
 * Resolves host names to IP addresses. SystemLookup wraps getaddrinfo and returns a list without
 * duplicates. Resolver runs that blocking call on its own worker tasks so that callers can give up
 * early. Lookup finds or creates a Job for the host in running_ and queues it, starting a worker
 * while fewer than max_workers run. It then waits on the job's condition variable under mu_ until
 * the job is done, the deadline passes or the context ends. Work drains the queue and runs each
 * lookup with the lock released. The cache is a separate map, read only by LookupCached as a
 * fallback.
 */
#include "net/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "net/detail/socket.h"

namespace velkaro::net {

Result<std::vector<IP>> SystemLookup(const std::string& host) {
  if (auto ip = ParseIP(host)) return std::vector<IP>{*ip};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    switch (rc) {
      case EAI_NONAME:
      case EAI_NODATA:
      case EAI_ADDRFAMILY:
        return Fail(Errorf("lookup {}: no such host", host));
      case EAI_SYSTEM:
        return Fail(Errorf("lookup {}: {}", host, detail::ErrnoText(errno)));
      default: {
        std::string reason = gai_strerror(rc);
        // Lowers an ASCII capital (adding 32 maps 'A'..'Z' to 'a'..'z') so the system text reads
        // on after "lookup HOST: ".
        if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 32;
        return Fail(Errorf("lookup {}: {}", host, reason));
      }
    }
  }
  std::vector<IP> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    sockaddr_storage sa{};
    // The copy is capped at sizeof(sa), so an oversized ai_addrlen cannot overrun the local
    // storage.
    std::memcpy(&sa, ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof(sa)));
    IP ip = detail::FromSockaddr(sa).ip;
    // A linear search keeps the first position of each address, so the system's order survives
    // deduplication.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(res);
  // Reached when every entry had another family, which reads the same as a missing name.
  if (out.empty()) return Fail(Errorf("lookup {}: no such host", host));
  return out;
}

struct Resolver::Job {
  std::string host;
  std::size_t waiters = 0;  // callers still waiting; none left: the lookup is skipped
  bool done = false;
  Result<std::vector<IP>> result;
  std::condition_variable cv;  // waits on Resolver::mu_
};

Resolver::Resolver() : Resolver(Options{}) {}

Resolver::Resolver(Options options) : options_(std::move(options)) {
  // A zero max_workers is raised to 1, so a queued job always gets a worker.
  if (!options_.lookup) options_.lookup = SystemLookup;
  options_.max_workers = std::max<std::size_t>(options_.max_workers, 1);
}

Resolver::~Resolver() { tasks_.Wait(); }

Resolver& Resolver::Default() {
  static Resolver* resolver = new Resolver();
  return *resolver;
}

// Exits only after seeing an empty queue and decrementing workers_ under the same lock. A job
// queued later therefore sees a free slot and spawns a worker of its own.
void Resolver::Work() {
  std::unique_lock lock(mu_);
  while (!queue_.empty()) {
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    // No waiters means every caller has already timed out or been cancelled, so the lookup is
    // skipped and result keeps its default.
    if (job->waiters > 0) {
      // The lock is free during the blocking call, so other callers can join, wait and give up
      // meanwhile.
      lock.unlock();
      auto result = options_.lookup(job->host);
      lock.lock();
      job->result = std::move(result);
    }
    job->done = true;
    job->cv.notify_all();
    auto it = running_.find(job->host);
    // Once erased, a later Lookup of this host starts a fresh job instead of reusing this finished
    // one.
    if (it != running_.end() && it->second == job) running_.erase(it);
  }
  --workers_;
}

Result<std::vector<IP>> Resolver::Lookup(const Context& ctx, std::string_view host,
                                         Duration timeout) {
  if (auto ip = ParseIP(host)) return std::vector<IP>{*ip};
  if (ctx.Done()) {
    return Fail(Wrapf(ErrCanceled, "lookup {}: operation was canceled", host));
  }
  Clock::time_point deadline = Clock::now() + timeout;
  // The earlier limit wins: with a 5 s timeout and a context ending in 2 s, the wait lasts 2 s.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

  std::unique_lock lock(mu_);
  std::shared_ptr<Job> job;
  if (auto it = running_.find(host); it != running_.end()) {
    job = it->second;
  } else {
    job = std::make_shared<Job>();
    job->host = std::string(host);
    running_.emplace(job->host, job);
    queue_.push_back(job);
    // Past the limit no task is spawned; a running worker takes the job, because it loops until
    // queue_ is empty.
    if (workers_ < options_.max_workers) {
      ++workers_;
      tasks_.Spawn([this] { Work(); });
    }
  }
  // The count rises under the lock that queued the job, so Work never sees zero waiters for a job
  // that still has a caller.
  ++job->waiters;
  lock.unlock();

  std::optional<Result<std::vector<IP>>> out;
  {
    // Cancelling wakes this waiter. The hook takes the lock, so it is registered and (by the
    // end of this block) unregistered while the lock is free.
    OnCancel wake(ctx, [this, job] {
      std::lock_guard l(mu_);
      job->cv.notify_all();
    });
    std::unique_lock wait_lock(mu_);
    // The hook notifies while holding mu_, so a cancel cannot slip in between the predicate check
    // and the wait.
    job->cv.wait_until(wait_lock, deadline, [&] { return job->done || ctx.Done(); });
    --job->waiters;
    // A copy, since every waiter of the job reads the same result.
    if (job->done) out = job->result;
  }
  if (out) return *out;
  // A context that ended by its own deadline is reported as a timeout.
  if (ctx.Done() && !Is(ctx.Err(), ErrDeadlineExceeded)) {
    return Fail(Wrapf(ErrCanceled, "lookup {}: operation was canceled", host));
  }
  return Fail(Wrapf(ErrTimeout, "lookup {}: {}", host, ErrTimeout.Message()));
}

void Resolver::Remember(std::string_view host, std::vector<IP> addrs) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(host);
  if (it != cache_.end()) {
    it->second = std::move(addrs);
  } else {
    cache_.emplace(std::string(host), std::move(addrs));
  }
}

std::optional<std::vector<IP>> Resolver::Cached(std::string_view host) const {
  std::lock_guard lock(mu_);
  auto it = cache_.find(host);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void Resolver::Forget(std::string_view host) {
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(host); it != cache_.end()) cache_.erase(it);
}

Result<std::vector<IP>> Resolver::LookupCached(const Context& ctx, std::string_view host,
                                               Duration timeout) {
  auto result = Lookup(ctx, host, timeout);
  // Empty answers are never cached.
  if (result && !result->empty()) {
    Remember(host, *result);
    return result;
  }
  if (auto cached = Cached(host); cached && !cached->empty()) return *cached;
  if (!result) return result;
  // Reached only when the lookup succeeded with no addresses and nothing usable is cached.
  return Fail(Errorf("lookup {}: no such host", host));
}

}  // namespace velkaro::net
