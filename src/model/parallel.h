// Threads of a run: OpenMP parallel regions that carry an error out.
//
// The lines of an alternating-direction sweep and the layers of a flow sweep
// are independent, so a sweep hands them to the threads of a parallel
// region: lines in static shares (`share_begin`), layers from a queue that all
// threads draw from. Every line and layer is computed with the operations and
// the order of a one-thread run and written to its own place, so the number of
// threads changes the speed, never a result.
//
// A process step (the heat step, the solute step, a flow update) runs as one
// region, a `Team`: every thread of the team walks through the step's phases
// in the same order, and each phase is either shared (`Team::share`, the same
// static shares for every phase of a given size) or done by one thread
// (`Team::one`); the team waits at the end of each phase, so a phase sees all
// that the phases before it wrote. Code between the phases runs on every
// thread alike and only reads.
//
// The number of threads is OpenMP's: OMP_NUM_THREADS (also in its list form
// "4,2", whose first entry applies here), OMP_PROC_BIND and OMP_PLACES mean
// what they mean for any OpenMP program; by default one thread per core.
// Threads waiting at the end of a region sleep: the program sets
// OMP_WAIT_POLICY=passive unless the environment chose a policy
// (choose_thread_wait_policy in driver/process_life.cpp).
//
// Per-thread work storage belongs to the subsystem that uses it; it is sized
// for `worker_thread_count()` threads at set-up and indexed by the thread
// number inside the region.
#pragma once

#include <omp.h>

#include <atomic>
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

// The threads of one parallel region going through the phases of a process
// step together (made by `run_as_team`). An exception thrown in a phase on
// any thread is kept; at the end of that phase every thread leaves the region
// (none is left waiting for the others) and `run_as_team` rethrows it.
class Team {
 public:
  int thread() const { return thread_; }
  int size() const { return size_; }

  // body(begin, end) on this thread's share [begin, end) of `count` items
  // (`share_begin`), then waits for the team.
  template <class Body>
  void share(int count, Body&& body) {
    phase([&] { body(share_begin(count, size_, thread_), share_begin(count, size_, thread_ + 1)); });
  }

  // body(thread, size) on every thread, then waits for the team.
  template <class Body>
  void each(Body&& body) {
    phase([&] { body(thread_, size_); });
  }

  // body() on one thread, then waits for the team.
  template <class Body>
  void one(Body&& body) {
    phase([&] {
      if (thread_ == 0) body();
    });
  }

 private:
  // What the threads of the region share: the first error and the phase it
  // was thrown in (-1: none).
  struct Shared {
    std::mutex mutex;
    std::exception_ptr first_error;
    std::atomic<long> failed_phase{-1};
  };
  // Leaves the region on every thread once a phase has failed.
  struct Stop {};

  Team(Shared& shared, int thread, int size) : shared_(shared), thread_(thread), size_(size) {}

  // Runs one phase and waits for the team. A failure of this phase is
  // recorded before the barrier and read after it, so every thread takes
  // the same way out; a failure of a later phase (recorded by a thread
  // already past this barrier) carries a larger phase number and is left for
  // that phase's barrier.
  template <class Body>
  void phase(Body&& body) {
    const long index = phase_++;
    try {
      body();
    } catch (...) {
      std::lock_guard<std::mutex> lock(shared_.mutex);
      if (!shared_.first_error) shared_.first_error = std::current_exception();
      long none = -1;
      shared_.failed_phase.compare_exchange_strong(none, index);
    }
#pragma omp barrier
    const long failed = shared_.failed_phase.load();
    if (failed != -1 && failed <= index) throw Stop{};
  }

  Shared& shared_;
  int thread_;
  int size_;
  long phase_ = 0;

  template <class Body>
  friend void run_as_team(Body&& body);
};

// Runs body(team) on every thread of one parallel region, the process step
// whose phases the threads share. The body calls the team's phases in the
// same order on every thread and throws only inside them; the first error
// is rethrown here after the region.
template <class Body>
void run_as_team(Body&& body) {
  Team::Shared shared;
#pragma omp parallel
  {
    Team team(shared, omp_get_thread_num(), omp_get_num_threads());
    try {
      body(team);
    } catch (const Team::Stop&) {
    }
  }
  if (shared.first_error) std::rethrow_exception(shared.first_error);
}

}  // namespace bhs
