// Worker threads of a run and the work storage each of them owns.
//
// The layers of a flow sweep are independent of each other, so each sweep
// hands them to a fixed set of threads from a common queue as the threads
// fall free. Every layer is computed with exactly the operations and the
// order of a one-thread run, and every result is written to its own place,
// so the results do not depend on the number of threads.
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

namespace bhs {

// Largest number of threads a run uses.
inline constexpr int max_worker_threads = 64;

// Number of threads of a run: OMP_NUM_THREADS if set to a whole number from 1
// up (capped at max_worker_threads), else the number of cores (at least 1).
int configured_thread_count();

// Number of threads that `text` (the value of OMP_NUM_THREADS, or null when it
// is not set) asks for, with `cores` as the default; exposed for the tests.
int thread_count_from(const char* text, int cores);

// Lane-wise storage of one batch of flow layers, owned by one thread: the
// scaled five-point couplings and the solver vectors of the layers in its
// lanes, and the assembled group of layers waiting for a lane, interleaved
// node by node (see flow/layer_batch.h).
struct LayerBatchStorage {
  std::size_t node_capacity = 0;
  std::unique_ptr<double[]> values;  // 64-byte aligned blocks, one per array
};

class Workers {
 public:
  // Starts thread_count - 1 threads (the calling thread is thread 0) and
  // allocates each thread's storage for layers of layer_nodes nodes.
  Workers(int thread_count, int layer_nodes);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  int thread_count() const { return thread_count_; }
  LayerBatchStorage& layer_batch_storage(int thread) { return layer_storage_[std::size_t(thread)]; }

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
  std::vector<LayerBatchStorage> layer_storage_;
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
