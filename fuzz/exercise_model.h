// One whole run of the model on a small input made from arbitrary bytes: the
// bytes become an "Initdat" whose every value lies within its item's declared
// range and whose grid, layers, output times and flow sweeps are small enough
// for a run of a fraction of a second; the run then goes through the driver as
// the program runs it (start-up, flow, decay heat, heat, solute, result files)
// in a private temporary directory, on one thread. Used by the coverage-guided
// fuzz target of the model and by the test that replays its corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bhs {

// How a run of the model ended.
enum class ModelRunEnding {
  completed,           // every output pass ran
  stopped_small_grid,  // the grid had too few nodes: the run stopped before computing
  refused,             // a RunError: input the model cannot compute with, or a file error
  not_finite,          // the state stopped being finite and the run said so
};

struct ModelRunCheck {
  ModelRunEnding ending = ModelRunEnding::refused;
  std::string message;  // the run's error message, if it ended with one
  std::string fault;    // empty for a sound ending; otherwise what went wrong
};

// The "Initdat" that `data` stands for. The bytes are read as words separated
// by blanks and commas; each word that is a finite number is the next value,
// in the items' file order, and every other word is skipped, so an "Initdat"
// (comments and all) reads as itself. A value outside its item's range, or
// beyond the small run's bounds, is folded into them; values missing at the
// end are those of a small base case.
std::string model_input_from(const std::uint8_t* data, std::size_t size);

// Runs the model on model_input_from(data, size). A run is sound when it
// completes with every value of the model fields and of the written files
// finite and every result file of its output times written, stops for a too
// small grid, or ends with a RunError; and in every case leaves no temporary
// file behind. Anything else (an exception of another kind, a non-finite
// value after a completed run, a missing or left-over file) is a fault,
// described in `fault`. Crashes, hangs and sanitizer reports are left to the
// caller's tools.
ModelRunCheck exercise_model(const std::uint8_t* data, std::size_t size);

}  // namespace bhs
