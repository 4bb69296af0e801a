/*
 * Tests Resolver with lookup functions injected through its options. A deadline or a cancelled
 * context ends a Lookup while the lookup function is still blocked, concurrent Lookups of one name
 * share a single call, and LookupCached falls back to the last good answer when a lookup fails.
 * Only the first test uses the system lookup, and it limits itself to the hosts file and an
 * address literal.
 */
#include "net/resolve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.h"

namespace velkaro::net {
namespace {

using namespace std::chrono_literals;

// Builds 10.0.0.d; for example, V4(2) is 10.0.0.2.
IP V4(std::uint8_t d) { return IP::FromV4(10, 0, 0, d); }

TEST(ResolverTest, SystemResolverAnswersFromHostsFileAndLiterals) {
  // "localhost" comes from the hosts file: no query leaves this computer.
  auto ips = SystemLookup("localhost");
  ASSERT_TRUE(ips) << ips.error().Message();
  ASSERT_FALSE(ips->empty());
  EXPECT_TRUE(ips->front().IsLoopback());
  auto literal = Resolver().Lookup(Context::Background(), "::1");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->front().String(), "::1");
}

// A lookup that blocks until released, like a resolver whose server does not answer.
struct StuckLookup {
  Event release;
  std::atomic<int> calls{0};
  // Each call bumps `calls` before it blocks on `release`, so a test can see that a lookup has
  // started. Once released, "gone.test" fails and every other name resolves to 10.0.0.1.
  Resolver::LookupFunc Func() {
    return [this](const std::string& host) -> Result<std::vector<IP>> {
      calls++;
      release.Wait();
      if (host == "gone.test") return Fail(Errorf("lookup {}: no such host", host));
      return std::vector<IP>{V4(1)};
    };
  }
};

TEST(ResolverTest, TimeoutReturnsWhileLookupIsStuck) {
  StuckLookup stuck;
  Resolver resolver({.lookup = stuck.Func()});
  auto r = resolver.Lookup(Context::Background(), "relay.test", 30ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  EXPECT_EQ(r.error().Message(), "lookup relay.test: i/o timeout");
  stuck.release.Fire();  // the resolver's destructor joins its worker
}

TEST(ResolverTest, CancelReturnsAtOnce) {
  StuckLookup stuck;
  Resolver resolver({.lookup = stuck.Func()});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto r = resolver.Lookup(ctx, "relay.test", 10s);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(r.error().Message(), "lookup relay.test: operation was canceled");
  stuck.release.Fire();
}

TEST(ResolverTest, ConcurrentLookupsOfOneNameShareOneQuery) {
  StuckLookup stuck;
  Resolver resolver({.lookup = stuck.Func()});
  std::atomic<int> ok{0};
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      group.Spawn([&] {
        if (resolver.Lookup(Context::Background(), "relay.test", 5s)) ok++;
      });
    }
    while (stuck.calls.load() == 0) std::this_thread::sleep_for(1ms);
    // Waiting for the first call and then 20 ms more gives the other three Lookups time to join
    // the running query before it is released. `calls` staying at 1 then shows that they shared
    // it.
    std::this_thread::sleep_for(20ms);
    stuck.release.Fire();
  }
  // All four tasks have finished here, because the TaskGroup was destroyed at the end of the block
  // after `release` fired.
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(stuck.calls.load(), 1);
}

TEST(ResolverTest, CachedAnswersServeWhenLookupFails) {
  std::atomic<bool> up{true};
  Resolver resolver({.lookup = [&](const std::string& host) -> Result<std::vector<IP>> {
    if (!up) return Fail(Errorf("lookup {}: no such host", host));
    return std::vector<IP>{V4(1), V4(2)};
  }});
  auto first = resolver.LookupCached(Context::Background(), "relay.test");
  ASSERT_TRUE(first);
  EXPECT_EQ(resolver.Cached("relay.test"), (std::vector<IP>{V4(1), V4(2)}));
  up = false;
  // With `up` false the lookup function fails, yet the answer cached by the first call is
  // returned. A name never resolved has nothing cached, so the lookup's own error comes through.
  // Forget drops the cached entry.
  auto second = resolver.LookupCached(Context::Background(), "relay.test");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, (std::vector<IP>{V4(1), V4(2)}));
  auto never = resolver.LookupCached(Context::Background(), "other.test");
  ASSERT_FALSE(never);
  EXPECT_NE(never.error().Message().find("no such host"), std::string::npos);
  resolver.Forget("relay.test");
  EXPECT_FALSE(resolver.Cached("relay.test"));
}

}  // namespace
}  // namespace velkaro::net
