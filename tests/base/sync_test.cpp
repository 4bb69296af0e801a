/*
 * Checks the thread tools. TaskGroup starts tasks on threads, counts unfinished ones with Running,
 * and joins them in Wait or its destructor. Event is a one-shot signal that wakes every waiter.
 * Channel is a FIFO queue bounded by its capacity, with blocking and trying forms of send and
 * receive, Close, and context-aware waits. Eventually polls for conditions that become true
 * asynchronously, and kBrief gives a wait that must not end a short time before the test moves on.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velkaro {
namespace {

using namespace std::chrono_literals;

// Bound for waits that must end; never reached when the code works.
constexpr Duration kLong = 10s;
// How long a wait that must not end is given before the test moves on.
constexpr Duration kBrief = 20ms;

// Polls `done` until it holds or kLong passed; true when it holds.
template <typename Pred>
bool Eventually(Pred done) {
  // The predicate is polled every millisecond until kLong past the start, so a failing check costs
  // ten seconds instead of hanging.
  auto until = Clock::now() + kLong;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TaskGroupTest, WaitJoinsEveryTaskAndRunningCountsUnfinished) {
  TaskGroup tasks;
  Event release;
  std::atomic<int> finished = 0;
  for (int i = 0; i < 3; ++i) {
    tasks.Spawn([&] {
      release.Wait();
      ++finished;
    });
  }
  // All three tasks are blocked on release, so the count is exactly 3 at this point.
  EXPECT_EQ(tasks.Running(), 3u);
  release.Fire();
  // Running drops as tasks end, even without Wait, but the drop happens on other threads, so it is
  // polled.
  ASSERT_TRUE(Eventually([&] { return tasks.Running() == 0; }));
  EXPECT_EQ(finished, 3);
  // Spawning after tasks ended joins the ended ones and counts only the new one.
  Event release2;
  tasks.Spawn([&] { release2.Wait(); });
  EXPECT_EQ(tasks.Running(), 1u);
  release2.Fire();
  tasks.Wait();
  EXPECT_EQ(tasks.Running(), 0u);
}

TEST(TaskGroupTest, WaitAlsoJoinsTasksSpawnedByTasks) {
  TaskGroup tasks;
  std::atomic<int> done = 0;
  tasks.Spawn([&] {
    for (int i = 0; i < 3; ++i) {
      // These spawns happen from inside a running task, possibly while the main thread is already
      // in Wait.
      tasks.Spawn([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
    }
    ++done;
  });
  tasks.Wait();
  // Four means Wait returned only after the outer task and all three inner ones ended.
  EXPECT_EQ(done, 4);
  EXPECT_EQ(tasks.Running(), 0u);
}

TEST(TaskGroupTest, DestructorJoins) {
  std::atomic<int> done = 0;
  {
    // The group leaves scope without Wait, so only the destructor can account for all four
    // increments.
    TaskGroup tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.Spawn([&] {
        std::this_thread::sleep_for(2ms);
        ++done;
      });
    }
  }
  EXPECT_EQ(done, 4);
}

TEST(TaskGroupTest, ManyShortTasks) {
  TaskGroup tasks;
  std::atomic<int> done = 0;
  // Two hundred quick tasks exercise spawning while earlier ones are ending.
  for (int i = 0; i < 200; ++i) tasks.Spawn([&] { ++done; });
  tasks.Wait();
  EXPECT_EQ(done, 200);
}

TEST(EventTest, FiresOnceForEveryWaiter) {
  Event ev;
  EXPECT_FALSE(ev.Fired());
  // Before Fire, a timed wait returns false after the timeout.
  EXPECT_FALSE(ev.WaitFor(1ms));
  std::atomic<int> woken = 0;
  {
    TaskGroup tasks;
    for (int i = 0; i < 3; ++i) {
      tasks.Spawn([&] {
        ev.Wait();
        ++woken;
      });
    }
    tasks.Spawn([&] {
      // Wait with a context returns true when the event fires, so this task also counts.
      if (ev.Wait(Context::Background())) ++woken;
    });
    ev.Fire();
  }
  EXPECT_EQ(woken, 4);
  // A second Fire changes nothing, and WaitFor with zero on a fired event returns true at once.
  ev.Fire();
  EXPECT_TRUE(ev.Fired());
  EXPECT_TRUE(ev.WaitFor(Duration(0)));
}

TEST(EventTest, WaitWithContextEndsOnCancel) {
  Event ev;
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup tasks;
  tasks.Spawn([cancel] { cancel(); });
  // Wait with a context returns false once the context ends, whether cancel lands before or during
  // the wait.
  EXPECT_FALSE(ev.Wait(ctx));
  tasks.Wait();
  EXPECT_FALSE(ev.Wait(ctx));  // already cancelled
  ev.Fire();
  // A fired event wins over a cancelled context, while a deadline alone ends the wait with false.
  EXPECT_TRUE(ev.Wait(ctx));  // fired wins over cancelled
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 20ms);
  Event never;
  EXPECT_FALSE(never.Wait(timed));
}

TEST(ChannelTest, TrySendUntilFullThenFifo) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  // With capacity 2 the third TrySend fails, and values come out in the order they went in.
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_TRUE(ch.TrySend(4));
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.RecvFor(kLong), 4);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  // RecvFor returns at once when a value is queued and nullopt after its timeout when none is.
  EXPECT_EQ(ch.RecvFor(1ms), std::nullopt);
}

TEST(ChannelTest, SendBlocksWhileFullUntilReceived) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  Event sent;
  TaskGroup tasks;
  tasks.Spawn([&] {
    int v = 2;
    if (ch.Send(Context::Background(), v)) sent.Fire();
  });
  // The sender stays blocked for kBrief while the one slot is full, and it completes only after
  // Recv frees the slot.
  EXPECT_FALSE(sent.WaitFor(kBrief));
  EXPECT_EQ(ch.Recv(Context::Background()), 1);
  EXPECT_TRUE(sent.WaitFor(kLong));
  EXPECT_EQ(ch.Recv(Context::Background()), 2);
}

TEST(ChannelTest, CapacityZeroHandsOverToAReceiver) {
  Channel<std::string> ch(0);
  // With capacity 0 there is never room to queue, so TrySend fails without a waiting receiver.
  EXPECT_FALSE(ch.TrySend("x"));
  Event sent;
  TaskGroup tasks;
  tasks.Spawn([&] {
    std::string v = "first";
    if (ch.Send(Context::Background(), v)) sent.Fire();
  });
  // Nobody receives yet, so the sender waits.
  EXPECT_FALSE(sent.WaitFor(kBrief));
  // The value waiting in Send is not counted in Size.
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_EQ(ch.Recv(Context::Background()), "first");
  EXPECT_TRUE(sent.WaitFor(kLong));
  tasks.Wait();

  // A stream of values keeps its order through the hand-over.
  tasks.Spawn([&] {
    for (int i = 0; i < 50; ++i) {
      std::string v = std::to_string(i);
      ASSERT_TRUE(ch.Send(Context::Background(), v));
    }
    // Closing after the last Send ends the receive loop once all fifty have been taken.
    ch.Close();
  });
  std::vector<std::string> got;
  while (auto v = ch.Recv(Context::Background())) got.push_back(*v);
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(ChannelTest, CancelledSendLeavesValueWithCaller) {
  // Capacity 0 has no room at all and capacity 1 is filled first, so Send blocks in both cases
  // until the cancel.
  for (std::size_t capacity : {0, 1}) {
    Channel<std::unique_ptr<int>> ch(capacity);
    if (capacity > 0) {
      ASSERT_TRUE(ch.TrySend(std::make_unique<int>(0)));
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto value = std::make_unique<int>(7);
    TaskGroup tasks;
    tasks.Spawn([cancel] { cancel(); });
    EXPECT_FALSE(ch.Send(ctx, value)) << "capacity " << capacity;
    // Send takes the value by reference and leaves it untouched when it fails, so the unique_ptr
    // still owns 7 and the channel size is unchanged.
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 7);
    EXPECT_EQ(ch.Size(), capacity);
  }
}

TEST(ChannelTest, CloseDrainsThenEnds) {
  Channel<int> ch(3);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  // After Close no new value is accepted, but the queued ones are still received in order, then
  // receives return nullopt without waiting.
  EXPECT_FALSE(ch.TrySend(3));
  int v = 3;
  EXPECT_FALSE(ch.Send(Context::Background(), v));
  EXPECT_EQ(ch.Recv(Context::Background()), 1);
  EXPECT_EQ(ch.RecvFor(kLong), 2);
  EXPECT_EQ(ch.Recv(Context::Background()), std::nullopt);
  EXPECT_EQ(ch.RecvFor(kLong), std::nullopt);
}

TEST(ChannelTest, CloseWakesBlockedSenderAndReceiver) {
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Channel<int> empty(1);
  std::atomic<int> ended = 0;
  TaskGroup tasks;
  tasks.Spawn([&] {
    int v = 2;
    if (!full.Send(Context::Background(), v)) ++ended;
  });
  tasks.Spawn([&] {
    if (!empty.Recv(Context::Background())) ++ended;
  });
  // Close wakes a sender blocked on a full channel and a receiver blocked on an empty one, and
  // both report failure.
  full.Close();
  empty.Close();
  tasks.Wait();
  EXPECT_EQ(ended, 2);
}

TEST(ChannelTest, RecvEndsOnCancelAndDeadline) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  TaskGroup tasks;
  tasks.Spawn([cancel] { cancel(); });
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  tasks.Wait();
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 20ms);
  // Recv returns nullopt on cancel and on deadline alike, and the channel stays usable afterwards.
  EXPECT_EQ(ch.Recv(timed), std::nullopt);
  // The channel still works for others.
  ASSERT_TRUE(ch.TrySend(5));
  EXPECT_EQ(ch.Recv(Context::Background()), 5);
}

}  // namespace
}  // namespace velkaro
