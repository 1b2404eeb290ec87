// Runs the whole model on a small input made from arbitrary bytes (see
// exercise_model.h). The input's items, their kinds and ranges come from the
// program's own table (driver/input.h, declared in model/input_records.def);
// only the bounds that keep one run cheap are set here.
#include "exercise_model.h"

#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

#include "driver/input.h"
#include "driver/run.h"
#include "model/model_state.h"
#include "model/run_error.h"
#include "model/run_files.h"
#include "output/text_format.h"
#include "output/text_units.h"
#include "small_initdat.h"

namespace bhs {

namespace {

namespace fs = std::filesystem;

// Bounds of a cheap run (a few hundredths of a second without sanitizers).
// Node counts up to largest_fuzzed_nodes are kept as given (the run stops
// below min_grid_nodes), larger ones folded into min_grid_nodes ..
// largest_fuzzed_nodes.
constexpr int largest_fuzzed_nodes = 15;
constexpr int largest_fuzzed_layers = 8;
constexpr int largest_fuzzed_output_count = 3;
// Output times within +-largest_fuzzed_years: at most 40 one-year steps.
constexpr float largest_fuzzed_years = 8.0f;
// Integers of any value (the flow's sweep limit) within +-largest_fuzzed_count.
constexpr int largest_fuzzed_count = 150;

// The values that stand in for numbers missing at the end of the input: a
// grid of 11 x 11 x 5 nodes with two passes of 2 and 4 steps.
const std::string base_case = testing::small_initdat({.max_flow_iterations = 120, .output_record = "2 2.0 6.0"});

// The finite numbers among the words of `text`, in order.
std::vector<double> numbers_in(std::string_view text) {
  std::vector<double> numbers;
  std::size_t position = 0;
  while (position < text.size()) {
    const std::size_t begin = text.find_first_not_of(" \t\r\n\f\v,", position);
    if (begin == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\r\n\f\v,", begin);
    if (end == std::string_view::npos) end = text.size();
    position = end;
    const char* first = text.data() + begin;
    if (*first == '+') ++first;
    double value = 0.0;
    const auto [stop, error] = std::from_chars(first, text.data() + end, value);
    if (error == std::errc() && stop == text.data() + end && std::isfinite(value)) numbers.push_back(value);
  }
  return numbers;
}

// The values of the input items in file order: the input's numbers, then the
// base case's from the same place on.
class ValueSource {
 public:
  explicit ValueSource(std::string_view text) : given_(numbers_in(text)), base_(numbers_in(base_case)) {}
  double next() {
    const std::size_t n = next_++;
    if (n < given_.size()) return given_[n];
    return n < base_.size() ? base_[n] : 1.0;
  }

 private:
  std::vector<double> given_;
  std::vector<double> base_;
  std::size_t next_ = 0;
};

// `value` as a single-precision number (the largest finite one beyond its range).
float single(double value) {
  constexpr double largest = std::numeric_limits<float>::max();
  return static_cast<float>(std::clamp(value, -largest, largest));
}

// `value` truncated to a whole number: kept when it lies within [low, high],
// folded into [fold_low, high] by its magnitude modulo the width otherwise.
int whole_within(double value, int low, int high, int fold_low) {
  const double whole = std::trunc(std::clamp(value, -1.0e18, 1.0e18));
  if (whole >= low && whole <= high) return static_cast<int>(whole);
  return fold_low + static_cast<int>(static_cast<long long>(std::fabs(whole)) % (long long)(high - fold_low + 1));
}

int whole_within(double value, int low, int high) { return whole_within(value, low, high, low); }

// The value of a real item of range `range` made from `value`.
float real_within(InputRange range, double value) {
  constexpr float smallest = std::numeric_limits<float>::denorm_min();
  const float given = single(value);
  switch (range) {
    case InputRange::positive:
      return given == 0.0f ? smallest : std::fabs(given);
    case InputRange::not_negative:
      return std::fabs(given);
    case InputRange::pore_fraction: {
      const float magnitude = std::fabs(given);
      if (magnitude == 0.0f) return smallest;
      return magnitude <= 1.0f ? magnitude : std::max(1.0f / magnitude, smallest);
    }
    case InputRange::table_temperature: {
      const double low = absolute_zero, high = table_max_temperature;
      const float folded = single(low + std::fmod(std::fabs(value - low), high - low));
      return folded > absolute_zero && folded < table_max_temperature ? folded : single((low + high) / 2.0);
    }
    case InputRange::step_count:
      return std::fabs(given) <= largest_fuzzed_years ? given : std::fmod(given, largest_fuzzed_years);
    default:
      return given;
  }
}

// The value of an integer item of range `range` made from `value`, within the
// bounds of a cheap run.
int integer_within(InputRange range, double value) {
  switch (range) {
    case InputRange::decay_chain:
      return whole_within(value, 1, 2);
    case InputRange::nodes_x:
    case InputRange::nodes_y:
      return whole_within(value, -largest_fuzzed_nodes, largest_fuzzed_nodes, min_grid_nodes);
    case InputRange::layers:
      return whole_within(value, min_nz, largest_fuzzed_layers);
    case InputRange::output_count:
      return whole_within(value, 0, std::min(largest_fuzzed_output_count, max_output_count));
    default:
      return whole_within(value, -largest_fuzzed_count, largest_fuzzed_count);
  }
}

void append_value(std::string& text, float value) {
  char word[40];
  std::snprintf(word, sizeof word, "%.9g ", static_cast<double>(value));
  text += word;
}

void append_value(std::string& text, int value) { text += std::to_string(value) + " "; }

// Fails with a description when any value of `values` lies outside the range
// its item declares: the input would not be valid by construction.
std::string out_of_range_item(const RunParameters& values) {
  for (const InputItem& item : input_items()) {
    std::string problem;
    if (item.real != nullptr) problem = range_problem(item.range, values.*item.real);
    if (item.integer != nullptr) problem = range_problem(item.range, values.*item.integer);
    if (!problem.empty()) return std::string("the input made for item ") + item.name + " " + problem;
  }
  return "";
}

// The working directory of one run: a fresh temporary directory, entered for
// the life of the object; on leaving, the previous working directory is
// restored and the directory removed with everything the run left in it.
class PrivateDirectory {
 public:
  PrivateDirectory() : previous_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    std::string pattern = (fs::temp_directory_path() / "boreholesim-model-XXXXXX").string();
    if (previous_ < 0 || ::mkdtemp(pattern.data()) == nullptr) throw RunError("cannot make a temporary directory");
    path_ = pattern;
    if (::chdir(path_.c_str()) != 0) throw RunError("cannot enter the temporary directory " + path_.string());
  }
  ~PrivateDirectory() {
    if (previous_ >= 0) {
      if (::fchdir(previous_) != 0) std::abort();
      ::close(previous_);
    }
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  int previous_;
  fs::path path_;
};

// One OpenMP thread for the life of the object, then the previous count.
class OneThread {
 public:
  OneThread() : previous_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~OneThread() { omp_set_num_threads(previous_); }
  OneThread(const OneThread&) = delete;
  OneThread& operator=(const OneThread&) = delete;

 private:
  int previous_;
};

// Describes the first active node of a model field that is not finite, or "".
std::string non_finite_field(const ModelState& state) {
  const struct {
    const Field<float>* values;
    const char* name;
  } fields[] = {{&state.temperature, "temperature"}, {&state.concentration, "concentration"},
                {&state.pressure, "pressure"},       {&state.density, "density"},
                {&state.viscosity, "viscosity"},     {&state.velocity_x, "velocity_x"},
                {&state.velocity_y, "velocity_y"},   {&state.velocity_z, "velocity_z"}};
  const RunParameters& run = state.run;
  for (const auto& field : fields)
    for (int k = 1; k <= run.nz; ++k)
      for (int j = 1; j <= run.ny; ++j)
        for (int i = 1; i <= run.nx; ++i)
          if (!std::isfinite((*field.values)(i, j, k)))
            return std::string("the ") + field.name + " at node (" + std::to_string(i) + ", " + std::to_string(j) +
                   ", " + std::to_string(k) + ") is not finite after a completed run";
  return "";
}

// Describes the first fault of the files a run left in `directory`, or "":
// a temporary file left behind (each is renamed to its name when whole, or
// removed); after a completed run also a result file of an output time that
// is missing, or a file whose text shows a value that is not finite ("NaN",
// "Inf" in any case).
std::string unsound_files(const fs::path& directory, const RunParameters& run, bool completed) {
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name.front() == '.') return "the temporary file " + bhs::quoted(name) + " was left behind";
    if (!completed) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return char(std::tolower((unsigned char)c)); });
    if (text.find("nan") != std::string::npos || text.find("inf") != std::string::npos)
      return bhs::quoted(name) + " shows a value that is not finite after a completed run";
  }
  if (!completed) return "";
  std::vector<std::string> expected = {time_series_file_name};
  for (int pass = 1; pass <= run.output_count; ++pass)
    for (const NumberedFileName& file : numbered_result_files)
      expected.push_back(numbered_file_name(file, text::format_i2(pass)));
  for (const std::string& name : expected)
    if (!fs::exists(directory / name))
      return "the result file " + bhs::quoted(name) + " is missing after a completed run";
  return "";
}

// The text of model_input_from(data, size); its values also go to `values`.
std::string made_input(const std::uint8_t* data, std::size_t size, RunParameters& values) {
  ValueSource source(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string text;
  int record = 1;
  for (const InputItem& item : input_items()) {
    if (item.record != record) {
      text.back() = '\n';
      record = item.record;
    }
    if (item.real != nullptr) {
      values.*item.real = real_within(item.range, source.next());
      append_value(text, values.*item.real);
    } else if (item.integer != nullptr) {
      values.*item.integer = integer_within(item.range, source.next());
      append_value(text, values.*item.integer);
    } else {
      for (int n = 1; n <= values.output_count; ++n) append_value(text, real_within(item.range, source.next()));
    }
  }
  text.back() = '\n';
  return text;
}

}  // namespace

std::string model_input_from(const std::uint8_t* data, std::size_t size) {
  RunParameters values{};
  return made_input(data, size, values);
}

ModelRunCheck exercise_model(const std::uint8_t* data, std::size_t size) {
  // About thirty megabytes, made once and reset for every run as at the start of the program.
  static ModelState* const state = new ModelState;
  ModelRunCheck check;
  RunParameters values{};
  const std::string initdat = made_input(data, size, values);
  check.fault = out_of_range_item(values);
  if (!check.fault.empty()) return check;
  const OneThread one_thread;
  const PrivateDirectory directory;
  {
    std::ofstream input(input_file_name, std::ios::binary);
    input << initdat;
  }
  std::FILE* console = std::fopen("/dev/null", "w");
  if (console == nullptr) throw RunError("cannot open /dev/null");
  reset_model_state(*state);
  try {
    text::TextUnits units(console, nullptr);
    check.ending = run_simulation(*state, units) == RunOutcome::completed ? ModelRunEnding::completed
                                                                          : ModelRunEnding::stopped_small_grid;
  } catch (const NonFiniteStateError& error) {
    check.ending = ModelRunEnding::not_finite;
    check.message = error.what();
  } catch (const RunError& error) {
    check.ending = ModelRunEnding::refused;
    check.message = error.what();
  } catch (const std::exception& error) {
    check.fault = std::string("the run ended with an error that is not a RunError: ") + error.what();
  }
  std::fclose(console);
  if (!check.fault.empty()) return check;
  const bool completed = check.ending == ModelRunEnding::completed;
  if (completed) check.fault = non_finite_field(*state);
  if (check.fault.empty()) check.fault = unsound_files(directory.path(), values, completed);
  return check;
}

}  // namespace bhs
