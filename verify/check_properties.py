#!/usr/bin/python3
"""Water properties of the model against the international reference equations.

The model tabulates the density and viscosity of liquid water once per run
from three correlations (liquid_density, saturation_pressure, water_viscosity).
This check evaluates the correlations themselves, through the small program
boreholesim_property_values that links the model library, over liquid states
from 10 to 290 C and 0.1 to 60 MPa, and compares them with IAPWS-95 (density),
IAPWS 2008 (viscosity) and the IAPWS-95 vapour-pressure equation, all from
Debian's python3-iapws. It reports the largest relative deviation of each and
the state where it occurs.

The viscosity is compared twice: as the model tabulates it (its correlation at
its own density), and as the correlation alone at the reference density.

With --pinned the check fails when a figure leaves the band between the
recorded values rounded down and rounded up to two significant digits; a
change to a correlation constant moves the figures out of that band.
"""

import argparse
import os
import subprocess
import sys

sys.dont_write_bytecode = True

import numpy as np  # noqa: E402

import model_run  # noqa: E402
import reference_water  # noqa: E402

# The grid of states: every 2 C from 10 to 290 C, and pressures from 0.1 MPa
# (atmospheric, where only water below 100 C is liquid) to 60 MPa (the bottom
# of a 6 km block). Only liquid states are compared.
TEMPERATURES_C = np.arange(10.0, 290.0 + 0.5, 2.0)
PRESSURES_MPA = np.concatenate(([0.1, 0.2, 0.5], np.arange(1.0, 60.0 + 0.5, 1.0)))
SATURATION_TEMPERATURES_C = np.arange(10.0, 290.0 + 0.5, 1.0)

# Largest relative deviations measured on this grid, as (rounded down, rounded
# up) to two significant digits.
PINNED = {
    "density": (5.6e-4, 5.7e-4),
    "viscosity": (4.5e-3, 4.6e-3),
    "viscosity_correlation": (4.3e-3, 4.4e-3),
    "saturation_pressure": (7.8e-4, 7.9e-4),
}

LABELS = {
    "density": "density, liquid_density against IAPWS-95",
    "viscosity": "viscosity as tabulated (model density) against IAPWS 2008",
    "viscosity_correlation": "viscosity correlation at the IAPWS-95 density",
    "saturation_pressure": "saturation pressure against the IAPWS-95 vapour-pressure equation",
}


def model_properties(executable, pressures, temperatures, densities):
    """liquid_density, saturation_pressure, water_viscosity of the model, and
    water_viscosity at the given densities, for each state."""
    lines = ["%.9g %.9g %.17g" % (p, t, r) for p, t, r in zip(pressures, temperatures, densities)]
    result = subprocess.run([executable], input="\n".join(lines) + "\n", capture_output=True, text=True,
                            check=True)
    values = np.array([[float(v) for v in line.split()] for line in result.stdout.splitlines()])
    if values.shape != (len(lines), 6):
        raise RuntimeError("unexpected output of %s" % executable)
    return values[:, 2], values[:, 3], values[:, 4], values[:, 5]


def largest(deviation, pressures, temperatures):
    n = int(np.argmax(np.abs(deviation)))
    return {"value": float(abs(deviation[n])), "signed": float(deviation[n]),
            "pressure_mpa": float(pressures[n]) / 1.0e6, "temperature_c": float(temperatures[n]),
            "rms": float(np.sqrt(np.mean(deviation ** 2))), "states": int(deviation.size)}


def compare(executable):
    T, P = np.meshgrid(TEMPERATURES_C, PRESSURES_MPA * 1.0e6)
    T = T.ravel()
    P = P.ravel()
    liquid = P > reference_water.saturation_pressure(T)
    T = T[liquid]
    P = P[liquid]
    rho_ref = reference_water.liquid_density(P, T)
    mu_ref = reference_water.viscosity(rho_ref, T)
    rho_model, _, mu_model, mu_at_ref = model_properties(executable, P, T, rho_ref)

    # The model's own saturation pressure decides where it sees liquid; a
    # liquid state that it puts outside the liquid region gets its fixed
    # density of 1 kg/m^3 and is counted apart.
    model_liquid = rho_model != 1.0
    figures = {
        "density": largest(rho_model[model_liquid] / rho_ref[model_liquid] - 1.0, P[model_liquid],
                           T[model_liquid]),
        "viscosity": largest(mu_model[model_liquid] / mu_ref[model_liquid] - 1.0, P[model_liquid],
                             T[model_liquid]),
        "viscosity_correlation": largest(mu_at_ref / mu_ref - 1.0, P, T),
    }
    Ts = SATURATION_TEMPERATURES_C
    ps_ref = reference_water.saturation_pressure(Ts)
    _, ps_model, _, _ = model_properties(executable, np.full(Ts.shape, 1.0e5), Ts, np.full(Ts.shape, 1000.0))
    figures["saturation_pressure"] = largest(ps_model / ps_ref - 1.0, ps_ref, Ts)
    figures["saturation_pressure"]["pressure_mpa"] = float("nan")
    misjudged = int(np.count_nonzero(~model_liquid))
    return figures, misjudged, int(liquid.size), int(np.count_nonzero(liquid))


def report(figures, misjudged, states, liquid_states):
    print("Water properties of the model against IAPWS (python3-iapws)")
    print("states: T = %g..%g C every %g C, p = %g..%g MPa (%d pressures); %d of %d states liquid"
          % (TEMPERATURES_C[0], TEMPERATURES_C[-1], TEMPERATURES_C[1] - TEMPERATURES_C[0],
             PRESSURES_MPA[0], PRESSURES_MPA[-1], PRESSURES_MPA.size, liquid_states, states))
    print("liquid states that the model's saturation pressure puts outside the liquid region: %d"
          % misjudged)
    print()
    print("| quantity | largest deviation | at p (MPa) | at T (C) | RMS deviation |")
    print("|---|---|---|---|---|")
    for key in ("density", "viscosity", "viscosity_correlation", "saturation_pressure"):
        f = figures[key]
        where_p = "saturation" if np.isnan(f["pressure_mpa"]) else "%g" % f["pressure_mpa"]
        print("| %s | %+.4e | %s | %g | %.2e |" % (LABELS[key], f["signed"], where_p, f["temperature_c"],
                                                  f["rms"]))


def check_pinned(figures, misjudged):
    failures = []
    for key, (low, high) in PINNED.items():
        value = figures[key]["value"]
        if not low <= value <= high:
            failures.append("%s: largest deviation %.4e outside the recorded band [%.2g, %.2g]"
                            % (LABELS[key], value, low, high))
    if misjudged:
        failures.append("%d liquid states fall outside the model's liquid region" % misjudged)
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pinned", action="store_true",
                        help="fail when a figure leaves its recorded band")
    args = parser.parse_args()
    executable = model_run.find_program("BOREHOLESIM_PROPERTY_VALUES", "boreholesim_property_values")
    if executable is None:
        print("SKIPPED: the property printer boreholesim_property_values is not built")
        return model_run.SKIP
    worst = reference_water.self_check()
    if worst > 1.0e-9:
        print("FAILED: array evaluation of IAPWS-95 differs from the package by %.3g" % worst)
        return 1
    figures, misjudged, states, liquid_states = compare(executable)
    report(figures, misjudged, states, liquid_states)
    if args.pinned:
        failures = check_pinned(figures, misjudged)
        for failure in failures:
            print("FAILED: " + failure)
        if failures:
            return 1
        print("\nall figures within their recorded bands")
    return 0


if __name__ == "__main__":
    os.environ.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    sys.exit(main())
