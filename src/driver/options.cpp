// The command-line parser over the option declarations (driver/options.def):
// each word is matched to its declaration by the text before any "=", its
// value read strictly (decimal, finite, within its range, nothing before or
// after it), and no option is taken twice.
#include "driver/options.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "driver/run_directory.h"
#include "model/run_files.h"

namespace bhs {
namespace {

// Reads the command line against the option table expanded from driver/options.def, and builds the
// usage line, the help text and the run's identity from the same table. Each expansion of
// BHS_OPTION gives one OptionKey enumerator and one entry of declarations in the same order, so an
// OptionKey cast to size_t is the index of its declaration. read_command_line matches each word by
// the text before "=" and checks its form. It refuses repeats and hands the value to read_value,
// which stores it in RunOptions. Last, it refuses combinations of options that cannot go together.
enum class OptionKey {
#define BHS_OPTION(key, member, spelling, form, value, effect, help) key,
#include "driver/options.def"
#undef BHS_OPTION
};

// The order of OptionForm is also the index into the before and after arrays of usage_form.
enum class OptionForm { flag, joined, optional, separate };
// Only options whose effect is not none enter run_identity.
enum class OptionEffect { none, files, results };

struct OptionDeclaration {
  OptionKey key;
  std::string_view spelling;
  OptionForm form;
  std::string_view value;
  OptionEffect effect;
  std::string_view help;
};

constexpr OptionDeclaration declarations[] = {
#define BHS_OPTION(key, member, spelling, form, value, effect, help) \
  {OptionKey::key, spelling, OptionForm::form, value, OptionEffect::effect, help},
#include "driver/options.def"
#undef BHS_OPTION
};
// Sizes the array that read_command_line uses to mark options already given.
constexpr std::size_t option_count = std::size(declarations);

// Serves both as the message for a bad value and for a second --perturb, since the text says
// "once".
constexpr char perturb_needs[] =
    "--perturb needs SEED or SEED,SCOPE (SEED 0 .. 2^64-1; SCOPE heat, flow, solute or all), once";

// The option as the usage line shows it, without the brackets.
std::string usage_form(const OptionDeclaration& option) {
  // Indexed by OptionForm: joined gives "=VALUE", optional gives "[=VALUE]" (as in
  // --checkpoint[=MINUTES]), separate gives " VALUE".
  constexpr std::string_view before[] = {"", "=", "[=", " "};
  constexpr std::string_view after[] = {"", "", "]", ""};
  const auto form = static_cast<std::size_t>(option.form);
  std::string text(option.spelling);
  // A flag shows only its spelling; its value field is not used.
  if (option.form == OptionForm::flag) return text;
  text.append(before[form]).append(option.value).append(after[form]);
  return text;
}

// Reads the whole of `text` as a finite decimal number: digits, a point and
// an exponent, no blank, sign, hexadecimal or infinity, and none beyond what a
// double holds (1e-400 is refused, not taken as 0).
bool read_decimal(std::string_view text, double& value) {
  // The first-character check refuses a sign, a blank, "inf" and "nan" before from_chars sees
  // them. from_chars reports result_out_of_range for "1e-400" or "1e400", so both fail instead of
  // becoming 0 or infinity.
  if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '.')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  return error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

// Reads the whole of `text` as a decimal integer of digits alone.
bool read_count(std::string_view text, int& value) {
  // A leading digit is required. A value beyond int makes from_chars report an error, and trailing
  // text such as "3x" leaves end short of the text's end; both return false.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Reads the value `text` of `option` into `options`; false with `problem`
// (what the option needs) when it is not one of its values.
bool read_value(const OptionDeclaration& option, std::string_view text, RunOptions& options, std::string& problem) {
  // Every case that can fail sets problem before returning, so the caller always has a message for
  // a false result.
  switch (option.key) {
    case OptionKey::checkpoint: {
      options.checkpoint = true;
      // A null data pointer means the word had no "=" (the default string_view from
      // read_command_line). "--checkpoint=" gives an empty but non-null view, which read_decimal
      // refuses.
      if (text.data() == nullptr) return true;
      problem = "--checkpoint=MINUTES: MINUTES must be a decimal number of at least 0";
      return read_decimal(text, options.checkpoint_minutes) && options.checkpoint_minutes >= 0.0;
    }
    case OptionKey::resume:
      options.resume = true;
      // Resuming implies keeping checkpoints, so --resume alone also triggers the implicit-scheme
      // refusal of checkpoints.
      options.checkpoint = true;
      return true;
    case OptionKey::fields:
      problem = "--fields needs the name of the NetCDF file to write";
      options.fields_path = std::string(text);
      // For the separate form, a missing next word arrives as "" and fails here.
      return !text.empty();
    case OptionKey::flow:
      problem = "--flow needs march or steady (--flow=march, the default, or --flow=steady)";
      options.steady_flow = text == "steady";
      return text == "march" || text == "steady";
    case OptionKey::flow_check:
      options.flow_check = true;
      return true;
    case OptionKey::steady_tolerance: {
      // snprintf truncates the message to the buffer rather than overrunning it.
      char range[160];
      std::snprintf(range, sizeof range,
                    "--steady-tolerance=X: X must be a decimal number from %.0e (what double precision can "
                    "resolve) to below 1",
                    smallest_steady_tolerance);
      problem = range;
      return read_decimal(text, options.steady_tolerance) && options.steady_tolerance >= smallest_steady_tolerance &&
             options.steady_tolerance < 1.0;
    }
    case OptionKey::steady_preconditioner:
      problem = "--steady-preconditioner needs pfmg, smg or boomeramg";
      for (const SteadyPreconditioner preconditioner :
           {SteadyPreconditioner::pfmg, SteadyPreconditioner::smg, SteadyPreconditioner::boomeramg}) {
        std::string name = preconditioner_name(preconditioner);
        // The displayed name is lowercased before comparing, so the command line takes only the
        // lowercase spelling.
        for (char& c : name) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (text == name) {
          options.steady_preconditioner = preconditioner;
          return true;
        }
      }
      return false;
    case OptionKey::steady_hierarchy:
      problem = "--steady-hierarchy needs kept or fresh (--steady-hierarchy=fresh, the default)";
      options.keep_hierarchy = text == "kept";
      return text == "kept" || text == "fresh";
    case OptionKey::perturb:
      problem = perturb_needs;
      // read_perturbation takes a C string, so the view is copied to get a terminator.
      return read_perturbation(std::string(text).c_str(), options.perturbation);
    case OptionKey::refine:
      problem = "--refine needs a whole number R >= 1";
      return read_count(text, options.refine) && options.refine >= 1;
    case OptionKey::refine_time:
      problem = "--refine-time needs a whole number K >= 1";
      return read_count(text, options.refine_time) && options.refine_time >= 1;
    case OptionKey::scheme:
      problem = "--scheme needs faithful or implicit (--scheme=faithful, the default, or --scheme=implicit)";
      // Any other text leaves faithful, but the return value then rejects the whole command line.
      options.scheme = text == "implicit" ? Scheme::implicit : Scheme::faithful;
      return text == "faithful" || text == "implicit";
    case OptionKey::time_tolerance:
      problem = "--time-tolerance=X: X must be a decimal number above 1e-12 and below 1";
      return read_decimal(text, options.time_tolerance) && options.time_tolerance > 1.0e-12 &&
             options.time_tolerance < 1.0;
  }
  return false;
}

// The text of a value in the run's identity.
std::string identity_text(bool value) { return value ? "on" : "off"; }
std::string identity_text(int value) { return std::to_string(value); }
std::string identity_text(double value) {
  // The shortest text that reads back as the same double.
  char text[32];
  // to_chars without a format gives the shortest text that reads back as the same double; 32
  // characters exceed its longest output.
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}
std::string identity_text(const std::string& value) { return value; }
std::string identity_text(SteadyPreconditioner value) { return preconditioner_name(value); }
std::string identity_text(Scheme value) { return value == Scheme::implicit ? "implicit" : "faithful"; }

// Options that only the implicit scheme reads: part of a run's identity only
// when that scheme is chosen, so that the identity of every other run stays
// what it was.
constexpr bool implicit_only(OptionKey key) { return key == OptionKey::scheme || key == OptionKey::time_tolerance; }
std::string identity_text(const Perturbation& value) {
  // An inactive perturbation appears as "none" so the line is still present.
  return value.active() ? describe_perturbation(value) : std::string("none");
}

}  // namespace

const std::string& usage_line() {
  // Built once, on the first call, and kept for the process.
  static const std::string text = [] {
    constexpr std::size_t width = 118;
    const std::string indent(19, ' ');
    // line starts with the program name and all is emptied, so the first output line begins with
    // "usage: boreholesim".
    std::string all = "usage: boreholesim", line = all;
    all.clear();
    for (const OptionDeclaration& option : declarations) {
      std::string item = usage_form(option);
      item.insert(item.begin(), '[');
      item.push_back(']');
      // Wraps before an item that would pass 118 columns. A continuation line starts with 19
      // blanks, the width of "usage: boreholesim ", so items align under the first one.
      if (line.size() + 1 + item.size() > width) {
        all += line + "\n";
        line = indent;
      } else {
        line += " ";
      }
      line += item;
    }
    // --help and --version always close the text on their own indented line.
    return all + line + "\n" + indent + "| --help | --version";
  }();
  return text;
}

std::string help_text() {
  // A file name in the first column of the file lines, and a result file of
  // every output time as "t NN.grd".
  const auto file_column = [](std::string_view name) { return std::string(name) + std::string(19 - name.size(), ' '); };
  const auto every_output = [](const NumberedFileName& file) {
    return std::string(file.prefix) + " NN" + std::string(file.suffix);
  };
  std::string text = usage_line() +
                     "\n\n"
                     "Simulates the temperature, the density-driven groundwater flow and the\n"
                     "transport of one dissolved radionuclide around deep boreholes whose lower\n"
                     "sections hold heat-generating radioactive waste.\n\n"
                     "Reads   " +
                     file_column(input_file_name) +
                     "(twelve records of numbers) in the current directory.\n"
                     "Writes  " +
                     file_column(time_series_file_name) +
                     "time series: time, waste-zone temperature, heat production\n"
                     "        " +
                     every_output(temperature_map_file) + ", " + every_output(concentration_section_file) + ", " +
                     every_output(concentration_map_file) + ", " + pressure_grid_file_name +
                     "   DSAA text grids of each output time\n"
                     "        " +
                     every_output(temperature_profile_file) + ", " + every_output(velocity_list_file) + ", " +
                     pressure_list_file_name + ", " + time_file_name +
                     "\n\n"
                     "Options (only --flow=steady, --perturb, --refine, --refine-time, --scheme and --time-tolerance "
                     "change result files; a resumed run shows one line more):\n";
  // Option help is appended in declaration order, the same order as the usage line.
  for (const OptionDeclaration& option : declarations) text += option.help;
  text +=
      "  --help, --version\n\n"
      "Exit status: 0 run complete (or stopped for a too small grid), 1 unreadable or\n"
      "unsound input, a file error or a checkpoint that cannot be resumed, 2 wrong\n"
      "command line, 3 the state stopped being finite, 4 stopped by SIGTERM after\n"
      "writing " +
      std::string(checkpoint_file_name) +
      " (continue with --resume).\n"
      "The user guide (share/doc/boreholesim/guide) describes every input value and output file.\n";
  return text;
}

std::string run_identity(const RunOptions& options) {
  std::string text;
// Expands to one "spelling=value" line per option whose effect is files or results, with the value
// text chosen by the member's type, for example "--refine=2". Implicit-only options appear only
// when the implicit scheme is chosen.
#define BHS_OPTION(key, member, spelling, form, value, effect, help)            \
  if (OptionEffect::effect != OptionEffect::none &&                             \
      (options.scheme == Scheme::implicit || !implicit_only(OptionKey::key))) { \
    text += std::string(spelling) + "=" + identity_text(options.member) + "\n"; \
  }
#include "driver/options.def"
#undef BHS_OPTION
  return text;
}

CommandLineRequest read_command_line(int argc, const char* const* argv, RunOptions& options, std::string& message) {
  // Both answers are looked for before anything is parsed, --help first, so "--bogus --help
  // --version" still prints the help.
  for (const std::string_view answer : {"--help", "--version"}) {
    for (int a = 1; a < argc; ++a) {
      if (argv[a] == answer) return answer == "--help" ? CommandLineRequest::help : CommandLineRequest::version;
    }
  }
  const auto wrong = [&message](const std::string& text, bool with_usage = true) {
    message = with_usage ? text + "\n" + usage_line() : text;
    return CommandLineRequest::wrong;
  };
  // Indexed by declaration position, which the pointer difference below yields.
  std::array<bool, option_count> given{};
  for (int a = 1; a < argc; ++a) {
    const std::string_view word = argv[a];
    const std::string_view name = word.substr(0, word.find('='));
    const OptionDeclaration* option = nullptr;
    // The loop does not stop at a match; spellings in the table are assumed distinct.
    for (const OptionDeclaration& declared : declarations) {
      if (declared.spelling == name) option = &declared;
    }
    if (option == nullptr) return wrong("unknown argument '" + std::string(word) + "'");
    // A word with "=" carries its value joined; the name ends at the first "=".
    const bool joined = name.size() < word.size();
    const std::string_view joined_value = joined ? word.substr(name.size() + 1) : std::string_view();
    std::string_view value;
    switch (option->form) {
      case OptionForm::flag:
        // A flag given with "=" is reported as an unknown argument, the same message as an unknown
        // name.
        if (joined) return wrong("unknown argument '" + std::string(word) + "'");
        break;
      case OptionForm::joined:
      case OptionForm::optional:
        if (!joined && option->form == OptionForm::joined) {
          return wrong(std::string(option->spelling) + " needs a value: " + usage_form(*option));
        }
        value = joined_value;
        break;
      case OptionForm::separate:
        if (joined) return wrong("unknown argument '" + std::string(word) + "'");
        // Takes the following word as the value, skipping it in the loop; at the end of argv the
        // value is "" and read_value refuses it.
        value = a + 1 < argc ? std::string_view(argv[++a]) : std::string_view("");
        break;
    }
    // The default message for a repeat; read_value overwrites problem when it rejects a value.
    std::string problem = std::string(option->spelling) + " given more than once";
    const std::size_t index = std::size_t(option - declarations);
    if (given[index]) return wrong(option->key == OptionKey::perturb ? perturb_needs : problem);
    given[index] = true;
    if (!read_value(*option, value, options, problem)) {
      // The rejected text is quoted only when the word carried it after "="; a separate value or
      // an optional form without "=" is not echoed.
      if (option->form != OptionForm::separate && value.data() != nullptr)
        problem += ", not '" + std::string(value) + "'";
      return wrong(problem);
    }
    // Checked right after --fields is read, and reported without the usage line.
    if (option->key == OptionKey::fields && names_a_run_file(options.fields_path)) {
      return wrong("--fields '" + options.fields_path + "' names a file of the run itself; choose another name", false);
    }
  }
  // The implicit scheme solves its own coupled flow at every step and keeps
  // neither the march nor its random rounding; its time step is its own.
  if (options.scheme == Scheme::implicit) {
    // The first entry that was asked for gives the message, so with several conflicts only the
    // first in this order is reported.
    const std::pair<bool, const char*> refused[] = {
        {options.steady_flow,
         "--flow=steady: the implicit scheme solves the steady flow with the temperature at "
         "every step"},
        {options.flow_check,
         "--flow-check compares the march with the steady flow; the implicit scheme has no "
         "march"},
        {options.perturbation.active(),
         "--perturb rounds the single-precision fields of the faithful scheme; "
         "not with --scheme=implicit"},
        {options.checkpoint, "--checkpoint and --resume are not available with --scheme=implicit yet"}};
    for (const auto& [asked, reason] : refused) {
      if (asked) return wrong(reason);
    }
  } else if (given[std::size_t(OptionKey::time_tolerance)]) {
    return wrong("--time-tolerance sets the time steps of --scheme=implicit; give it with --scheme=implicit");
  }
  // The check compares the march with the steady flow; a steady run has no march.
  if (options.steady_flow && options.flow_check) {
    return wrong("--flow-check compares the march with the steady flow; not with --flow=steady");
  }
  return CommandLineRequest::run;
}

}  // namespace bhs
