"""Reference properties of liquid water from Debian's python3-iapws.

Density: the IAPWS-95 equation of state, solved for the density at given
pressure and temperature on the liquid branch. The package solves one state at
a time (milliseconds each); the comparison needs a few thousand states, so the
pressure equation p = rho R T (1 + delta dphi_r/ddelta) is evaluated here over
arrays, with the package's own coefficient tables, and solved by Newton's
method started from the saturated-liquid density. `self_check` compares this
evaluation with the package's scalar routines, so the reference stays the
package's.

Viscosity: the IAPWS 2008 formulation as the package gives it
(iapws._iapws._Viscosity), without the critical enhancement, which is below
one part in a million for liquid states at or below 290 C.

Saturation pressure: the auxiliary vapour-pressure equation that accompanies
IAPWS-95 (IAPWS95._Vapor_Pressure), consistent with it to within its stated
uncertainty (0.025 % or better below 300 C).
"""

import warnings

import numpy as np

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from iapws.iapws95 import IAPWS95
    from iapws._iapws import _Viscosity, Tc, rhoc

_EOS = IAPWS95()
_C = IAPWS95._constants
SPECIFIC_GAS_CONSTANT = _EOS.R * 1.0e3  # J/(kg K)
CELSIUS = 273.15


def residual_delta_derivative(tau, delta):
    """d(phi_r)/d(delta) of IAPWS-95 over arrays of tau = Tc/T and delta = rho/rhoc."""
    tau = np.asarray(tau, dtype=float)
    delta = np.asarray(delta, dtype=float)
    fird = np.zeros(np.broadcast(tau, delta).shape)
    for n, d, t in zip(_C["nr1"], _C["d1"], _C["t1"]):
        fird += n * d * delta ** (d - 1) * tau ** t
    for n, d, g, t, c in zip(_C["nr2"], _C["d2"], _C["gamma2"], _C["t2"], _C["c2"]):
        fird += n * np.exp(-g * delta ** c) * delta ** (d - 1) * tau ** t * (d - g * c * delta ** c)
    for n, d, t, a, e, b, g in zip(_C["nr3"], _C["d3"], _C["t3"], _C["alfa3"], _C["epsilon3"],
                                   _C["beta3"], _C["gamma3"]):
        fird += (n * delta ** d * tau ** t * np.exp(-a * (delta - e) ** 2 - b * (tau - g) ** 2)
                 * (d / delta - 2 * a * (delta - e)))
    for n, a, b, A, B, C, D, bt in zip(_C["nr4"], _C["a4"], _C["b4"], _C["A"], _C["B"], _C["C"],
                                       _C["D"], _C["beta4"]):
        dm1sq = (delta - 1) ** 2
        theta = (1 - tau) + A * dm1sq ** (0.5 / bt)
        F = np.exp(-C * dm1sq - D * (tau - 1) ** 2)
        Fd = -2 * C * F * (delta - 1)
        Delta = theta ** 2 + B * dm1sq ** a
        Deltad = (delta - 1) * (A * theta * 2 / bt * dm1sq ** (0.5 / bt - 1)
                                + 2 * B * a * dm1sq ** (a - 1))
        DeltaBd = b * Delta ** (b - 1) * Deltad
        fird += n * (Delta ** b * (F + delta * Fd) + DeltaBd * delta * F)
    return fird


def pressure(rho, temperature_kelvin):
    """IAPWS-95 pressure (Pa) at density rho (kg/m^3) and temperature (K)."""
    delta = rho / rhoc
    tau = Tc / temperature_kelvin
    return rho * SPECIFIC_GAS_CONSTANT * temperature_kelvin * (1 + delta * residual_delta_derivative(tau, delta))


def saturation_pressure(temperature_celsius):
    """Vapour pressure over liquid water (Pa)."""
    return np.array([IAPWS95._Vapor_Pressure(t + CELSIUS)
                     for t in np.atleast_1d(temperature_celsius)]) * 1.0e6


def liquid_density(p, temperature_celsius):
    """IAPWS-95 density (kg/m^3) of liquid water at pressures p (Pa) and temperatures (C).

    The states must be liquid (p above the saturation pressure, T below the
    critical temperature); Newton's method on the liquid branch from the
    saturated-liquid density converges to 1e-13 in a few steps there.
    """
    p = np.asarray(p, dtype=float)
    T = np.asarray(temperature_celsius, dtype=float) + CELSIUS
    rho = np.array([IAPWS95._Liquid_Density(t) for t in np.atleast_1d(T).ravel()]).reshape(np.shape(T))
    rho = np.broadcast_to(rho, np.broadcast(p, T).shape).copy()
    for _ in range(60):
        step = 1.0e-6 * rho
        p0 = pressure(rho, T)
        slope = (pressure(rho + step, T) - p0) / step
        change = (p - p0) / slope
        rho = rho + change
        if np.all(np.abs(change) <= 1.0e-13 * rho):
            break
    else:
        raise RuntimeError("IAPWS-95 density did not converge")
    return rho


def viscosity(rho, temperature_celsius):
    """IAPWS 2008 viscosity (Pa s) at density (kg/m^3) and temperature (C)."""
    rho = np.atleast_1d(np.asarray(rho, dtype=float))
    T = np.broadcast_to(np.asarray(temperature_celsius, dtype=float) + CELSIUS, rho.shape)
    return np.array([_Viscosity(r, t) for r, t in zip(rho.ravel(), T.ravel())]).reshape(rho.shape)


def self_check():
    """Largest relative difference between the array evaluation here and the
    package's own scalar routines, over states spread across the liquid range."""
    worst = 0.0
    for t_c, p in ((10.0, 1.0e5), (95.0, 2.0e7), (200.0, 5.0e6), (290.0, 6.0e7), (290.0, 8.0e6)):
        T = t_c + CELSIUS
        for rho in (700.0, 850.0, 1000.0, 1030.0):
            own = residual_delta_derivative(Tc / T, rho / rhoc)
            theirs = _EOS._phir(Tc / T, rho / rhoc)["fird"]
            worst = max(worst, abs(own / theirs - 1.0))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            theirs = IAPWS95(T=T, P=p / 1.0e6).rho
        own = float(liquid_density(p, t_c))
        worst = max(worst, abs(own / theirs - 1.0))
    return worst


if __name__ == "__main__":
    print("largest difference from the package's scalar routines: %.3g" % self_check())
    print("density at 1 MPa, 20 C: %.6f kg/m^3" % liquid_density(1.0e6, 20.0))
    print("viscosity there: %.6e Pa s" % viscosity(liquid_density(1.0e6, 20.0), 20.0)[0])
