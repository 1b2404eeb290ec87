// Correlations for pure water and the 51 x 51 table built from them once at
// start-up.
//
// The density is the reduced-volume equation of compressed liquid water, with
// the liquid region bounded by the critical temperature (647.3 K) and by the
// saturation vapour pressure; outside it the density is a fixed 1.0 kg/m^3.
// The saturation pressure is an exponential of a polynomial in the absolute
// temperature plus a logarithmic term. The viscosity is the product of a
// dilute-gas part mu0(T) and an exponential density correction mu1(rho, T)
// expanded in powers of 1/T_bar - 1 and rho_bar - 1.
//
// All stored values are single precision. Intermediates are single precision
// too, except where a coefficient is double (the five polynomial coefficients
// of the saturation pressure, the viscosity coefficients and their sums):
// there each operation with a double operand is carried out in double, and so
// is everything computed from its result (the density correction mu1 and the
// product mu0 mu1 among them), until the value is rounded to single precision
// where it is stored or returned.
#include "properties/water_properties.h"

#include <array>
#include <cmath>

#include "model/arithmetic.h"

namespace bhs {
namespace {

// Viscosity coefficients H[i][j]: group i belongs to tau^i, entry j to
// (rho_bar - 1)^j. Each is the single-precision value of its decimal, held in
// double.
constexpr int viscosity_groups = 6;
constexpr std::array<int, viscosity_groups> viscosity_group_sizes = {5, 6, 4, 7, 1, 1};
constexpr std::array<std::array<double, 7>, viscosity_groups> viscosity_coefficients = {{
    {double(0.5132047f), double(0.2151778f), double(-0.2818107f), double(0.1778064f), double(-0.0417661f), 0.0, 0.0},
    {double(0.3205656f), double(0.7317883f), double(-1.070786f), double(0.460504f), double(0.0f), double(-0.01578386f),
     0.0},
    {double(0.0f), double(1.241044f), double(-1.263184f), double(0.2340379f), 0.0, 0.0, 0.0},
    {double(0.0f), double(1.476783f), double(0.0f), double(-0.4924179f), double(0.1600435f), double(0.0f),
     double(-0.003629481f)},
    {double(-0.7782567f), 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
    {double(0.1885447f), 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
}};

constexpr float celsius_to_kelvin = 273.15f;
// The density equation is the compressed-liquid equation of the 1967
// industrial formulation of the properties of water: temperature, pressure and
// volume are reduced by that formulation's critical constants, T_c = 647.3 K,
// p_c = 22.12 MPa and v_c = 0.00317 m^3/kg (a critical density of 315.46 kg/m^3).
constexpr float critical_temperature_density = 647.3f;  // K, reduces TK in the density equation
constexpr float critical_pressure = 2.212e7f;           // Pa, reduces p in the density equation
constexpr float critical_density = 315.46f;             // kg/m^3 = 1 / v_c: the density is this over chi
// The viscosity equation reduces temperature and density by the constants of
// the 1985 international release on the viscosity of water substance,
// T* = 647.27 K and rho* = 317.763 kg/m^3.
constexpr float critical_temperature_viscosity = 647.27f;  // K, reduces TK in the viscosity equation
constexpr float critical_density_viscosity = 317.763f;     // kg/m^3, reduces rho in the viscosity equation
constexpr float outside_liquid_density = 1.0f;             // kg/m^3 where water is not liquid

}  // namespace

float saturation_pressure(float T) {
  const float TK = T + celsius_to_kelvin;
  // ln ps = a / TK + b + c TK + d TK^2 + e TK^3 + f ln TK, with a..e double
  // and f single; the powers of TK and the logarithmic term are single.
  const float TK2 = integer_power(TK, 2);
  const float TK3 = integer_power(TK, 3);
  const float log_term = 6.54596f * std::log(TK);
  double L = -5800.2206 / wide(TK);
  L = L + 1.3914993;
  L = L - 0.048640239 * wide(TK);
  L = L + 4.1764768e-05 * wide(TK2);
  L = L - 1.4452093e-08 * wide(TK3);
  L = L + wide(log_term);
  return static_cast<float>(std::exp(L));
}

float liquid_density(float p, float T) {
  const float TK = T + celsius_to_kelvin;
  if (TK >= critical_temperature_density) return outside_liquid_density;
  const float ps = saturation_pressure(T);
  if (p <= ps) return outside_liquid_density;

  // Powers theta^n, n = 1..20, each rounded as it is formed.
  const float theta = TK / critical_temperature_density;
  std::array<float, 21> theta_power{};
  theta_power[1] = theta;
  for (int n = 2; n <= 20; ++n) theta_power[n] = theta_power[n - 1] * theta;

  const float beta = p / critical_pressure;
  const float beta2 = beta * beta;
  const float beta3 = beta2 * beta;

  const float Y = 1.0f - 0.84384f * theta_power[2] - 0.00053622f / theta_power[6];
  const float Z = Y + std::sqrt(1.72f * integer_power(Y, 2) - 0.146846f * theta + 0.099518f * beta);

  // Reduced volume chi, accumulated term by term in this order.
  float chi = 1.2697e-10f / (1.15e-6f + theta_power[19]) + 0.022843f * theta_power[2] +
              242.16f * std::pow(0.65372f - theta, 10.0f);
  chi = chi + (0.39721f / std::pow(Z, 0.29412f) - 0.026166f);
  chi = chi + 0.0015224f * theta;
  chi = chi - (3.3171e-9f * beta2 + 4.348e-8f * beta + 2.0748e-7f) / (theta_power[11] + 1.5108e-5f);
  chi = chi - 12.934f * theta_power[18] * (0.14188f + theta_power[2]) *
                  (0.00029953f - 3.0f / std::pow(7.00275f + beta, 4.0f));
  chi = chi + 2.41904e-13f * beta3 / theta_power[20];
  chi = chi + 3.9243e-5f * (0.204f - theta) * beta2;
  chi = chi - 0.000103746f * theta_power[19] * beta2;
  return critical_density / chi;
}

float water_viscosity(float rho, float T) {
  const float rho_bar = rho / critical_density_viscosity;
  const float T_bar = (T + celsius_to_kelvin) / critical_temperature_viscosity;
  const float T_bar2 = T_bar * T_bar;
  const float T_bar3 = T_bar2 * T_bar;

  // Powers (rho_bar - 1)^n, n = 0..6.
  std::array<float, 7> density_power{};
  density_power[0] = 1.0f;
  density_power[1] = rho_bar - 1.0f;
  for (int n = 2; n <= 6; ++n) density_power[n] = density_power[n - 1] * density_power[1];

  // S = sum_i tau^i sum_j H[i][j] (rho_bar - 1)^j, the inner sums and S in
  // double, the running power of tau in single.
  const float tau = 1.0f / T_bar - 1.0f;
  double S = 0.0;
  float tau_power = 1.0f;
  for (int i = 0; i < viscosity_groups; ++i) {
    double group_sum = 0.0;
    for (int j = 0; j < viscosity_group_sizes[i]; ++j) {
      group_sum = group_sum + viscosity_coefficients[i][j] * wide(density_power[j]);
    }
    S = S + group_sum * wide(tau_power);
    tau_power = tau_power * tau;
  }
  // The density correction mu1 = exp(rho_bar S) has no storage of its own:
  // with S double it stays double, and so does the product mu0 mu1, which is
  // rounded to single precision once, where the viscosity is returned.
  const double mu1 = std::exp(wide(rho_bar) * S);

  // mu0 = sqrt(T_bar) 1e-6 / (a / T_bar^2 + b / T_bar + c - d / T_bar^3).
  const float denominator = 0.0105287f / T_bar2 + 0.0177624f / T_bar + 0.0181583f - 0.0036744f / T_bar3;
  const float mu0 = std::sqrt(T_bar) * 1.0e-6f / denominator;
  return static_cast<float>(wide(mu0) * mu1);
}

void build_property_tables(PropertyTable& table, float t_low, float t_high, float p_low, float p_high) {
  table.t_step = (t_high - t_low) / 50.0f;
  table.p_step = (p_high - p_low) / 50.0f;
  table.t_origin = t_low;
  table.p_origin = p_low;
  // Pressure nodes outside, temperature nodes inside; the viscosity of a node
  // uses the density just stored for it.
  for (int ip = 1; ip <= property_nodes; ++ip) {
    const float p = table_node_pressure(table, ip);
    for (int it = 1; it <= property_nodes; ++it) {
      const float T = table_node_temperature(table, it);
      const float rho = liquid_density(p, T);
      table.density_table[ip][it] = rho;
      table.viscosity_table[ip][it] = water_viscosity(rho, T);
    }
  }
}

}  // namespace bhs
