// The console lines of the flow updates: the flow step reports what it did
// (flow/flow_step.h) and this writes it through the run's text units, so that
// the flow layer needs no output.
//
// March: an empty record before the first sweep, then one progress line per
// sweep (sweep count, iterations of the last layer solve, largest change and
// that change over C0), each overwriting the one before, and an empty record
// after the last. Steady flow: one line with the solve's iterations and
// relative residual, and an empty record.
#pragma once

#include "flow/flow_step.h"
#include "output/text_units.h"

namespace bhs {

// The formats of the console lines the tools read back (`sweep_progress_format`,
// `step_time_format`, `steady_update_format`, `steady_note_format`,
// `hierarchy_kept_note_format`), declared in driver/console_lines.def.
#define BHS_CONSOLE_LINE(name, format, values, meaning) inline constexpr char name##_format[] = format;
#include "driver/console_lines.def"

class FlowConsole : public FlowReport {
 public:
  explicit FlowConsole(text::TextUnits& units) : units_(units) {}
  void sweep_done(const SweepRecord& sweep) override;
  void march_done() override;
  void steady_solved(const SteadyOutcome& outcome) override;

 private:
  text::TextUnits& units_;
};

}  // namespace bhs
