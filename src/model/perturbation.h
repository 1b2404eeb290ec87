// Random rounding of stored single-precision fields: the opt-in perturbation
// that shows which digits of a result the rounding decides.
//
// After a subsystem has updated one of its stored fields, the driver may
// replace each value x of the active block by x or by one of its neighbouring
// floats: with probability 1/2 the value stays, with 1/4 it becomes the next
// float towards +inf and with 1/4 the next one towards -inf (random rounding
// of the stored value: its exact value could have lain on either side, half
// a unit in the last place away). The choice is a hash of (seed, time step,
// field, node), not a draw from a sequential generator, so it does not depend
// on the order in which nodes are visited: a perturbed run is the same, bit
// for bit, for every thread and lane count and across a resumed run.
//
// Values that no rounding produces are left as they are: zeros (an exact
// zero, such as the concentration outside the plume, stays exact and signed
// as it was), infinities and NaNs; and the largest finite floats are not
// moved outwards to an infinity. Subnormals move to their neighbours like any
// other value (the smallest one may become zero).
//
// This module knows no subsystem: it rounds a field it is handed.
#pragma once

#include <cstdint>
#include <string>

namespace bhs {

template <class T>
struct Field;
struct RunParameters;

// The subsystems whose fields a perturbed run rounds (a set of bits).
enum PerturbationScope : std::uint32_t {
  perturb_heat = 1,    // temperature after each heat step
  perturb_flow = 2,    // pressure and Darcy velocities after each flow update
  perturb_solute = 4,  // concentration after each solute step
  perturb_all = 7,
};

// What the command line asks for; `scopes` == 0 means an unperturbed run.
struct Perturbation {
  std::uint64_t seed;    // the seed of the hash (any 64-bit number)
  std::uint32_t scopes;  // PerturbationScope bits; 0: no perturbation
  bool active() const { return scopes != 0; }
  bool covers(PerturbationScope scope) const { return (scopes & scope) != 0; }
};

// The fields a perturbed run rounds, numbered for the hash; the numbers are
// part of what makes a seeded run reproducible and must not change.
enum class PerturbedField : std::uint32_t {
  temperature = 1,
  concentration = 2,
  pressure = 3,
  velocity_x = 4,
  velocity_y = 5,
  velocity_z = 6,
};

// Reads "SEED" or "SEED,SCOPE" (SEED a decimal number 0 .. 2^64 - 1, SCOPE
// heat, flow, solute or all, default all) into `perturbation`; false when the
// text is not of that form.
bool read_perturbation(const char* text, Perturbation& perturbation);

// "seed SEED, scope SCOPE" for the console and the field file.
std::string describe_perturbation(const Perturbation& perturbation);

// The 64 random bits of the hash for value `node` of `field` at time step
// `step` (any number that differs between the steps of a run).
std::uint64_t perturbation_bits(std::uint64_t seed, std::uint64_t step, PerturbedField field, std::uint64_t node);

// x randomly rounded with the random bits `bits`: x, or its neighbour towards
// +inf or -inf (see above for zeros, infinities, NaNs and the largest floats).
float randomly_rounded(float x, std::uint64_t bits);

// Randomly rounds every value of the active nx x ny x nz block of `values`,
// the stored `field`, at time step `step`.
void perturb_field(Field<float>& values, const RunParameters& run, const Perturbation& perturbation, std::uint64_t step,
                   PerturbedField field);

}  // namespace bhs
