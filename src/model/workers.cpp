// Worker threads of a run: a fixed set started once, woken for every sweep,
// each given its share of the sweep's independent lines.
#include "model/workers.h"

#include <cstdlib>
#include <cstring>

namespace bhs {

// Parses the text as a thread count, else falls back to the cores clamped to
// 1..max_worker_threads; with 4 cores, " 8 " gives 8, while "0", "8x" or null give 4.
int thread_count_from(const char* text, int cores) {
  int fallback = cores < 1 ? 1 : cores;
  if (fallback > max_worker_threads) fallback = max_worker_threads;
  if (text == nullptr) return fallback;
  // A whole number, optionally surrounded by blanks; anything else is ignored.
  while (*text == ' ' || *text == '\t') ++text;
  if (*text < '0' || *text > '9') return fallback;
  long value = 0;
  while (*text >= '0' && *text <= '9') {
    value = value * 10 + (*text - '0');
    // Clamping at max_worker_threads + 1 stops a long digit string from overflowing, yet still
    // marks it as too large so the return caps it.
    if (value > max_worker_threads) value = max_worker_threads + 1;
    ++text;
  }
  while (*text == ' ' || *text == '\t') ++text;
  if (*text != '\0' || value < 1) return fallback;
  return value > max_worker_threads ? max_worker_threads : int(value);
}

int configured_thread_count() {
  return thread_count_from(std::getenv("OMP_NUM_THREADS"), int(std::thread::hardware_concurrency()));
}

Workers::Workers(int thread_count) : thread_count_(thread_count < 1 ? 1 : thread_count) {
  line_systems_.resize(std::size_t(thread_count_));
  line_batches_.resize(std::size_t(thread_count_));
  threads_.reserve(std::size_t(thread_count_ - 1));
  // The thread calling dispatch acts as thread 0, so only thread_count_ - 1 threads are started,
  // each looping with its own index.
  for (int t = 1; t < thread_count_; ++t) threads_.emplace_back([this, t] { worker_loop(t); });
}

Workers::~Workers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void Workers::dispatch(void (*function)(void*, int), void* task) {
  if (thread_count_ == 1) {
    function(task, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    function_ = function;
    task_ = task;
    // unfinished_ counts only the started threads; raising generation_ makes each worker run the
    // task once, because it compares this value with the generation it last ran.
    unfinished_ = thread_count_ - 1;
    ++generation_;
  }
  work_ready_.notify_all();
  function(task, 0);
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns only after every worker has counted itself done, so the task may live on the caller's
  // stack.
  work_done_.wait(lock, [this] { return unfinished_ == 0; });
}

void Workers::worker_loop(int thread) {
  unsigned long seen = 0;
  for (;;) {
    void (*function)(void*, int);
    void* task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate also covers a notify sent before this thread began waiting.
      work_ready_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      function = function_;
      task = task_;
    }
    function(task, thread);
    bool last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last = --unfinished_ == 0;
    }
    if (last) work_done_.notify_one();
  }
}

// Without run workers, a one-thread set owned here runs every task on the caller.
WorkersInUse::WorkersInUse(ModelState& state) : workers_(state.workers) {
  if (workers_ == nullptr) {
    temporary_ = std::make_unique<Workers>(1);
    workers_ = temporary_.get();
  }
}

RunWorkers::RunWorkers(ModelState& state)
    : state_(state), workers_(configured_thread_count()) {
  state_.workers = &workers_;
}

// Detaches the workers before the member workers_ is destroyed and joins its threads.
RunWorkers::~RunWorkers() { state_.workers = nullptr; }

}  // namespace bhs
