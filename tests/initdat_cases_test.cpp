// The program's reader of "Initdat" on the table of input texts in
// tests/data/initdat_cases.txt (its format is described at its top): every
// text is read from a file named "Initdat" as a run reads it, accepted or
// rejected as the table says with exactly its message, and gives the table's
// values bit for bit. The Python tools' reader runs the same table
// (tests/python/test_initdat_cases.py).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/input.h"
#include "driver/input_file.h"
#include "model/model_state.h"
#include "model/run_error.h"
#include "run_program.h"

namespace bhs {
namespace {

using testing::ScratchDirectory;

struct InputCase {
  std::string name;
  std::string file;
  bool from_base = false;
  bool accepted = false;
  std::map<std::string, std::string> values;  // accepted: name -> decimal text
  std::string message;                        // rejected: the whole message
};

// The bytes of a TEXT of the table: \n \r \t \\ \xHH and \{N}C.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t n = 0; n < text.size();) {
    if (text[n] != '\\') {
      out += text[n++];
      continue;
    }
    const char kind = text.at(n + 1);
    if (kind == 'n' || kind == 'r' || kind == 't' || kind == '\\') {
      out += kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind == 't' ? '\t' : '\\';
      n += 2;
    } else if (kind == 'x') {
      out += static_cast<char>(std::stoi(text.substr(n + 2, 2), nullptr, 16));
      n += 4;
    } else if (kind == '{') {
      const std::size_t close = text.find('}', n);
      out.append(std::stoul(text.substr(n + 2, close - n - 2)), text.at(close + 1));
      n = close + 2;
    } else {
      throw std::runtime_error("unknown escape in " + text);
    }
  }
  return out;
}

void add_pairs(const std::string& text, std::map<std::string, std::string>& values) {
  std::istringstream words(text);
  std::string pair;
  while (words >> pair) {
    const std::size_t equals = pair.find('=');
    values[pair.substr(0, equals)] = pair.substr(equals + 1);
  }
}

std::vector<InputCase> read_table() {
  const std::string table =
      testing::read_whole_file(std::filesystem::path(BOREHOLESIM_SOURCE_DIR) / "tests" / "data" / "initdat_cases.txt");
  std::vector<std::string> base_lines;
  std::map<std::string, std::string> base_values;
  std::vector<InputCase> cases;
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t blank = line.find(' ');
    const std::string word = line.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (word == "base") {
      base_lines.push_back(unescape(rest) + "\n");
    } else if (word == "base-values") {
      add_pairs(rest, base_values);
    } else if (word == "case") {
      cases.push_back(InputCase{});
      cases.back().name = rest;
    } else if (word == "file") {
      cases.back().file += unescape(rest);
    } else if (word == "record") {
      const std::size_t space = rest.find(' ');
      std::vector<std::string> file = base_lines;
      file.at(std::stoul(rest.substr(0, space)) - 1) = unescape(rest.substr(space + 1)) + "\n";
      cases.back().file.clear();
      for (const std::string& record : file) cases.back().file += record;
      cases.back().from_base = true;
    } else if (word == "ok") {
      cases.back().accepted = true;
      if (cases.back().from_base) cases.back().values = base_values;
      add_pairs(rest, cases.back().values);
    } else if (word == "error") {
      cases.back().message = rest;
    } else {
      throw std::runtime_error("unknown line in the table: " + line);
    }
  }
  return cases;
}

// name -> value of every item as the program holds it after reading: the
// reals as their single-precision bits, the integers as they are.
std::map<std::string, std::int64_t> program_values(const RunParameters& run) {
  std::map<std::string, std::int64_t> values;
  const std::pair<const char*, float RunParameters::*> reals[] = {
      {"well_radius", &RunParameters::well_radius},
      {"zone_bottom_depth", &RunParameters::zone_bottom_depth},
      {"zone_length", &RunParameters::zone_length},
      {"well_spacing_x", &RunParameters::well_spacing_x},
      {"domain_length_x", &RunParameters::domain_length_x},
      {"well_spacing_y", &RunParameters::well_spacing_y},
      {"domain_length_y", &RunParameters::domain_length_y},
      {"domain_depth", &RunParameters::domain_depth},
      {"surface_temperature", &RunParameters::surface_temperature},
      {"geothermal_gradient", &RunParameters::geothermal_gradient},
      {"permeability", &RunParameters::permeability},
      {"porosity", &RunParameters::porosity},
      {"thermal_conductivity", &RunParameters::thermal_conductivity},
      {"rock_density", &RunParameters::rock_density},
      {"rock_heat_capacity", &RunParameters::rock_heat_capacity},
      {"chain_fraction_a", &RunParameters::chain_fraction_a},
      {"chain_fraction_b", &RunParameters::chain_fraction_b},
      {"waste_density", &RunParameters::waste_density},
      {"waste_age", &RunParameters::waste_age},
      {"release_area_factor", &RunParameters::release_area_factor},
      {"dispersivity", &RunParameters::dispersivity},
      {"distribution_coefficient", &RunParameters::distribution_coefficient},
      {"diffusion_coefficient", &RunParameters::diffusion_coefficient},
      {"release_divisor", &RunParameters::release_divisor},
      {"flow_tolerance", &RunParameters::flow_tolerance},
  };
  const std::pair<const char*, int RunParameters::*> integers[] = {
      {"nx", &RunParameters::nx},
      {"ny", &RunParameters::ny},
      {"nz", &RunParameters::nz},
      {"tracked_chain", &RunParameters::tracked_chain},
      {"max_flow_iterations", &RunParameters::max_flow_iterations},
      {"output_count", &RunParameters::output_count},
  };
  for (const auto& [name, member] : reals) values[name] = std::bit_cast<std::uint32_t>(run.*member);
  for (const auto& [name, member] : integers) values[name] = run.*member;
  for (int n = 1; n <= run.output_count; ++n) {
    values["output_times(" + std::to_string(n) + ")"] = std::bit_cast<std::uint32_t>(run.output_times(n));
  }
  return values;
}

// The expected values of an accepted case in the same form (zero where the
// table gives nothing; output times up to the expected count).
std::map<std::string, std::int64_t> expected_values(const InputCase& c,
                                                    const std::map<std::string, std::int64_t>& names) {
  std::map<std::string, std::int64_t> values;
  const auto given = [&](const std::string& name) {
    const auto found = c.values.find(name);
    return found == c.values.end() ? std::string("0") : found->second;
  };
  const int count = std::stoi(given("output_count"));
  for (const auto& [name, unused] : names) {
    if (name.rfind("output_times(", 0) == 0) continue;
    const bool integer = name == "nx" || name == "ny" || name == "nz" || name == "tracked_chain" ||
                         name == "max_flow_iterations" || name == "output_count";
    // The table's decimals have at most 9 significant digits: strtof gives their single-precision value.
    values[name] =
        integer ? std::stoll(given(name)) : std::bit_cast<std::uint32_t>(std::strtof(given(name).c_str(), nullptr));
  }
  for (int n = 1; n <= count; ++n) {
    const std::string name = "output_times(" + std::to_string(n) + ")";
    values[name] = std::bit_cast<std::uint32_t>(std::strtof(given(name).c_str(), nullptr));
  }
  return values;
}

// Works in another directory for the life of the object.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& path) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~WorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

TEST(InitdatCases, TheProgramReadsEveryCaseOfTheTable) {
  const std::vector<InputCase> cases = read_table();
  ASSERT_FALSE(cases.empty());
  ScratchDirectory directory;
  // Read by its name in the working directory, as a run reads it, so the
  // messages name the file as a run names it.
  const WorkingDirectory inside(directory.path());
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    directory.write_file("Initdat", c.file);
    auto state = std::make_unique<ModelState>();
    reset_model_state(*state);
    std::string message;
    try {
      read_input(state->run, read_input_file("Initdat"));
    } catch (const RunError& error) {
      message = error.what();
    }
    if (!c.accepted) {
      EXPECT_EQ(message, c.message);
      continue;
    }
    ASSERT_EQ(message, "");
    const std::map<std::string, std::int64_t> read = program_values(state->run);
    EXPECT_EQ(read, expected_values(c, read));
  }
}

}  // namespace
}  // namespace bhs
