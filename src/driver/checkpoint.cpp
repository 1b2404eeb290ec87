// Writing, checking and restoring the checkpoint of a run, cutting the time
// series back to the checkpoint, and the SIGTERM request to stop at the end of
// a step. The layout of the file is described in checkpoint.h; the scalars and
// fields it holds are listed once, in `visit_kept_scalars` and `kept_fields`,
// which both the writer and the reader walk.
#include "driver/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "driver/process_life.h"
#include "driver/run_directory.h"
#include "model/run_error.h"
#include "model/run_files.h"
#include "output/file_io.h"
#include "output/text_format.h"

namespace bhs {
namespace {

constexpr char magic[8] = {'B', 'H', 'S', 'C', 'K', 'P', 'T', '\0'};
constexpr std::size_t buffer_capacity = std::size_t(1) << 20;
constexpr std::size_t checksum_size = sizeof(std::uint64_t);
constexpr std::size_t longest_version = 64;
// Longer checkpoint intervals (about 19 years) are taken as this one, which
// the clock's nanosecond count still holds.
constexpr double longest_interval_minutes = 1.0e7;
// The time series of the longest run is a few megabytes; a "temper.dat"
// beyond this is not one.
constexpr std::size_t longest_time_series = std::size_t(1) << 30;

[[noreturn]] void refuse(const std::string& reason) { throw RunError(std::string("cannot resume: ") + reason); }

// The persistent fields, in file order.
template <class State>
auto kept_fields(State& state) {
  return std::array{&state.temperature, &state.concentration, &state.pressure, &state.velocity_x,
                    &state.velocity_y,  &state.velocity_z,    &state.density,  &state.viscosity};
}
constexpr std::size_t kept_field_count = std::tuple_size_v<decltype(kept_fields(std::declval<ModelState&>()))>;

// Calls item(value) for every kept scalar in file order; each is a 4-byte
// int or float. `results_written` is the flag of the run place.
template <class State, class Flag, class Item>
constexpr void visit_kept_scalars(State& state, Flag& results_written, Item&& item) {
  item(state.clock.time);
  item(state.clock.heat_production);
  item(state.clock.output_pass);
  item(state.clock.steps_in_pass);
  item(state.clock.step);
  item(state.clock.time_series_records);
  item(results_written);
  item(state.flow.pseudo_time_step);
  item(state.flow.sweep_count);
  item(state.flow.max_speed);
  item(state.flow.largest_change);
  item(state.flow.layer_iterations);
  item(state.solute_pass_count);
}
// The scalars of the state that the checkpoint keeps, apart from the fields.
struct KeptScalars {
  Clock clock{};
  FlowScalars flow{};
  int solute_pass_count = 0;
};

constexpr std::size_t count_kept_scalars() {
  KeptScalars scalars{};
  std::int32_t results_written = 0;
  std::size_t count = 0;
  visit_kept_scalars(scalars, results_written, [&count](auto&) { ++count; });
  return count;
}
constexpr std::size_t kept_scalar_count = count_kept_scalars();

// The largest grid a run with refinement `refine` can have: the capacities
// of "Initdat" refined (its layers at least max_refined_layers), each bounded
// by a 32-bit count as refine_grid bounds the refined grid.
struct GridBound {
  int nx, ny, nz;
  bool holds(std::int64_t x, std::int64_t y, std::int64_t z) const {
    return x >= 1 && x <= nx && y >= 1 && y <= ny && z >= 1 && z <= nz && x * y <= INT_MAX && x * y <= INT_MAX / z;
  }
  // The most nodes such a grid has.
  int most_nodes() const {
    return static_cast<int>(std::min<double>(double(nx) * double(ny) * double(nz), double(INT_MAX)));
  }
};
GridBound largest_grid(int refine) {
  const auto refined = [refine](int nodes) {
    return static_cast<int>(std::min<std::int64_t>(std::int64_t(refine < 1 ? 1 : refine) * (nodes - 1) + 1, INT_MAX));
  };
  return {refined(max_nx), refined(max_ny), std::max(refined(max_nz), max_refined_layers)};
}

std::size_t field_bytes(int nx, int ny, int nz) {
  return std::size_t(kept_field_count) * std::size_t(nx) * std::size_t(ny) * std::size_t(nz) * sizeof(float);
}

// Bytes from the start of the file to nx ny nz, for a version text of `length`.
std::size_t grid_offset(std::size_t version_length) {
  return sizeof magic + 2 * sizeof(std::uint32_t) + version_length + sizeof(std::uint64_t);
}

// Bytes of the seed, the scope bits and the flow mode.
constexpr std::size_t perturbation_bytes = sizeof(std::uint64_t) + 2 * sizeof(std::uint32_t);
// Bytes of the run record's length; the longest record.
constexpr std::size_t record_length_bytes = sizeof(std::uint32_t);
constexpr std::size_t longest_record_bytes = std::size_t(1) << 20;
// The result files of an output time are each far smaller than this.
constexpr std::size_t longest_result_file = std::size_t(1) << 30;

bool format_is_read(std::uint32_t format) { return format == checkpoint_format_version; }

// Bytes from the start of the file to the run record's length.
std::size_t record_offset(std::size_t version_length) {
  return grid_offset(version_length) + 3 * sizeof(std::int32_t) + kept_scalar_count * 4 + perturbation_bytes;
}

// The size of a whole checkpoint whose run record holds `record_bytes`.
std::size_t whole_size(std::size_t version_length, int nx, int ny, int nz, std::size_t record_bytes = 0) {
  return record_offset(version_length) + record_length_bytes + record_bytes + field_bytes(nx, ny, nz) + checksum_size;
}

// Appends the bytes of `value` to `bytes`.
template <class T>
void append(std::string& bytes, const T& value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void append_text(std::string& bytes, const std::string& text) {
  append(bytes, static_cast<std::uint32_t>(text.size()));
  bytes += text;
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads 4 or 8 bytes at `offset` of a string known to hold them.
template <class T>
T value_at(const std::string& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace

std::uint64_t byte_checksum(const void* bytes, std::size_t count, std::uint64_t checksum) {
  const auto* byte = static_cast<const unsigned char*>(bytes);
  for (std::size_t n = 0; n < count; ++n) {
    checksum ^= byte[n];
    checksum *= 0x100000001b3ull;
  }
  return checksum;
}

// ---------------------------------------------------------------------------
// CheckpointWriter

CheckpointWriter::CheckpointWriter(std::uint64_t initdat_checksum, double interval_minutes, FlowMode flow,
                                   RunRecord record, bool flow_check)
    : initdat_checksum_(initdat_checksum),
      flow_(flow),
      record_(std::move(record)),
      interval_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double, std::ratio<60>>(std::min(interval_minutes, longest_interval_minutes)))),
      last_written_(std::chrono::steady_clock::now()),
      file_(buffer_capacity) {
  // A new run vouches for its time series (and flow check) from the start;
  // a resumed one goes on with its checkpoint's.
  for (const char* name : {time_series_file_name, flow_check_file_name}) {
    const bool followed = name == time_series_file_name || flow_check;
    const bool known = std::any_of(record_.files.begin(), record_.files.end(),
                                   [name](const VouchedFile& file) { return file.name == name; });
    if (followed && !known) record_.files.push_back(VouchedFile{name, 0, byte_checksum(nullptr, 0), true});
  }
}

namespace {
// The files every output pass writes anew under the same name.
bool rewritten_every_pass(const VouchedFile& file) {
  return file.name == pressure_grid_file_name || file.name == pressure_list_file_name;
}
}  // namespace

bool CheckpointWriter::after_step(const ModelState& state) {
  const bool stop = stop_requested();
  // The last step of a pass always ends with a checkpoint, which no longer
  // vouches for the files the pass's results rewrite: a run stopped while
  // or after they are written, before the checkpoint of the pass, goes on
  // from here, over its own new versions of them.
  const bool last_step = state.clock.step == state.clock.steps_in_pass;
  if (last_step) std::erase_if(record_.files, rewritten_every_pass);
  if (stop || last_step || std::chrono::steady_clock::now() - last_written_ >= interval_) {
    write(state, RunPlace{state.clock.output_pass, state.clock.step, false});
  }
  return stop;
}

bool CheckpointWriter::after_pass(const ModelState& state) {
  vouch_for_results(state.clock.output_pass);
  write(state, RunPlace{state.clock.output_pass, state.clock.step, true});
  return stop_requested();
}

void CheckpointWriter::put(const void* bytes, std::size_t count) {
  checksum_ = byte_checksum(bytes, count, checksum_);
  file_.put(bytes, count);
}

void CheckpointWriter::follow(VouchedFile& file) {
  const Descriptor input{::open(file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (input.fd < 0) return;  // not made yet (the flow check before its first row)
  struct stat status {};
  if (::fstat(input.fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
  char bytes[1 << 14];
  for (;;) {
    const ssize_t n = ::pread(input.fd, bytes, sizeof bytes, static_cast<off_t>(file.size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_file_error("read", file.name, errno);
    if (n == 0) break;
    file.checksum = byte_checksum(bytes, std::size_t(n), file.checksum);
    file.size += std::uint64_t(n);
  }
}

void CheckpointWriter::vouch_for_results(int pass) {
  const std::array<char, 2> number = text::format_i2(pass);
  const auto vouch = [this](const std::string& name) {
    std::string bytes;
    try {
      bytes = read_bounded_file(name, longest_result_file, "result file");
    } catch (const RunError&) {
      return;  // a file an output time does not write
    }
    record_.files.push_back(VouchedFile{name, bytes.size(), byte_checksum(bytes.data(), bytes.size()), false});
  };
  for (const NumberedFileName& file : numbered_result_files) vouch(numbered_file_name(file, number));
  // The pressure files hold the latest pass's version only.
  std::erase_if(record_.files, rewritten_every_pass);
  vouch(pressure_list_file_name);
  vouch(pressure_grid_file_name);
}

void CheckpointWriter::write(const ModelState& state, const RunPlace& place) {
  // Removes the temporary file unless it was renamed over the checkpoint.
  FileReplacement replacement(checkpoint_file_name);
  if (!file_.open_new(replacement, checkpoint_file_name)) {
    throw_file_error("create a temporary file for", checkpoint_file_name, errno);
  }
  checksum_ = byte_checksum(nullptr, 0);

  const RunParameters& run = state.run;
  const char* version = BOREHOLESIM_VERSION;
  const std::uint32_t version_length = std::uint32_t(std::strlen(version));
  const Perturbation& perturbation = state.perturbation;
  const std::uint32_t format = checkpoint_format_version;
  put(magic, sizeof magic);
  put(&format, sizeof format);
  put(&version_length, sizeof version_length);
  put(version, version_length);
  put(&initdat_checksum_, sizeof initdat_checksum_);
  const std::int32_t extent[3] = {run.nx, run.ny, run.nz};
  put(extent, sizeof extent);
  const std::int32_t results_written = place.results_written ? 1 : 0;
  visit_kept_scalars(state, results_written, [this](const auto& value) {
    static_assert(sizeof value == 4);
    put(&value, sizeof value);
  });
  put(&perturbation.seed, sizeof perturbation.seed);
  put(&perturbation.scopes, sizeof perturbation.scopes);
  const auto flow = static_cast<std::uint32_t>(flow_);
  put(&flow, sizeof flow);
  // The run's record: its identity, whether it is complete, and the files as
  // they are now.
  record_bytes_.clear();
  append_text(record_bytes_, record_.identity);
  append(record_bytes_, std::uint32_t(place.results_written && place.pass == run.output_count ? 1 : 0));
  append(record_bytes_, static_cast<std::uint32_t>(record_.files.size()));
  for (VouchedFile& file : record_.files) {
    if (file.growing) follow(file);
    append_text(record_bytes_, file.name);
    append(record_bytes_, file.size);
    append(record_bytes_, file.checksum);
    append(record_bytes_, std::uint32_t(file.growing ? 1 : 0));
  }
  const auto record_length = static_cast<std::uint32_t>(record_bytes_.size());
  put(&record_length, sizeof record_length);
  put(record_bytes_.data(), record_bytes_.size());
  for (const Field<float>* field : kept_fields(state)) {
    for (int k = 1; k <= run.nz; ++k)
      for (int j = 1; j <= run.ny; ++j) put(&(*field)(1, j, k), std::size_t(run.nx) * sizeof(float));
  }
  const std::uint64_t checksum = checksum_;
  put(&checksum, sizeof checksum);
  file_.sync();
  file_.close();
  // The rename itself reaches the disk with the directory.
  replacement.commit(Durability::synced);
  last_written_ = std::chrono::steady_clock::now();
}

// ---------------------------------------------------------------------------
// CheckpointReader

CheckpointReader::CheckpointReader(std::uint64_t initdat_checksum, int refine) {
  const std::string name = quoted(checkpoint_file_name);
  const GridBound bound = largest_grid(refine);
  // Opened without waiting, a regular file no larger than the checkpoint of
  // the largest grid: a FIFO, a device or a directory in its place is named
  // at once instead of blocking or filling the memory.
  struct stat status {};
  if (::lstat(checkpoint_file_name, &status) != 0 && errno == ENOENT) {
    refuse("there is no checkpoint " + name + " in this directory (start the run without --resume)");
  }
  try {
    bytes_ =
        read_bounded_file(checkpoint_file_name,
                          whole_size(longest_version, bound.most_nodes(), 1, 1) + longest_record_bytes, "checkpoint");
  } catch (const RunError& error) {
    refuse(error.what());
  }
  const std::string& b = bytes_;
  if (b.size() < sizeof magic) refuse(name + " is truncated");
  if (std::memcmp(b.data(), magic, sizeof magic) != 0) refuse(name + " is not a checkpoint of boreholesim");

  // Whole and unchanged? Otherwise tell a cut-off file from a damaged one by
  // the size its header announces.
  const bool whole =
      b.size() >= sizeof magic + checksum_size &&
      byte_checksum(b.data(), b.size() - checksum_size) == value_at<std::uint64_t>(b, b.size() - checksum_size);
  if (!whole) {
    // A header cut short, or a size below the one the header announces, is a
    // truncated file; anything else is damage.
    if (b.size() < sizeof magic + 8) refuse(name + " is truncated (" + std::to_string(b.size()) + " bytes)");
    const auto format = value_at<std::uint32_t>(b, sizeof magic);
    const auto version_length = value_at<std::uint32_t>(b, sizeof magic + 4);
    const std::size_t grid_at = grid_offset(version_length);
    if (format_is_read(format) && version_length <= longest_version) {
      if (b.size() < grid_at + 12) refuse(name + " is truncated (" + std::to_string(b.size()) + " bytes)");
      const auto nx = value_at<std::int32_t>(b, grid_at);
      const auto ny = value_at<std::int32_t>(b, grid_at + 4);
      const auto nz = value_at<std::int32_t>(b, grid_at + 8);
      const std::size_t record_at = record_offset(version_length);
      if (b.size() < record_at + record_length_bytes) {
        refuse(name + " is truncated (" + std::to_string(b.size()) + " bytes)");
      }
      const auto record_bytes = value_at<std::uint32_t>(b, record_at);
      if (bound.holds(nx, ny, nz) && record_bytes <= longest_record_bytes) {
        const std::size_t expected = whole_size(version_length, nx, ny, nz, record_bytes);
        // A size that fits a whole checkpoint of some grid, though not of the
        // one announced, means a damaged header rather than a cut-off file.
        const std::size_t empty_grid = whole_size(version_length, 0, 0, 0, record_bytes);
        const std::size_t per_node = field_bytes(1, 1, 1);
        const bool fits_a_grid = b.size() > empty_grid && (b.size() - empty_grid) % per_node == 0;
        if (b.size() < expected && !fits_a_grid) {
          refuse(name + " is truncated (" + std::to_string(b.size()) + " of " + std::to_string(expected) + " bytes)");
        }
      }
    }
    refuse(name + " is corrupt (its checksum does not match its contents)");
  }

  const auto format = value_at<std::uint32_t>(b, sizeof magic);
  if (!format_is_read(format)) {
    refuse(name + " has checkpoint format " + std::to_string(format) + "; this program reads format " +
           std::to_string(checkpoint_format_version) +
           ", which binds a checkpoint to its run's options and files (start the run anew)");
  }
  const auto version_length = value_at<std::uint32_t>(b, sizeof magic + 4);
  if (version_length > longest_version || b.size() < grid_offset(version_length) + 12) {
    refuse(name + " is corrupt (its header is unreadable)");
  }
  const std::string version = b.substr(sizeof magic + 8, version_length);
  if (version != BOREHOLESIM_VERSION) {
    refuse(name + " was written by boreholesim " + version + "; this is boreholesim " + BOREHOLESIM_VERSION);
  }
  const std::size_t input_at = sizeof magic + 8 + version_length;
  if (value_at<std::uint64_t>(b, input_at) != initdat_checksum) {
    refuse(name + " belongs to another \"Initdat\" (the input has changed since it was written)");
  }
  payload_start_ = grid_offset(version_length);
  const auto nx = value_at<std::int32_t>(b, payload_start_);
  const auto ny = value_at<std::int32_t>(b, payload_start_ + 4);
  const auto nz = value_at<std::int32_t>(b, payload_start_ + 8);
  const std::size_t record_at = record_offset(version_length);
  const auto record_bytes = b.size() >= record_at + record_length_bytes ? value_at<std::uint32_t>(b, record_at) : 0;
  // A whole checkpoint of a grid larger than this run can have was written by
  // a run with other options (a finer refinement).
  const bool positive = nx >= 1 && ny >= 1 && nz >= 1 && record_bytes <= longest_record_bytes;
  if (positive && !bound.holds(nx, ny, nz) && double(nx) * double(ny) * double(nz) <= double(INT_MAX) &&
      b.size() == whole_size(version_length, nx, ny, nz, record_bytes)) {
    refuse(name + " holds a grid of " + std::to_string(nx) + " x " + std::to_string(ny) + " x " + std::to_string(nz) +
           " nodes, more than a run with these options has (resume with the options the run "
           "was started with)");
  }
  if (!bound.holds(nx, ny, nz) || record_bytes > longest_record_bytes ||
      b.size() != whole_size(version_length, nx, ny, nz, record_bytes)) {
    refuse(name + " is corrupt (its grid does not match its size)");
  }

  // The run place and the clock, read into a scratch set of the scalars.
  KeptScalars scalars;
  std::int32_t results_written = 0;
  std::size_t offset = payload_start_ + 12;
  visit_kept_scalars(scalars, results_written, [&](auto& value) {
    std::memcpy(&value, b.data() + offset, sizeof value);
    offset += sizeof value;
  });
  {
    perturbation_.seed = value_at<std::uint64_t>(b, offset);
    perturbation_.scopes = value_at<std::uint32_t>(b, offset + sizeof(std::uint64_t));
    if ((perturbation_.scopes & ~std::uint32_t(perturb_all)) != 0)
      refuse(name + " is corrupt (its perturbation is impossible)");
    const auto flow = value_at<std::uint32_t>(b, offset + sizeof(std::uint64_t) + sizeof(std::uint32_t));
    if (flow > static_cast<std::uint32_t>(FlowMode::steady)) refuse(name + " is corrupt (its flow mode is impossible)");
    flow_ = static_cast<FlowMode>(flow);
  }
  read_record(b.substr(record_at + record_length_bytes, record_bytes), name);
  fields_start_ = record_at + record_length_bytes + record_bytes;
  place_ = RunPlace{scalars.clock.output_pass, scalars.clock.step, results_written != 0};
  time_series_records_ = scalars.clock.time_series_records;
  model_time_ = scalars.clock.time;
  if (place_.pass < 1 || place_.pass > max_output_count || place_.steps_done < 0 ||
      place_.steps_done > scalars.clock.steps_in_pass || time_series_records_ < 0) {
    refuse(name + " is corrupt (its run place is impossible)");
  }
}

void CheckpointReader::read_record(const std::string& b, const std::string& name) {
  std::size_t offset = 0;
  const std::size_t end = b.size();
  const auto take = [&](std::size_t count) {
    if (count > end - offset) refuse(name + " is corrupt (its run record is unreadable)");
    const std::size_t at = offset;
    offset += count;
    return at;
  };
  const auto text = [&]() {
    const auto length = value_at<std::uint32_t>(b, take(sizeof(std::uint32_t)));
    return b.substr(take(length), length);
  };
  record_.identity = text();
  complete_ = value_at<std::uint32_t>(b, take(sizeof(std::uint32_t))) == 1;
  const auto count = value_at<std::uint32_t>(b, take(sizeof(std::uint32_t)));
  for (std::uint32_t n = 0; n < count; ++n) {
    VouchedFile file;
    file.name = text();
    file.size = value_at<std::uint64_t>(b, take(sizeof(std::uint64_t)));
    file.checksum = value_at<std::uint64_t>(b, take(sizeof(std::uint64_t)));
    file.growing = value_at<std::uint32_t>(b, take(sizeof(std::uint32_t))) == 1;
    if (file.name.empty() || file.name.find('/') != std::string::npos || names_a_run_file(file.name) == false) {
      refuse(name + " is corrupt (it vouches for a file that is not the run's)");
    }
    record_.files.push_back(std::move(file));
  }
  if (offset != end) refuse(name + " is corrupt (its run record does not end where the file does)");
}

void CheckpointReader::require_identity(const std::string& asked) const {
  if (asked == record_.identity) return;
  // The first option that differs, line by line ("--flow=steady").
  std::size_t at = 0;
  while (at < asked.size() && at < record_.identity.size() && asked[at] == record_.identity[at]) ++at;
  const auto line_at = [at](const std::string& text) {
    const std::size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t first = start == std::string::npos || at == 0 ? 0 : start + 1;
    return text.substr(first, text.find('\n', first) - first);
  };
  refuse(quoted(checkpoint_file_name) + " belongs to a run with " + line_at(record_.identity) + ", not with " +
         line_at(asked) + " (resume with the options the run was started with)");
}

void CheckpointReader::require_vouched_files() const {
  for (const VouchedFile& file : record_.files) {
    std::string bytes;
    try {
      bytes = read_bounded_file(file.name, longest_result_file, "result file");
    } catch (const RunError& error) {
      if (file.size == 0 && file.growing) continue;  // not made before the checkpoint
      refuse(std::string("the checkpoint vouches for ") + quoted(file.name) + ", which cannot be read (" +
             error.what() + ")");
    }
    // A time series shorter than the checkpoint's is refused with the
    // records it lacks (cut_time_series).
    if (file.name == time_series_file_name && bytes.size() < file.size) continue;
    const bool same = file.growing ? bytes.size() >= file.size : bytes.size() == file.size;
    if (!same || byte_checksum(bytes.data(), std::size_t(file.size)) != file.checksum) {
      refuse(quoted(file.name) + " is not the file " + quoted(checkpoint_file_name) +
             " vouches for: another run has written this directory since the checkpoint (start the run anew)");
    }
  }
}

void CheckpointReader::restore(ModelState& state) const {
  const RunParameters& run = state.run;
  const std::string& b = bytes_;
  if (value_at<std::int32_t>(b, payload_start_) != run.nx || value_at<std::int32_t>(b, payload_start_ + 4) != run.ny ||
      value_at<std::int32_t>(b, payload_start_ + 8) != run.nz) {
    refuse(quoted(checkpoint_file_name) + " was written for another grid");
  }
  std::int32_t results_written = 0;
  std::size_t offset = payload_start_ + 12;
  visit_kept_scalars(state, results_written, [&](auto& value) {
    std::memcpy(&value, b.data() + offset, sizeof value);
    offset += sizeof value;
  });
  offset = fields_start_;
  for (Field<float>* field : kept_fields(state)) {
    for (int k = 1; k <= run.nz; ++k) {
      for (int j = 1; j <= run.ny; ++j) {
        const std::size_t count = std::size_t(run.nx) * sizeof(float);
        std::memcpy(&(*field)(1, j, k), b.data() + offset, count);
        offset += count;
      }
    }
  }
}

void CheckpointReader::continue_perturbation(Perturbation& asked) const {
  const bool same = asked.scopes == perturbation_.scopes && asked.seed == perturbation_.seed;
  if (asked.active() && !same) {
    refuse(quoted(checkpoint_file_name) + " belongs to a run " +
           (perturbation_.active() ? "perturbed with " + describe_perturbation(perturbation_) : "without --perturb") +
           ", not to one perturbed with " + describe_perturbation(asked) +
           " (resume without --perturb or with the same)");
  }
  asked = perturbation_;
}

void CheckpointReader::require_flow(FlowMode asked) const {
  if (asked == flow_) return;
  const auto name = [](FlowMode flow) {
    return flow == FlowMode::steady ? "--flow=steady" : "the march (--flow=march)";
  };
  refuse(quoted(checkpoint_file_name) + " belongs to a run with " + name(flow_) + ", not with " + name(asked) +
         " (resume with the flow the run was started with)");
}

// ---------------------------------------------------------------------------
// The time series

void cut_time_series(std::int64_t records) {
  const char* name = time_series_file_name;
  std::string series;
  try {
    series = read_bounded_file(name, longest_time_series, "time series");
  } catch (const RunError& error) {
    refuse(std::string("the checkpoint has seen ") + std::to_string(records) + " records of " + quoted(name) +
           ", which cannot be read (" + error.what() + ")");
  }
  // The end of record `records`: the byte after its CR LF.
  std::int64_t found = 0;
  std::int64_t offset = 0;
  char previous = '\0';
  for (std::size_t at = 0; found < records && at < series.size(); ++at) {
    const char c = series[at];
    ++offset;
    if (previous == '\r' && c == '\n') ++found;
    previous = c;
  }
  if (found < records) {
    refuse(quoted(name) + " holds " + std::to_string(found) + " records, fewer than the " + std::to_string(records) +
           " the checkpoint has seen");
  }
  if (static_cast<std::int64_t>(series.size()) > offset && ::truncate(name, offset) != 0) {
    throw_file_error("cut back", name, errno);
  }
}

}  // namespace bhs
