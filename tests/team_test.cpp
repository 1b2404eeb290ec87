// The team of a process step's parallel region (model/parallel.h): its shares
// cover every item once, each phase sees what the phases before it wrote, and
// an error thrown in any phase on any thread reaches the caller with no
// thread left waiting, for one to four threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/parallel.h"

namespace bhs {
namespace {

// Runs the test body with `threads` threads and restores the setting.
class WithThreads {
 public:
  explicit WithThreads(int threads) : saved_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~WithThreads() { omp_set_num_threads(saved_); }

 private:
  int saved_;
};

TEST(Team, PhasesShareEveryItemOnceAndSeeThePhasesBefore) {
  for (int threads = 1; threads <= 4; ++threads) {
    SCOPED_TRACE(threads);
    const WithThreads setting(threads);
    constexpr int count = 37;
    std::vector<int> visits(count, 0), mirrored(count, -1);
    int total = 0;
    run_as_team([&](Team& team) {
      for (int round = 0; round < 50; ++round) {
        team.share(count, [&](int first, int end) {
          for (int n = first; n < end; ++n) ++visits[std::size_t(n)];
        });
        // Reads items another thread wrote in the phase before.
        team.share(count, [&](int first, int end) {
          for (int n = first; n < end; ++n) mirrored[std::size_t(n)] = visits[std::size_t(count - 1 - n)];
        });
        team.one([&] { total += std::accumulate(mirrored.begin(), mirrored.end(), 0); });
      }
    });
    for (int n = 0; n < count; ++n) EXPECT_EQ(visits[std::size_t(n)], 50) << n;
    EXPECT_EQ(total, count * (50 * 51 / 2));
  }
}

TEST(Team, AnErrorInAnyPhaseOnAnyThreadReachesTheCaller) {
  struct Case {
    int threads;
    int failing_thread;
    int failing_phase;
  };
  // The last phase, the first, and a thread that runs ahead into the next
  // phase while the others still finish the one before.
  const Case cases[] = {{1, 0, 0}, {2, 0, 3}, {2, 1, 0}, {2, 1, 7}, {3, 2, 5}, {4, 1, 9}, {4, 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, thread " << c.failing_thread << ", phase "
                                    << c.failing_phase);
    const WithThreads setting(c.threads);
    std::vector<int> phases_done(std::size_t(c.threads), 0);
    try {
      run_as_team([&](Team& team) {
        for (int phase = 0; phase < 10; ++phase) {
          team.each([&](int thread, int) {
            if (thread == c.failing_thread && phase == c.failing_phase) throw std::runtime_error("phase failed");
            ++phases_done[std::size_t(thread)];
          });
        }
      });
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "phase failed");
    }
    // Every thread left after the failing phase, none went on.
    for (int t = 0; t < c.threads; ++t) {
      EXPECT_EQ(phases_done[std::size_t(t)], c.failing_phase + (t == c.failing_thread ? 0 : 1)) << t;
    }
  }
}

}  // namespace
}  // namespace bhs
