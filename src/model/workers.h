// Worker threads of the transport sweeps and the line storage each of them owns.
//
// The lines of an alternating-direction sweep are independent of each other,
// so each sweep hands them to a fixed set of threads in contiguous shares.
// Every line is computed with exactly the operations and the order of a
// one-thread run, and every result is written to its own place, so the
// results do not depend on the number of threads.
//
// The threads and the per-thread storage are created once, before the time
// loop, by a `Workers` object that lives for the run; the model state refers
// to it through `ModelState::workers`. A subsystem called without one (a unit
// test, a benchmark) makes a temporary one-thread `Workers` for that call.
//
// Thread count: OMP_NUM_THREADS when it is set to a positive whole number (the
// convention of the ecosystem for capping the threads of a program), else the
// number of cores. It changes the speed, never a result.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "model/model_state.h"
#include "transport/line_batch.h"

namespace bhs {

// Largest number of threads a run uses.
inline constexpr int max_worker_threads = 64;

// Number of threads of a run: OMP_NUM_THREADS if set to a whole number from 1
// up (capped at max_worker_threads), else the number of cores (at least 1).
int configured_thread_count();

// Number of threads that `text` (the value of OMP_NUM_THREADS, or null when it
// is not set) asks for, with `cores` as the default; exposed for the tests.
int thread_count_from(const char* text, int cores);

class Workers {
 public:
  // Starts thread_count - 1 threads (the calling thread is thread 0).
  explicit Workers(int thread_count);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  int thread_count() const { return thread_count_; }
  // The line system in which thread t assembles and solves its lines.
  LineSystem& line_system(int thread) { return line_systems_[std::size_t(thread)]; }
  // The four side-by-side line systems of thread t.
  LineBatch& line_batch(int thread) { return line_batches_[std::size_t(thread)]; }

  // Runs task(t) for every thread t = 0 .. thread_count - 1 at once, task 0 on
  // the calling thread, and returns when all have finished. The task must not
  // throw.
  template <class Task>
  void run_on_all(Task& task) {
    dispatch(&invoke<Task>, &task);
  }

 private:
  template <class Task>
  static void invoke(void* task, int thread) {
    (*static_cast<Task*>(task))(thread);
  }
  void dispatch(void (*function)(void*, int), void* task);
  void worker_loop(int thread);

  int thread_count_;
  std::vector<LineSystem> line_systems_;
  std::vector<LineBatch> line_batches_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  unsigned long generation_ = 0;
  int unfinished_ = 0;
  bool stopping_ = false;
  void (*function_)(void*, int) = nullptr;
  void* task_ = nullptr;
};

// The first and one-past-last item of thread t's share when `count` items are
// split into `threads` contiguous shares as equal as possible.
inline int share_begin(int count, int threads, int t) { return int((long long)count * t / threads); }

// The run's workers, or a one-thread set made for this call when the state has none.
class WorkersInUse {
 public:
  explicit WorkersInUse(ModelState& state);
  Workers& operator*() { return *workers_; }
  Workers* operator->() { return workers_; }

 private:
  std::unique_ptr<Workers> temporary_;
  Workers* workers_;
};

// Creates the run's workers for the state's grid and attaches them to the
// state for the object's lifetime.
class RunWorkers {
 public:
  explicit RunWorkers(ModelState& state);
  ~RunWorkers();
  RunWorkers(const RunWorkers&) = delete;
  RunWorkers& operator=(const RunWorkers&) = delete;

 private:
  ModelState& state_;
  Workers workers_;
};

}  // namespace bhs
