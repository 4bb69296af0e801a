/*
 * Checks how contexts made by WithCancel and WithTimeout form a tree in which a cancel or a
 * deadline reaches a context and its descendants but never its ancestors or siblings. Err tells
 * the two causes apart with ErrCanceled and ErrDeadlineExceeded, and the first cause to end a
 * context is the one kept. OnCancel hooks run once, run at once if the context already ended, and
 * never run after the hook is destroyed. Sleep and Wait end early when the context ends, and
 * waiting tasks run in a TaskGroup whose scope end joins them.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/sync.h"

namespace velkaro {
namespace {

using namespace std::chrono_literals;

// Bound for waits that must end; never reached when the code works.
constexpr Duration kLong = 10s;

// Background has no deadline and no stop source, so its token reports that no stop is possible and
// WaitFor just times out and returns false.
TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.Deadline(), std::nullopt);
  EXPECT_FALSE(bg.Token().stop_possible());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelReachesDescendantsNotAncestorsOrSiblings) {
  // The tree is root with two children, mid and sibling, and leaf under mid, so cancelling mid
  // tests each direction at once.
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [mid, cancel_mid] = WithCancel(root);
  auto [leaf, cancel_leaf] = WithCancel(mid);
  auto [sibling, cancel_sibling] = WithCancel(root);

  cancel_mid();
  EXPECT_TRUE(mid.Done());
  EXPECT_TRUE(leaf.Done());
  EXPECT_TRUE(Is(leaf.Err(), ErrCanceled));
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  // WaitFor on an ended context returns true without waiting, so kLong is only a bound.
  EXPECT_TRUE(leaf.WaitFor(kLong));

  cancel_mid();  // a second call changes nothing
  // Cancelling root after mid is already cancelled still reaches the sibling that mid's cancel
  // left alone.
  cancel_root();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(Is(root.Err(), ErrCanceled));
}

TEST(ContextTest, ChildOfCancelledParentStartsDone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // A child made from a parent that already ended is done at creation rather than at the parent's
  // next cancel.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  auto [timed, cancel_timed] = WithTimeout(parent, kLong);
  EXPECT_TRUE(timed.Done());
  // The timed child takes its parent's cause, ErrCanceled, and not a deadline error, although its
  // own deadline is ten seconds away.
  EXPECT_TRUE(Is(timed.Err(), ErrCanceled));
}

// A task is often handed a context derived from one that only the function starting it held.
TEST(ContextTest, CancelReachesDescendantsOfDroppedContexts) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::optional<Context> leaf;
  {
    auto [mid, cancel_mid] = WithCancel(root);
    // Only the context of the pair is kept, so both mid and leaf's cancel function are gone after
    // the brace, and discarding a cancel function does not end leaf, as the next check shows.
    leaf = WithCancel(mid).first;
  }
  EXPECT_FALSE(leaf->Done());
  cancel_root();
  EXPECT_TRUE(leaf->Done());
  EXPECT_TRUE(leaf->WaitFor(kLong));
}

TEST(ContextTest, DeadlineOfDroppedContextStillEndsDescendants) {
  std::optional<Context> leaf;
  {
    // timed and its cancel function are destroyed at the brace, but leaf still reports the 20ms
    // deadline and ends through it.
    auto [timed, cancel] = WithTimeout(Context::Background(), 20ms);
    leaf = WithCancel(timed).first;
  }
  ASSERT_TRUE(leaf->Deadline().has_value());
  ASSERT_TRUE(leaf->WaitFor(kLong));
  EXPECT_TRUE(Is(leaf->Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, DeadlineEndsContextAndItsChildren) {
  auto [timed, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithCancel(timed);
  // A later deadline of a child does not postpone the parent's.
  auto [late, cancel_late] = WithTimeout(timed, kLong);
  ASSERT_TRUE(timed.Deadline().has_value());
  // Deadline reports the earlier of a context's own deadline and its parent's, so late asked for
  // 10s but reports timed's 20ms, and child with no deadline of its own inherits the same value.
  EXPECT_EQ(late.Deadline(), timed.Deadline());
  EXPECT_EQ(child.Deadline(), timed.Deadline());

  // Waiting on the child alone is enough, because the one deadline ends all three contexts.
  ASSERT_TRUE(child.WaitFor(kLong));
  EXPECT_TRUE(timed.Done());
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(Is(timed.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(late.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(timed.Err().Message(), "context deadline exceeded");
}

TEST(ContextTest, EarlierChildDeadlineEndsOnlyTheChild) {
  auto [parent, cancel] = WithTimeout(Context::Background(), kLong);
  auto [child, cancel_child] = WithTimeout(parent, 20ms);
  ASSERT_TRUE(child.Deadline().has_value());
  // A child's shorter deadline stays its own, and the parent with ten seconds left is unaffected.
  EXPECT_LT(*child.Deadline(), *parent.Deadline());
  ASSERT_TRUE(child.WaitFor(kLong));
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, DeadlineAlreadyPassedIsDoneAtOnce) {
  // A zero or negative timeout gives a context that is done at creation with ErrDeadlineExceeded.
  for (Duration d : {Duration(0), Duration(-1ms)}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), d);
    EXPECT_TRUE(ctx.Done()) << d.count();
    EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded)) << d.count();
  }
}

TEST(ContextTest, CancelBeforeDeadlineStaysCanceled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  cancel();
  // Both causes have happened by now, but Err keeps the first, the explicit cancel.
  std::this_thread::sleep_for(20ms);  // let the deadline pass too
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  EXPECT_FALSE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(OnCancelTest, RunsOnceWhenCancelled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The counter is atomic because the hook may run on whichever task's thread calls cancel first.
  // Three cancels, two of them concurrent, must run it exactly once.
  std::atomic<int> runs = 0;
  OnCancel hook(ctx, [&] { ++runs; });
  EXPECT_EQ(runs, 0);
  TaskGroup tasks;
  tasks.Spawn([cancel] { cancel(); });
  tasks.Spawn([cancel] { cancel(); });
  tasks.Wait();
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(OnCancelTest, RunsAtOnceOnThisThreadWhenAlreadyCancelled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::optional<std::thread::id> ran_on;
  // The hook runs inside the OnCancel constructor, on the constructing thread, before the next
  // line is reached.
  OnCancel hook(ctx, [&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(OnCancelTest, DestroyedHookNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  {
    // Destroying the hook before the cancel unregisters it, so the later cancel does not call it.
    OnCancel hook(ctx, [&] { ++runs; });
  }
  cancel();
  EXPECT_EQ(runs, 0);
}

TEST(OnCancelTest, BackgroundHookNeverRuns) {
  int runs = 0;
  OnCancel hook(Context::Background(), [&] { ++runs; });
  EXPECT_EQ(runs, 0);
}

TEST(OnCancelTest, ParentCancelRunsChildHook) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  int runs = 0;
  // The hook is on the child, but the cancel is the parent's, which reaches the child and runs the
  // hook once.
  OnCancel hook(child, [&] { ++runs; });
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(SleepTest, TrueWhenTimePassedFalseWhenCancelled) {
  EXPECT_TRUE(Sleep(Context::Background(), 1ms));
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(Sleep(ctx, 1ms));
  // A zero sleep on a live context counts as the time having passed.
  EXPECT_TRUE(Sleep(ctx, Duration(0)));

  // Cancelled from another task, before or during the sleep: either way it ends early.
  TaskGroup tasks;
  tasks.Spawn([cancel] { cancel(); });
  // The spawned cancel may land before or during this sleep, and in both orders Sleep must return
  // false well before kLong.
  EXPECT_FALSE(Sleep(ctx, kLong));
  tasks.Wait();
  EXPECT_FALSE(Sleep(ctx, 1ms));
  // On an ended context even a zero sleep returns false.
  EXPECT_FALSE(Sleep(ctx, Duration(0)));
}

TEST(SleepTest, DeadlineEndsSleep) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(Sleep(ctx, kLong));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(ContextTest, WaitWakesEveryWaiter) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> woken = 0;
  {
    TaskGroup tasks;
    for (int i = 0; i < 4; ++i) {
      // Each task holds its own copy of ctx. Copies share cancellation with the original, so the
      // one cancel wakes all four, and the TaskGroup's scope end joins them before woken is read.
      tasks.Spawn([&, ctx = ctx] {
        ctx.Wait();
        ++woken;
      });
    }
    cancel();
  }
  EXPECT_EQ(woken, 4);
}

}  // namespace
}  // namespace velkaro
