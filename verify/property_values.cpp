// Prints the water property correlations of the model at given states, for the
// comparison with the international reference equations (verify/check_properties.py).
//
// Input: one state per line, "p T" or "p T rho" (pressure in Pa, temperature in
// deg C, optional density in kg/m^3), from the command line as pairs/triples
// separated by commas ("1e6,20 1e7,200,871") or, with no arguments, from
// standard input. Output: one line per state,
//   p  T  liquid_density(p, T)  saturation_pressure(T)  water_viscosity(liquid_density, T)
// and, when a density was given, water_viscosity(rho, T) as a sixth column, so
// that the viscosity correlation can be judged on its own at a reference density.
// Every value is printed with nine significant digits, which identifies a
// single-precision value exactly.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "properties/water_properties.h"

namespace {

struct State {
  float pressure;     // Pa
  float temperature;  // deg C
  bool has_density;
  float density;  // kg/m^3
};

bool parse_state(const std::string& text, State& state) {
  std::string spaced = text;
  for (char& c : spaced) {
    if (c == ',') c = ' ';
  }
  std::istringstream in(spaced);
  double p = 0.0, T = 0.0, rho = 0.0;
  if (!(in >> p >> T)) return false;
  state.pressure = static_cast<float>(p);
  state.temperature = static_cast<float>(T);
  state.has_density = static_cast<bool>(in >> rho);
  state.density = static_cast<float>(rho);
  return true;
}

void print_state(const State& state) {
  const float density = bhs::liquid_density(state.pressure, state.temperature);
  const float saturation = bhs::saturation_pressure(state.temperature);
  const float viscosity = bhs::water_viscosity(density, state.temperature);
  std::printf("%.9g %.9g %.9g %.9g %.9g", static_cast<double>(state.pressure), static_cast<double>(state.temperature),
              static_cast<double>(density), static_cast<double>(saturation), static_cast<double>(viscosity));
  if (state.has_density) {
    std::printf(" %.9g", static_cast<double>(bhs::water_viscosity(state.density, state.temperature)));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> lines;
  if (argc > 1) {
    for (int n = 1; n < argc; ++n) lines.emplace_back(argv[n]);
  } else {
    std::string line;
    while (std::getline(std::cin, line)) lines.push_back(line);
  }
  for (const std::string& line : lines) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    State state{};
    if (!parse_state(line, state)) {
      std::fprintf(stderr, "property_values: cannot read a state from \"%s\"\n", line.c_str());
      return 2;
    }
    print_state(state);
  }
  return 0;
}
