// The HTTP servers' task queue: a growing pool of workers that run every request handler at
// the lowest thread priority, plugged into cpp-httplib as its task queue. The listen thread
// enqueues; workers run the tasks; the library shuts the queue down when listening ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

// Lowers the calling thread to the lowest priority the first time it runs on that thread.
void lower_thread_priority_once();
// Lowers the calling thread to below-normal priority the first time it runs on that thread.
void below_normal_priority_once();

namespace httpserver {

struct PoolLimits {
  size_t base_threads;  // started at once, live as long as the pool
  size_t max_threads;   // base plus extra workers started while none is idle
  uint32_t idle_ms;     // an extra worker ends after this long without work
};

// max(8, logical - 1) base threads (8 when logical is 0), four times as many at most,
// extra workers ending after 3 s idle.
PoolLimits pool_limits_for(unsigned logical_processors);

// A thread pool whose extra workers come and go; no limit on queued tasks.
class ElasticPool {
 public:
  explicit ElasticPool(PoolLimits limits);
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Queues the task; false once the pool has been shut down.
  bool enqueue(std::function<void()> task);
  // Runs the queued tasks to the end, then stops and joins every worker. Idempotent.
  void shutdown();
  // Workers alive now (base and extra).
  size_t thread_count();

 private:
  void start_worker_locked(bool extra);
  void worker(bool extra, uint64_t key);
  std::vector<std::thread> take_finished_locked();

  const PoolLimits limits_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable work_ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> base_;
  std::map<uint64_t, std::thread> extras_;
  std::vector<uint64_t> finished_;  // extras that ended and wait to be joined
  uint64_t next_key_ = 0;
  size_t alive_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// cpp-httplib's task queue over an ElasticPool; every task first lowers its worker thread.
class LowPriorityQueue : public httplib::TaskQueue {
 public:
  // before_shutdown runs once, first thing in shutdown(): whoever else feeds the queue
  // stops doing so there.
  explicit LowPriorityQueue(PoolLimits limits, std::function<void()> before_shutdown = {});
  ~LowPriorityQueue() override;

  void enqueue(std::function<void()> task) override;
  void shutdown() override;
  void on_idle() override {}

  size_t thread_count() { return pool_.thread_count(); }

 private:
  std::function<void()> before_shutdown_;
  ElasticPool pool_;
};

// A new queue sized for this machine; installed as the server's task-queue factory.
httplib::TaskQueue* make_low_priority_queue(std::function<void()> before_shutdown = {});

}  // namespace httpserver
