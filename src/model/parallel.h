// Threads of a run: OpenMP parallel regions that carry an error out.
//
// The lines of an alternating-direction sweep and the layers of a flow sweep
// are independent, so a sweep hands them to the threads of one parallel
// region: lines in static shares (`share_begin`), layers from a queue that all
// threads draw from. Every line and layer is computed with the operations and
// the order of a one-thread run and written to its own place, so the number of
// threads changes the speed, never a result.
//
// The number of threads is OpenMP's: OMP_NUM_THREADS (also in its list form
// "4,2", whose first entry applies here), OMP_PROC_BIND and OMP_PLACES mean
// what they mean for any OpenMP program; by default one thread per core.
// Threads waiting at the end of a region sleep: the program sets
// OMP_WAIT_POLICY=passive unless the environment chose a policy
// (driver/main.cpp).
//
// Per-thread work storage belongs to the subsystem that uses it; it is sized
// for `worker_thread_count()` threads at set-up and indexed by the thread
// number inside the region.
#pragma once

#include <omp.h>

#include <exception>
#include <mutex>

namespace bhs {

// Number of threads a parallel region of this run uses.
inline int worker_thread_count() { return omp_get_max_threads(); }

// The first item of thread t's share when `count` items are split into
// `threads` contiguous shares as equal as possible; thread t's share ends
// where thread t + 1's begins.
inline int share_begin(int count, int threads, int t) { return int((long long)count * t / threads); }

// Runs body(thread, threads) on every thread of one parallel region and
// returns when all have finished. An exception thrown by the body on any
// thread is caught there (an exception must not leave a parallel region) and
// the first one is rethrown here, after the region, like any other run error.
template <class Body>
void run_on_threads(Body&& body) {
  std::exception_ptr first_error;
  std::mutex error_mutex;
#pragma omp parallel
  {
    try {
      body(omp_get_thread_num(), omp_get_num_threads());
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!first_error) first_error = std::current_exception();
    }
  }
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace bhs
