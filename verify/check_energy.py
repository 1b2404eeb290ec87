#!/usr/bin/python3
"""Energy balance of a conduction-only run.

The heat step changes the temperature of node (i, j, k) by the heat that
conduction and the waste's source bring into the node's control volume divided
by its bulk heat capacity Cb, so over a run

    heat released by the waste = heat stored in the block + heat lost through the fixed faces.

The result files hold the temperature of one layer, the middle layer of the
waste zone. While the diffusion length sqrt(4 a t) is short against the half
length of the zone, the layers around the middle one carry the same rise and
exchange no heat vertically, so the balance holds per metre of that layer:

  * released: sum over the steps and nodes of coverage(i, j) x control area x W_m x dt,
    with the heat production W_m of each step from "temper.dat" and the
    coverage sampled as the grid builder samples it;
  * stored: sum over the nodes of control area x the integral of Cb(T') dT'
    from the undisturbed temperature to the node's temperature, Cb from the
    model's water density at the layer's pressure (the heat step forms Cb from
    the density of the step's start, so the stored heat is that integral);
  * lost: the conductive flux from the last free nodes into the fixed faces
    x = Lx and y = Ly, at the output times, integrated over time by the
    trapezoidal rule (it is zero at the start);
  * the heat that has left the layer vertically is bounded by the share of an
    instantaneous line element's heat that has spread past the zone's ends.

Control areas: node 1's interval runs from 0 to x(2)/2, node i's between the
midpoints to its neighbours, node nx's from the midpoint to x(nx) (fixed, its
rise is zero). The node temperatures of the layer come from its temperature
map: the map resamples the nodes bilinearly onto a 101 x 101 grid, which can be
inverted when every node interval holds output points, as in the energy case
(its wells are wide enough that the finest node spacing, half a well radius,
equals the output spacing). The profile along y = 0 checks the inversion.
"""

import math
import sys

sys.dont_write_bytecode = True

import numpy as np  # noqa: E402

import model_run  # noqa: E402
from line_source import vertical_factor  # noqa: E402

# The balance must close to this share of the heat released, once the
# printing resolution of the map (see resolution_bound) is added.
IMBALANCE_TOLERANCE = 1.0e-3
GAUSS_POINTS = 4


def node_temperatures(run, n):
    """Temperatures of the middle layer's nodes [i, j] recovered from map n,
    and the largest difference of their row j = 1 from the profile."""
    M = run.output_matrix
    if np.linalg.matrix_rank(M) < M.shape[1]:
        raise ValueError("the output grid does not resolve every node interval: the node temperatures "
                         "cannot be recovered from the map")
    inverse = np.linalg.pinv(M)
    nodes = (inverse @ run.maps[n] @ inverse.T).T
    return nodes, float(np.max(np.abs(nodes[:, 0] - run.profiles[n])))


def stored_heat(run, rise, column_temperature, column_pressure, property_program):
    """Sum of control area x integral of Cb dT over the layer's nodes (J per metre)."""
    widths = model_run.control_widths(run.x)
    area = np.outer(widths, widths)
    nodes, weights = np.polynomial.legendre.leggauss(GAUSS_POINTS)
    temperatures = column_temperature + rise[..., None] * 0.5 * (1.0 + nodes)
    density = model_run.model_density(property_program, np.full(temperatures.shape, column_pressure), temperatures)
    capacity = model_run.bulk_heat_capacity(run.params, density)
    integral = 0.5 * rise * np.sum(weights * capacity, axis=-1)
    return float(np.sum(area * integral))


def face_loss_rate(run, nodes, column_temperature):
    """Conductive heat flow (W per metre) from the last free nodes into the
    fixed faces i = nx and j = ny."""
    k = run.params["thermal_conductivity"]
    x, y = run.x, run.y
    wy = model_run.control_widths(y)[:-1]
    wx = model_run.control_widths(x)[:-1]
    through_x = np.sum(k * (nodes[-2, :-1] - column_temperature) / (x[-1] - x[-2]) * wy)
    through_y = np.sum(k * (nodes[:-1, -2] - column_temperature) / (y[-1] - y[-2]) * wx)
    return float(through_x + through_y)


def resolution_bound(run, n, column_temperature, heat_capacity):
    """Heat per metre that the map's rounding to four digits can hide: half a
    unit of the last digit at every output point, the points independent,
    each standing for out_dx^2 (root of the sum of squares)."""
    resolution = model_run.printed_resolution(run.maps[n])
    return float(heat_capacity * run.output_spacing ** 2 * math.sqrt(np.sum((resolution / math.sqrt(3.0)) ** 2)))


def balance(run, property_program):
    p = run.params
    temperature, pressure, density = model_run.reference_column(p, property_program)
    mid = p["zone_mid_layer"] - 1
    column_temperature = float(np.float32(temperature[mid]))
    column_pressure = float(pressure[mid])
    heat_capacity = float(model_run.bulk_heat_capacity(p, density[mid]))
    diffusivity = p["thermal_conductivity"] / heat_capacity
    half_length, offset = model_run.source_geometry(p)

    widths = model_run.control_widths(run.x)
    source_area = float(np.sum(np.outer(widths, widths) * run.coverage))
    powers = run.step_powers()
    dt = model_run.SECONDS_PER_YEAR

    rows = []
    lost = 0.0
    previous_rate = 0.0
    previous_steps = 0
    for n, steps in enumerate(run.steps):
        released = source_area * float(np.sum(powers[:steps])) * dt
        nodes, profile_mismatch = node_temperatures(run, n)
        rise = nodes - column_temperature
        rise[-1, :] = 0.0
        rise[:, -1] = 0.0
        stored = stored_heat(run, rise, column_temperature, column_pressure, property_program)
        rate = face_loss_rate(run, nodes, column_temperature)
        lost += 0.5 * (rate + previous_rate) * (steps - previous_steps) * dt
        previous_rate, previous_steps = rate, steps
        vertical = 1.0 - float(vertical_factor(offset, half_length, steps * dt, diffusivity))
        hidden = resolution_bound(run, n, column_temperature, heat_capacity)
        imbalance = (stored + lost - released) / released
        allowed = IMBALANCE_TOLERANCE + vertical + hidden / released
        rows.append({"steps": steps, "released": released, "stored": stored, "lost": lost,
                     "imbalance": imbalance, "allowed": allowed, "vertical": vertical,
                     "resolution": hidden / released, "profile_mismatch": profile_mismatch})
    return rows, {"source_area": source_area, "column_temperature": column_temperature,
                  "heat_capacity": heat_capacity}


def report(run, rows, info):
    p = run.params
    print("Energy balance of a conduction-only run, middle layer of the waste zone: %s" % run.directory)
    print("grid %d x %d x %d, well radius %g m, wells %g m apart, block %g m x %g m; Cb = %.6g J/(m^3 K), "
          "undisturbed temperature %.4f C" % (p["nx"], p["ny"], p["nz"], p["well_radius"], p["well_spacing_x"],
                                              p["domain_length_x"], p["domain_length_y"], info["heat_capacity"],
                                              info["column_temperature"]))
    print("heated area of the quarter block (sampled coverage): %.6g m^2, 9/4 pi R^2 = %.6g m^2"
          % (info["source_area"], 2.25 * math.pi * p["well_radius"] ** 2))
    print()
    print("| output (years) | released (J/m) | stored (J/m) | lost through faces (J/m) | relative imbalance "
          "| allowed | of it: map rounding, vertical loss |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        flag = "" if abs(r["imbalance"]) <= r["allowed"] else " **exceeded**"
        print("| %d | %.6e | %.6e | %.3e | %+.2e | %.2e%s | %.1e, %.1e |"
              % (r["steps"], r["released"], r["stored"], r["lost"], r["imbalance"], r["allowed"], flag,
                 r["resolution"], r["vertical"]))
    print("largest difference between the recovered nodes of y = 0 and the profile: %.2e K"
          % max(r["profile_mismatch"] for r in rows))


def main():
    status, run, property_program = model_run.checked_run(
        __doc__, "balance an existing run directory instead of running the case")
    if status is not None:
        return status
    rows, info = balance(run, property_program)
    report(run, rows, info)
    failures = [r for r in rows if abs(r["imbalance"]) > r["allowed"]]
    mismatch = max(r["profile_mismatch"] for r in rows)
    resolution = float(np.max(model_run.printed_resolution(run.maps[-1])))
    if mismatch > 4.0 * resolution:
        print("FAILED: the node temperatures recovered from the map differ from the profile by %.2e K" % mismatch)
        return 1
    if failures:
        print("FAILED: the balance does not close at %d output times" % len(failures))
        return 1
    print("\nthe balance closes at every output time")
    return 0


if __name__ == "__main__":
    sys.exit(main())
