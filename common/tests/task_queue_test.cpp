// The growing worker pool and the low-priority task queue.
#include "common/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/thread_priority.h"

namespace {

using httpserver::ElasticPool;
using httpserver::PoolLimits;

// The base is one less than the processors but at least 8, and the maximum is four times the base:
// 10 gives 9 and 36, while 9 still gives 8 and 32. A count of 0 must not wrap around when 1 is
// taken off.
TEST(PoolLimits, ByLogicalProcessors) {
  const struct {
    unsigned logical;
    size_t base, max;
  } cases[] = {{0, 8, 32}, {1, 8, 32}, {2, 8, 32}, {4, 8, 32}, {9, 8, 32}, {10, 9, 36},
               {16, 15, 60}, {64, 63, 252}};
  for (const auto& c : cases) {
    const PoolLimits limits = httpserver::pool_limits_for(c.logical);
    EXPECT_EQ(limits.base_threads, c.base) << c.logical;
    EXPECT_EQ(limits.max_threads, c.max) << c.logical;
    EXPECT_EQ(limits.idle_ms, 3000u) << c.logical;
  }
}

// Tasks that stay running until released, counting how many have started.
class Gate {
 public:
  // The task keeps a pointer to the gate, so a gate is declared before its pool and outlives it.
  // Waiting releases the mutex, which lets further tasks count themselves as started while the
  // first ones are held.
  std::function<void()> task() {
    return [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      ++finished_;
      changed_.notify_all();
    };
  }
  // Waits (bounded, as a guard against a broken pool) until n tasks have started.
  bool wait_started(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return started_ >= n; });
  }
  bool wait_finished(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return finished_ >= n; });
  }
  // The gate stays open, so tasks that start later pass straight through.
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int finished_ = 0;
  bool open_ = false;
};

TEST(ElasticPool, BaseThreadsStartAtOnce) {
  ElasticPool pool({3, 12, 3000});
  EXPECT_EQ(pool.thread_count(), 3u);
}

TEST(ElasticPool, GrowsWhileNoWorkerIsIdleUpToTheMaximum) {
  Gate gate;
  ElasticPool pool({2, 4, 3000});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.enqueue(gate.task()));
  ASSERT_TRUE(gate.wait_started(4));  // four at once: two extra workers came
  EXPECT_EQ(pool.thread_count(), 4u);
  // With four tasks held these three can go nowhere, so both counts can be checked without
  // waiting. Once the gate opens all seven finish.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.enqueue(gate.task()));
  EXPECT_EQ(pool.thread_count(), 4u);  // at the maximum the rest wait in the queue
  EXPECT_EQ(gate.started(), 4);
  gate.open();
  EXPECT_TRUE(gate.wait_finished(7));
}

TEST(ElasticPool, ExtraWorkersEndWhenIdle) {
  Gate gate;
  // An idle time of 1 ms lets the two extra workers end soon after their tasks.
  ElasticPool pool({1, 3, 1});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.enqueue(gate.task()));
  ASSERT_TRUE(gate.wait_started(3));
  gate.open();
  ASSERT_TRUE(gate.wait_finished(3));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The extras leave at a time of their own, so the count is polled with a limit.
  while (pool.thread_count() > 1 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pool.thread_count(), 1u);
  // The pool still works after its extras are gone, and grows again.
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.enqueue([&] { ++ran; }));
  // ran was declared after the pool and is destroyed before it, so the tasks that refer to it have
  // to be finished here.
  pool.shutdown();
  EXPECT_EQ(ran.load(), 5);
}

TEST(ElasticPool, ShutdownRunsQueuedTasksThenRefuses) {
  std::atomic<int> ran{0};
  // A single worker that cannot grow leaves tasks in the queue when shutdown comes, which has to
  // run them and not drop them.
  ElasticPool pool({1, 1, 3000});
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.enqueue([&] { ++ran; }));
  pool.shutdown();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_FALSE(pool.enqueue([&] { ++ran; }));
  EXPECT_EQ(pool.thread_count(), 0u);
  pool.shutdown();  // a second shutdown is harmless
}

TEST(LowPriorityQueue, TasksRunAtTheLowestPriority) {
  // -100 is outside the nice range of -20 to 19, so it would show that the task never ran.
  std::atomic<int> nice{-100};
  {
    httpserver::LowPriorityQueue queue({2, 8, 3000});
    queue.enqueue([&] { nice = platform::current_thread_nice(); });
    queue.shutdown();
  }
  EXPECT_EQ(nice.load(), 19);
}

TEST(ThreadPriority, OncePerThread) {
  int lowest = -1, below = -1;
  // Linux keeps the nice value per thread, and lowering it again needs extra rights. Each call
  // therefore gets a thread of its own and leaves the test's thread alone.
  std::thread([&] {
    lower_thread_priority_once();
    lowest = platform::current_thread_nice();
  }).join();
  std::thread([&] {
    below_normal_priority_once();
    // A second call must not add to the first, so the value stays at 10.
    below_normal_priority_once();
    below = platform::current_thread_nice();
  }).join();
  EXPECT_EQ(lowest, 19);
  EXPECT_EQ(below, 10);
}

}  // namespace
