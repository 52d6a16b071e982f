// Elastic worker pool and the low-priority task queue of the HTTP servers.
#include "common/task_queue.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/thread_priority.h"

// Runs request handlers on a pool that grows under load and shrinks when idle. LowPriorityQueue
// wraps each task so that its worker lowers its own priority first, then hands it to ElasticPool,
// whose workers take tasks in order of arrival. An extra worker cannot join itself, so it leaves
// its key in finished_ and a later enqueue or shutdown joins it. One mutex guards the pool's state
// and is released while tasks run and threads are joined.
static thread_local bool thread_lowered = false;       // shared with the task wrapper
static thread_local bool thread_below_normal = false;  // below-normal helpers only

void lower_thread_priority_once() {
  if (thread_lowered) return;
  // Set even when the change is refused: one attempt per thread.
  thread_lowered = true;
  platform::set_current_thread_priority(platform::ThreadPriority::kLowest);
}

void below_normal_priority_once() {
  if (thread_below_normal) return;
  thread_below_normal = true;
  platform::set_current_thread_priority(platform::ThreadPriority::kBelowNormal);
}

namespace httpserver {

PoolLimits pool_limits_for(unsigned logical_processors) {
  size_t base = 8;
  // 16 logical processors give 15 base and 60 threads at most; 4 give 8 and 32. Testing for 0
  // first avoids an unsigned wrap.
  if (logical_processors > 0) base = std::max<size_t>(8, logical_processors - 1);
  return {base, 4 * base, 3000};
}

ElasticPool::ElasticPool(PoolLimits limits) : limits_(limits) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < limits_.base_threads; ++i) start_worker_locked(false);
}

ElasticPool::~ElasticPool() { shutdown(); }

void ElasticPool::start_worker_locked(bool extra) {
  // Counted by the starter, not by the new thread, so the limit holds before that thread runs.
  ++alive_;
  if (extra) {
    const uint64_t key = next_key_++;
    extras_.emplace(key, std::thread([this, key] { worker(true, key); }));
  } else {
    base_.emplace_back([this] { worker(false, 0); });
  }
}

std::vector<std::thread> ElasticPool::take_finished_locked() {
  std::vector<std::thread> done;
  for (const uint64_t key : finished_) {
    auto it = extras_.find(key);
    if (it == extras_.end()) continue;
    done.push_back(std::move(it->second));
    extras_.erase(it);
  }
  finished_.clear();
  return done;
}

bool ElasticPool::enqueue(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    // idle_ still includes workers that were notified but have not woken yet. Comparing it with
    // the queue length starts an extra when, say, two tasks wait for one idle worker.
    if (tasks_.size() > idle_ && alive_ < limits_.max_threads) start_worker_locked(true);
    done = take_finished_locked();
  }
  work_ready_.notify_one();
  // Ended extras hold nothing of ours any more; joining frees their stacks.
  for (auto& t : done) t.join();
  return true;
}

void ElasticPool::worker(bool extra, uint64_t key) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    const auto ready = [this] { return !tasks_.empty() || stopping_; };
    bool woke = true;
    if (extra) {
      // Returns the predicate's value on time-out, so a task that arrives at the last moment is
      // still run.
      woke = work_ready_.wait_for(lock, std::chrono::milliseconds(limits_.idle_ms), ready);
    } else {
      work_ready_.wait(lock, ready);
    }
    --idle_;
    if (!woke || tasks_.empty()) break;  // idle too long, or stopping with nothing left
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // drop its captures outside the lock
    lock.lock();
  }
  --alive_;
  if (extra) finished_.push_back(key);
}

void ElasticPool::shutdown() {
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // New tasks are refused from here on, while queued ones still run. Must not be called from a
    // pool task, whose worker would then join itself.
    stopping_ = true;
    all = std::move(base_);
    base_.clear();
    for (auto& [key, t] : extras_) all.push_back(std::move(t));
    extras_.clear();
    finished_.clear();
  }
  work_ready_.notify_all();
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

size_t ElasticPool::thread_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return alive_;
}

LowPriorityQueue::LowPriorityQueue(PoolLimits limits, std::function<void()> before_shutdown)
    : before_shutdown_(std::move(before_shutdown)), pool_(limits) {}

LowPriorityQueue::~LowPriorityQueue() { shutdown(); }

void LowPriorityQueue::enqueue(std::function<void()> task) {
  // The pool receives a copy, so the wrapper is still there to run if the pool refuses it.
  auto wrapped = [task = std::move(task)] {
    lower_thread_priority_once();
    task();
  };
  // Refused only after shutdown; running it here still closes the connection it carries.
  if (!pool_.enqueue(wrapped)) wrapped();
}

void LowPriorityQueue::shutdown() {
  if (before_shutdown_) {
    // Moved out and cleared before the call, so the destructor's later shutdown does not run it
    // again.
    const std::function<void()> hook = std::move(before_shutdown_);
    before_shutdown_ = nullptr;
    hook();
  }
  pool_.shutdown();
}

httplib::TaskQueue* make_low_priority_queue(std::function<void()> before_shutdown) {
  // Ownership passes to the caller; httplib deletes the queue it gets from its factory.
  return new LowPriorityQueue(pool_limits_for(std::thread::hardware_concurrency()),
                              std::move(before_shutdown));
}

}  // namespace httpserver
