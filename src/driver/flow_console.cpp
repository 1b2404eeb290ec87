// The console lines of the flow updates (see driver/flow_console.h).
#include "driver/flow_console.h"

#include <cstdio>

namespace bhs {

void FlowConsole::sweep_done(const SweepRecord& sweep) {
  // Only the second sweep writes the empty record, ahead of its own progress line, so later sweeps
  // add just their formatted line.
  if (sweep.sweep_count == 2) units_.console_list_directed({});
  units_.console_formatted(sweep_progress_format,
                           {sweep.sweep_count, sweep.layer_iterations, sweep.largest_change, sweep.relative_change});
}

void FlowConsole::march_done() { units_.console_list_directed({}); }

void FlowConsole::steady_solved(const SteadyOutcome& outcome) {
  char text[120];
  // snprintf cuts a line longer than 119 characters to fit the buffer and still ends it with a
  // terminator.
  std::snprintf(text, sizeof text, steady_update_format, outcome.iterations, outcome.relative_residual);
  units_.console_list_directed({text});
  // The trailing empty record closes the steady report, as march_done closes the march.
  units_.console_list_directed({});
}

}  // namespace bhs
