// Input of a run: the twelve list-directed records of "Initdat", the
// quantities derived from them, and the checks that turn input the model cannot
// compute with into a clear error before the run starts.
//
// Reads: the text of "Initdat" (read with a bound by input_file.h). Writes: state.run.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "model/model_state.h"

namespace bhs {

// The values an item accepts (model/input_records.def describes each range).
enum class InputRange {
  any,
  positive,
  not_negative,
  pore_fraction,
  table_temperature,
  decay_chain,
  nodes_x,
  nodes_y,
  layers,
  output_count,
  step_count,
};

// One item of the input records and the member of RunParameters it fills:
// `real` for a real item, `integer` for an integer one, neither for the list
// of output times.
struct InputItem {
  int record;
  const char* name;
  InputRange range;
  float RunParameters::*real;
  int RunParameters::*integer;
};

// The items of the twelve records in file order, as model/input_records.def declares them.
std::span<const InputItem> input_items();

// What a value outside its item's range is told, or "" for a value within it
// (ranges whose bound is checked elsewhere, such as step_count, always "").
std::string range_problem(InputRange range, float value);
std::string range_problem(InputRange range, int value);

// The twelve list-directed read statements on the text of "Initdat", in file
// order. Throws RunError naming the record and the item when a value is
// missing or not a number of its kind, and when record 12 asks for more
// output times than the run can hold.
void read_input(RunParameters& run, std::string_view initdat);

// Rejects input beyond the fixed capacities of the fields (nx, ny up to 101,
// nz from 2 to 41, at most 21 output times, porosity not 0).
void check_capacities(const RunParameters& run);

// The derived quantities (dz, waste-zone layers, retardation, ...), in order.
void derive_run_parameters(RunParameters& run);

// Whether a node count leaves at least two stretched intervals beyond the
// second well line, as the grid needs; smaller grids stop the run.
bool grid_direction_is_large_enough(int node_count);

// Rejects values that would make the model divide by zero, lose the diagonal
// dominance of its line systems, index layers outside the block or leave the
// water property tables; applies to input whose grid passed the size check.
void check_physical_input(const RunParameters& run);

}  // namespace bhs
