// The field file of a run (NetCDF-4, CF-1.8), written through the NetCDF C
// library.
//
// Layout:
//   dimensions  time (unlimited), z (nz), y (ny), x (nx), well (4)
//   coordinates x(x), y(y): node coordinates (m) from the centre of the first
//               well; z(z): height above the bottom of the block, (k - 1) dz (m);
//               time(time): the model clock at the output time (years)
//   fields      F(time, z, y, x), 32-bit reals, one chunk per layer, byte
//               shuffle and deflate: the values of the model nodes as stored,
//               F(t, k-1, j-1, i-1) = field(i, j, k)
//   constants   reference column (z), well centres (well), well radius, the
//               heights of the waste zone's bottom, top and middle layer
//   attributes  Conventions, title, source, history and the text of "Initdat"
//               (and, for a perturbed run, its seed and scope in "perturbation")
//
// The values are copied, never recomputed: the file holds exactly the node
// values from which the text result files of the same output time are drawn.
#include "output/field_file.h"

#include <fcntl.h>
#include <netcdf.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "model/run_error.h"
#include "model/run_files.h"
#include "output/file_io.h"

namespace bhs {

namespace {

// Compression of the field chunks: deflate level 1 after the byte shuffle
// keeps nearly all of the size reduction of the higher levels at a fraction of
// their time (the mantissas of the fields are what is left to compress).
constexpr int deflate_level = 1;

// The name of the working file beside `path`, ".NAME.writing": the file the
// library writes, never read as a result.
std::string working_name_for(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t base_start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, base_start) + "." + path.substr(base_start) + ".writing";
}

// The names, units and meanings of the variables and attributes, from
// output/field_variables.def: `field_attribute::Initdat` is the name
// "Initdat", `field_variable::z` the name, units and long name of the heights.
struct VariableDescription {
  const char* name;
  const char* units;
  const char* long_name;
};

namespace field_attribute {
#define BHS_FIELD_ATTRIBUTE(name, meaning) constexpr char name[] = #name;
#include "output/field_variables.def"
}  // namespace field_attribute

namespace field_dimension {
#define BHS_FIELD_DIMENSION(name, meaning) constexpr char name[] = #name;
#include "output/field_variables.def"
}  // namespace field_dimension

namespace field_variable {
#define BHS_FIELD_COORDINATE(name, units, long_name) constexpr VariableDescription name{#name, units, long_name};
#define BHS_FIELD_CONSTANT(name, dimension, units, long_name) \
  constexpr VariableDescription name{#name, units, long_name};
#include "output/field_variables.def"
}  // namespace field_variable

struct FieldDescription {
  const char* name;
  const char* long_name;
  const char* units;
  const char* standard_name;  // "" where the CF table has no name for the quantity
  const char* comment;        // nullptr for none
  Field<float> ModelState::*field;
};

constexpr const char* no_note = nullptr;
#define BHS_FIELD_NOTE(note, text) constexpr const char* note = text;
#include "output/field_variables.def"

constexpr FieldDescription field_descriptions[] = {
#define BHS_NODE_FIELD(name, member, units, standard_name, long_name, note) \
  {#name, long_name, units, standard_name, note, &ModelState::member},
#include "output/field_variables.def"
};

int put_text(int file_id, int variable, const char* name, const std::string& text) {
  return nc_put_att_text(file_id, variable, name, text.size(), text.c_str());
}

std::string utc_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

void FieldFile::check_destination(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const auto refuse = [&path](const std::string& problem) {
    throw RunError("cannot write the field file " + quoted(path) + ": " + problem);
  };
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0) refuse("its directory " + quoted(directory) + " does not exist");
  if (!S_ISDIR(status.st_mode)) refuse(quoted(directory) + " is not a directory");
  if (::access(directory.c_str(), W_OK | X_OK) != 0) {
    refuse("no new file can be made in its directory " + quoted(directory) + " (" + std::strerror(errno) + ")");
  }
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) refuse("it is a directory");
  // The file is replaced by rename: a device, a FIFO, a file with another
  // link or of another user under the name would be replaced by a new file.
  const std::string not_ours = entry_not_ours(path, true);
  if (!not_ours.empty()) refuse(not_ours + "; nothing was written");
  for (const std::string& temporary : {temporary_name_for(path), working_name_for(path)}) {
    const std::string in_the_way = temporary_name_in_the_way(temporary);
    if (!in_the_way.empty()) refuse("its temporary name " + quoted(temporary) + " is taken: " + in_the_way);
  }
}

FieldFile::FieldFile(std::string path)
    : path_(std::move(path)), replacement_(path_), working_(path_, working_name_for(path_)) {}

FieldFile::~FieldFile() { discard(); }

void FieldFile::check(int status, const char* action) {
  if (status == NC_NOERR) {
    // A later failure then finds in errno what the system said during the call that failed.
    errno = 0;
    return;
  }
  // The library names a failed write of its storage layer only as "HDF
  // error"; the system's error of that write says what happened.
  const int system_error = errno;
  const bool disk_error = system_error == ENOSPC || system_error == EDQUOT || system_error == EIO ||
                          system_error == EFBIG || status == NC_EHDFERR;
  fail(std::string("cannot ") + action + " the field file " + quoted(path_) + ": " +
       (disk_error && system_error != 0 ? file_error_reason(system_error) : nc_strerror(status)));
}

void FieldFile::fail(std::string message) {
  abandon();
  // The file under the final name is the last complete version: the output
  // time that failed was being written under the temporary name, now removed.
  if (output_times_written_ > 0) {
    message += "; the field file keeps its " + std::to_string(output_times_written_) + " complete output time" +
               (output_times_written_ == 1 ? "" : "s");
  }
  throw RunError(message);
}

// Closes the file after a failure; a file not yet named is removed.
void FieldFile::discard() noexcept {
  if (file_id_ >= 0) nc_close(file_id_);
  file_id_ = -1;
  close_working_descriptor();
  working_.abandon();
  replacement_.abandon();  // no-op once the file has its name
}

void FieldFile::give_up_working_file() noexcept {
  if (file_id_ >= 0) open_in_library_ = true;
  file_id_ = -1;
  close_working_descriptor();
  working_.abandon();
}

void FieldFile::close_working_descriptor() noexcept {
  if (working_descriptor_ >= 0) ::close(working_descriptor_);
  working_descriptor_ = -1;
}

void FieldFile::abandon() noexcept {
  give_up_working_file();
  replacement_.abandon();  // no-op once the file has its name
}

void FieldFile::set_up(const ModelState& state, const std::string& input_text) {
  const RunParameters& run = state.run;
  const Grid& grid = state.grid;
  const ReferenceColumn& column = state.column;
  const std::size_t layer_nodes = std::size_t(run.nx) * std::size_t(run.ny);
  if (layer_.size() < layer_nodes) layer_.resize(layer_nodes);
  if (continued_times_ >= 0) {
    continue_file(state, input_text);
    return;
  }

  // The working file is created here, as a new file under a free name (a
  // link or any other entry in its place is never written through), and the
  // library is given this very file through its descriptor's name in /proc:
  // whatever happens to the name meanwhile, the library writes nothing else.
  working_descriptor_ = working_.create();
  if (working_descriptor_ < 0) {
    const int error_number = errno;
    const std::string in_the_way = error_number == EEXIST ? temporary_name_in_the_way(working_.temporary_name()) : "";
    const std::string message = "cannot create the field file " + quoted(path_) + ": " +
                                (in_the_way.empty() ? file_error_reason(error_number)
                                                    : quoted(working_.temporary_name()) +
                                                          " is in the way: " + in_the_way + "; it is left as it is");
    discard();
    throw RunError(message);
  }
  const std::string own_file = "/proc/self/fd/" + std::to_string(working_descriptor_);
  const std::string library_path = ::access(own_file.c_str(), W_OK) == 0 ? own_file : working_.temporary_name();
  check(nc_create(library_path.c_str(), NC_NETCDF4 | NC_CLOBBER, &file_id_), "create");
  const int id = file_id_;
  int old_fill = 0;
  check(nc_set_fill(id, NC_NOFILL, &old_fill), "define");

  // Global attributes.
  check(put_text(id, NC_GLOBAL, field_attribute::Conventions, "CF-1.8"), "define");
  check(put_text(id, NC_GLOBAL, field_attribute::title,
                 "Temperature, groundwater flow and radionuclide concentration in the rock around four "
                 "waste boreholes"),
        "define");
  check(put_text(id, NC_GLOBAL, field_attribute::source, std::string("boreholesim ") + BOREHOLESIM_VERSION), "define");
  check(put_text(id, NC_GLOBAL, field_attribute::history,
                 utc_timestamp() + ": boreholesim " + BOREHOLESIM_VERSION + " --fields " + path_),
        "define");
  check(put_text(id, NC_GLOBAL, field_attribute::comment,
                 "Quarter-symmetric block: the planes x = 0 and y = 0 through the centre of the first well are "
                 "symmetry planes. Values are those of the model nodes, not resampled."),
        "define");
  check(put_text(id, NC_GLOBAL, field_attribute::Initdat, input_text), "define");
  if (state.perturbation.active()) {
    check(put_text(id, NC_GLOBAL, field_attribute::perturbation,
                   "random rounding of the stored fields after each update (--perturb), " +
                       describe_perturbation(state.perturbation) +
                       "; the values differ from an unperturbed run in their last digits on purpose"),
          "define");
  }
  if (!flow_note_.empty()) check(put_text(id, NC_GLOBAL, field_attribute::flow, flow_note_), "define");
  if (!grid_note_.empty()) check(put_text(id, NC_GLOBAL, field_attribute::grid, grid_note_), "define");
  if (!scheme_note_.empty()) check(put_text(id, NC_GLOBAL, field_attribute::scheme, scheme_note_), "define");

  // Dimensions.
  int time_dim = 0, z_dim = 0, y_dim = 0, x_dim = 0, well_dim = 0;
  check(nc_def_dim(id, field_variable::time.name, NC_UNLIMITED, &time_dim), "define");
  check(nc_def_dim(id, field_variable::z.name, static_cast<std::size_t>(run.nz), &z_dim), "define");
  check(nc_def_dim(id, field_variable::y.name, static_cast<std::size_t>(run.ny), &y_dim), "define");
  check(nc_def_dim(id, field_variable::x.name, static_cast<std::size_t>(run.nx), &x_dim), "define");
  check(nc_def_dim(id, field_dimension::well, 4, &well_dim), "define");

  // Each variable with its long name and units (then its own attributes).
  const auto define_variable = [&](const VariableDescription& variable, int dimension_count, const int* dimensions,
                                   int* variable_id) {
    check(nc_def_var(id, variable.name, NC_FLOAT, dimension_count, dimensions, variable_id), "define");
    check(put_text(id, *variable_id, "long_name", variable.long_name), "define");
    check(put_text(id, *variable_id, "units", variable.units), "define");
  };

  // Coordinate variables.
  int x_var = 0, y_var = 0, z_var = 0;
  define_variable(field_variable::time, 1, &time_dim, &time_variable_);
  check(put_text(id, time_variable_, "axis", "T"), "define");
  check(
      put_text(id, time_variable_, "comment", "the model clock at the output time as it reads, a year being 3.15e7 s"),
      "define");
  define_variable(field_variable::z, 1, &z_dim, &z_var);
  check(put_text(id, z_var, "positive", "up"), "define");
  check(put_text(id, z_var, "axis", "Z"), "define");
  define_variable(field_variable::y, 1, &y_dim, &y_var);
  check(put_text(id, y_var, "axis", "Y"), "define");
  define_variable(field_variable::x, 1, &x_dim, &x_var);
  check(put_text(id, x_var, "axis", "X"), "define");

  // Reference column.
  struct ColumnDescription {
    const VariableDescription& variable;
    const ColumnValues* values;
  };
  const ColumnDescription columns[] = {
      {field_variable::reference_temperature, &column.column_temperature},
      {field_variable::reference_pressure, &column.column_pressure},
      {field_variable::reference_density, &column.column_density},
  };
  int column_vars[3] = {};
  for (int c = 0; c < 3; ++c) define_variable(columns[c].variable, 1, &z_dim, &column_vars[c]);

  // Geometry: the wells and the waste zone.
  int well_x_var = 0, well_y_var = 0, radius_var = 0, bottom_var = 0, top_var = 0, middle_var = 0;
  define_variable(field_variable::well_x, 1, &well_dim, &well_x_var);
  define_variable(field_variable::well_y, 1, &well_dim, &well_y_var);
  define_variable(field_variable::well_radius, 0, nullptr, &radius_var);
  define_variable(field_variable::waste_zone_bottom, 0, nullptr, &bottom_var);
  define_variable(field_variable::waste_zone_top, 0, nullptr, &top_var);
  define_variable(field_variable::waste_zone_middle_layer, 0, nullptr, &middle_var);

  // The fields of each output time: one chunk per layer, shuffled and deflated.
  static_assert(std::size(field_descriptions) == field_count);
  const int dims[4] = {time_dim, z_dim, y_dim, x_dim};
  const std::size_t chunk[4] = {1, 1, static_cast<std::size_t>(run.ny), static_cast<std::size_t>(run.nx)};
  for (int f = 0; f < field_count; ++f) {
    const FieldDescription& field = field_descriptions[f];
    int& var = field_variables_[static_cast<std::size_t>(f)];
    check(nc_def_var(id, field.name, NC_FLOAT, 4, dims, &var), "define");
    check(nc_def_var_chunking(id, var, NC_CHUNKED, chunk), "define");
    check(nc_def_var_deflate(id, var, 1, 1, deflate_level), "define");
    check(put_text(id, var, "long_name", field.long_name), "define");
    check(put_text(id, var, "units", field.units), "define");
    if (*field.standard_name != '\0') check(put_text(id, var, "standard_name", field.standard_name), "define");
    if (field.comment != nullptr) check(put_text(id, var, "comment", field.comment), "define");
  }
  check(nc_enddef(id), "define");

  // Data that do not change with time.
  check(nc_put_var_float(id, x_var, &grid.x(1)), "write");
  check(nc_put_var_float(id, y_var, &grid.y(1)), "write");
  std::vector<float> heights(std::size_t(run.nz));
  for (int k = 1; k <= run.nz; ++k) heights[static_cast<std::size_t>(k - 1)] = static_cast<float>(k - 1) * run.dz;
  check(nc_put_var_float(id, z_var, heights.data()), "write");
  for (int c = 0; c < 3; ++c) check(nc_put_var_float(id, column_vars[c], &(*columns[c].values)(1)), "write");
  float well_x[4], well_y[4];
  for (int w = 1; w <= 4; ++w) {
    well_x[w - 1] = grid.x(grid.well_node_i[static_cast<std::size_t>(w)]);
    well_y[w - 1] = grid.y(grid.well_node_j[static_cast<std::size_t>(w)]);
  }
  check(nc_put_var_float(id, well_x_var, well_x), "write");
  check(nc_put_var_float(id, well_y_var, well_y), "write");
  check(nc_put_var_float(id, radius_var, &run.well_radius), "write");
  const float zone_bottom = run.domain_depth - run.zone_bottom_depth;
  const float zone_top = zone_bottom + run.zone_length;
  const float zone_middle = heights[static_cast<std::size_t>(run.zone_mid_layer - 1)];
  check(nc_put_var_float(id, bottom_var, &zone_bottom), "write");
  check(nc_put_var_float(id, top_var, &zone_top), "write");
  check(nc_put_var_float(id, middle_var, &zone_middle), "write");
}

namespace {

// Refuses (through `refuse`) a field file open as `file_id` that was not
// written from `input_text` or holds fewer than `output_times` output times.
template <class Refuse>
void refuse_unless_continued(int file_id, const std::string& input_text, int output_times, const Refuse& refuse) {
  std::size_t length = 0;
  std::string text;
  if (nc_inq_attlen(file_id, NC_GLOBAL, field_attribute::Initdat, &length) == NC_NOERR && length == input_text.size()) {
    text.resize(length);
    if (nc_get_att_text(file_id, NC_GLOBAL, field_attribute::Initdat, text.data()) != NC_NOERR) text.clear();
  }
  if (text != input_text) refuse("was not written from this \"Initdat\"");
  int time_dimension = 0;
  if (nc_inq_dimid(file_id, field_variable::time.name, &time_dimension) != NC_NOERR ||
      nc_inq_dimlen(file_id, time_dimension, &length) != NC_NOERR) {
    refuse("is not a field file of boreholesim");
  }
  if (length < std::size_t(output_times)) {
    refuse("holds " + std::to_string(length) + " output times, fewer than the " + std::to_string(output_times) +
           " the checkpoint has seen");
  }
}

}  // namespace

void FieldFile::continue_after(int output_times, const std::string& input_text) {
  // Before the first output time there is nothing to continue: the file is
  // made anew, and a file under the name stays until it is replaced.
  if (output_times == 0) return;
  continued_times_ = output_times;
  const auto refuse = [this](const std::string& problem) { refuse_continuation(problem); };
  struct stat status {};
  if (::lstat(path_.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    refuse(::lstat(path_.c_str(), &status) != 0 ? "is missing" : "is not a regular file");
  }
  int file_id = -1;
  if (nc_open(path_.c_str(), NC_NOWRITE, &file_id) != NC_NOERR) refuse("is not a whole NetCDF file");
  try {
    refuse_unless_continued(file_id, input_text, output_times, refuse);
  } catch (...) {
    nc_close(file_id);
    throw;
  }
  nc_close(file_id);
}

void FieldFile::refuse_continuation(const std::string& problem) {
  discard();
  throw RunError("cannot resume: the field file " + quoted(path_) + " " + problem +
                 ", so the run's output times before the checkpoint are not there to continue (start the run "
                 "anew)");
}

// A resumed run's field file: the file under the name, made by this run
// from this input on this grid and holding at least the output times the
// checkpoint has seen, is copied into the working file, which the library
// opens to add the output times from there on (one written again after the
// checkpoint is overwritten with the same values).
void FieldFile::continue_file(const ModelState& state, const std::string& input_text) {
  const RunParameters& run = state.run;
  const auto refuse = [this](const std::string& problem) { refuse_continuation(problem); };
  const int source = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (source < 0) refuse("cannot be read (" + file_error_reason(errno) + ")");
  struct stat status {};
  if (::fstat(source, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(source);
    refuse("is not a regular file");
  }
  const int copy_error =
      copy_whole_file(source, working_, std::as_writable_bytes(std::span(layer_.data(), layer_.size())));
  ::close(source);
  if (copy_error != 0) {
    discard();
    throw RunError("cannot write the field file " + quoted(path_) + ": " + file_error_reason(copy_error));
  }
  // The working file was made new by the copy; it is opened again without
  // following a link and given to the library through its descriptor.
  working_descriptor_ = ::open(working_.temporary_name().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (working_descriptor_ < 0) refuse("cannot be copied (" + file_error_reason(errno) + ")");
  const std::string own_file = "/proc/self/fd/" + std::to_string(working_descriptor_);
  const std::string library_path = ::access(own_file.c_str(), W_OK) == 0 ? own_file : working_.temporary_name();
  if (nc_open(library_path.c_str(), NC_WRITE, &file_id_) != NC_NOERR) {
    file_id_ = -1;
    refuse("is not a whole NetCDF file");
  }
  // The checks of `continue_after` again, on the copy, and the same grid.
  refuse_unless_continued(file_id_, input_text, continued_times_, refuse);
  std::size_t length = 0;
  const std::pair<const char*, int> dimensions[] = {
      {field_variable::x.name, run.nx}, {field_variable::y.name, run.ny}, {field_variable::z.name, run.nz}};
  for (const auto& [name, nodes] : dimensions) {
    int dimension = 0;
    if (nc_inq_dimid(file_id_, name, &dimension) != NC_NOERR ||
        nc_inq_dimlen(file_id_, dimension, &length) != NC_NOERR || length != std::size_t(nodes)) {
      refuse("holds another grid");
    }
  }
  if (nc_inq_varid(file_id_, field_variable::time.name, &time_variable_) != NC_NOERR) {
    refuse("is not a field file of boreholesim");
  }
  for (int f = 0; f < field_count; ++f) {
    if (nc_inq_varid(file_id_, field_descriptions[f].name, &field_variables_[static_cast<std::size_t>(f)]) !=
        NC_NOERR) {
      refuse("is not a field file of boreholesim");
    }
  }
  output_times_written_ = continued_times_;
}

// Writes field `field` at the current output time, one layer (one chunk) at a time.
void FieldFile::write_field(int variable, const Field<float>& field, const RunParameters& run) {
  const std::size_t nx = static_cast<std::size_t>(run.nx);
  for (int k = 1; k <= run.nz; ++k) {
    for (int j = 1; j <= run.ny; ++j)
      for (int i = 1; i <= run.nx; ++i)
        layer_[static_cast<std::size_t>(j - 1) * nx + static_cast<std::size_t>(i - 1)] = field(i, j, k);
    const std::size_t start[4] = {static_cast<std::size_t>(output_times_written_), static_cast<std::size_t>(k - 1), 0,
                                  0};
    const std::size_t count[4] = {1, 1, static_cast<std::size_t>(run.ny), nx};
    check(nc_put_vara_float(file_id_, variable, start, count, layer_.data()), "write");
  }
}

// The library writes the working file in place; after each output time the
// synced working file, a complete file of the times so far, is copied under
// the temporary name and renamed over the final name. Whatever ends the run (a
// full disk, an I/O error, a kill), the final name holds the complete file of
// the output times finished before.
void FieldFile::write_output_time(const ModelState& state) {
  const std::size_t time_index = static_cast<std::size_t>(output_times_written_);
  for (int f = 0; f < field_count; ++f)
    write_field(field_variables_[static_cast<std::size_t>(f)], state.*field_descriptions[f].field, state.run);
  // The time goes in last, so a reader never sees a time without its fields.
  check(nc_put_var1_float(file_id_, time_variable_, &time_index, &state.clock.time), "write");
  check(nc_sync(file_id_), "write");

  replacement_.begin_next_version();
  const int copy_error = copy_whole_file(working_descriptor_, replacement_,
                                         std::as_writable_bytes(std::span(layer_.data(), layer_.size())));
  if (copy_error != 0) fail("cannot write the field file " + quoted(path_) + ": " + file_error_reason(copy_error));
  replacement_.commit();
  ++output_times_written_;
}

void FieldFile::finish() {
  // Every output time is under the final name already (without any, an older
  // file of the name stays as it was). The working file is removed but not
  // closed through the library, whose close writes to it once more and can
  // crash inside the library should that write fail.
  abandon();
}

}  // namespace bhs
