// Random rounding of stored fields (see perturbation.h): the hash, the
// rounding of one value and the loop over the active block of a field.
#include "model/perturbation.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "model/model_state.h"

namespace bhs {

namespace {

// The finaliser of the SplitMix64 generator: a bijection of 64-bit words
// whose every output bit depends on every input bit.
constexpr std::uint64_t mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

struct ScopeName {
  const char* name;
  std::uint32_t scopes;
};
constexpr ScopeName scope_names[] = {
    {"all", perturb_all}, {"heat", perturb_heat}, {"flow", perturb_flow}, {"solute", perturb_solute}};

}  // namespace

bool read_perturbation(const char* text, Perturbation& perturbation) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long seed = std::strtoull(text, &end, 10);
  if (errno == ERANGE) return false;
  std::uint32_t scopes = perturb_all;
  if (*end == ',') {
    const char* scope = end + 1;
    scopes = 0;
    for (const ScopeName& entry : scope_names)
      if (std::strcmp(scope, entry.name) == 0) scopes = entry.scopes;
    if (scopes == 0) return false;
  } else if (*end != '\0') {
    return false;
  }
  perturbation.seed = seed;
  perturbation.scopes = scopes;
  return true;
}

std::string describe_perturbation(const Perturbation& perturbation) {
  const char* scope = "?";
  for (const ScopeName& entry : scope_names)
    if (perturbation.scopes == entry.scopes) scope = entry.name;
  return "seed " + std::to_string(perturbation.seed) + ", scope " + scope;
}

std::uint64_t perturbation_bits(std::uint64_t seed, std::uint64_t step, PerturbedField field, std::uint64_t node) {
  return mix(mix(mix(mix(seed) ^ step) ^ static_cast<std::uint64_t>(field)) ^ node);
}

float randomly_rounded(float x, std::uint64_t bits) {
  // Half of the values stay; zeros, infinities and NaNs always do.
  if ((bits & 1) == 0 || x == 0.0f || !std::isfinite(x)) return x;
  const float direction = (bits & 2) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  const float neighbour = std::nextafter(x, direction);
  return std::isfinite(neighbour) ? neighbour : x;
}

void perturb_field(Field<float>& values, const RunParameters& run, const Perturbation& perturbation, std::uint64_t step,
                   PerturbedField field) {
  for (int k = 1; k <= run.nz; ++k)
    for (int j = 1; j <= run.ny; ++j)
      for (int i = 1; i <= run.nx; ++i) {
        const std::size_t node = values.index(i, j, k);
        values.data[node] =
            randomly_rounded(values.data[node], perturbation_bits(perturbation.seed, step, field, node));
      }
}

}  // namespace bhs
