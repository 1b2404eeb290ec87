#!/usr/bin/python3
"""Conduction from the wells' waste zones against the analytic line-source field.

A conduction-only case (permeability so small that the Darcy velocities, and
with them advection, vanish) is run, and its temperature rise over the
undisturbed geotherm in the middle layer of the waste zone is compared with the
analytic rise of finite line sources in an infinite medium (line_source.py):

  * every well's waste zone is a line source along the layers that carry the
    heat source, of power per metre q'_m = W_m pi R^2 in step m, W_m the heat
    production of the step as "temper.dat" records it;
  * the medium has the conductivity of the run and the bulk heat capacity
    Cb = rock_rho_c (1 - porosity) + rho_w 4200 porosity that the heat step
    forms, rho_w the water density of the undisturbed middle layer;
  * the no-flux planes x = 0 and y = 0 are mirrors: the block stands for a
    3 x 3 group of wells (line_source.mirrored_wells);
  * the fixed-temperature outer faces are taken as infinitely far: the check
    reports the analytic rise there, which must stay negligible.

Compared are the temperature profiles (node values along y = 0), the
temperature maps (the analytic node values resampled exactly as the maps
resample the model's) and the temperature at the centre of well 1 after every
step ("temper.dat"), by band of distance d from the nearest well, scaled by the
diffusion length l = sqrt(4 a t). The tolerances, derived in verify/README.md,
are computed for every node by `tolerance_terms`.
"""

import math
import sys

sys.dont_write_bytecode = True

import numpy as np  # noqa: E402

import line_source  # noqa: E402
import model_run  # noqa: E402
from boreholesim_io.vocabulary import run_file  # noqa: E402

# Bands of distance d from the nearest well, as (name, lower, upper), the
# bounds in units of (well radius R, diffusion length l).
BANDS = (
    ("waste (d <= R)", (0.0, 0.0), (1.0, 0.0)),
    ("near (R < d <= 0.1 l)", (1.0, 0.0), (0.0, 0.1)),
    ("inner (0.1 l < d <= 0.3 l)", (0.0, 0.1), (0.0, 0.3)),
    ("middle (0.3 l < d <= l)", (0.0, 0.3), (0.0, 1.0)),
    ("front (l < d <= 2 l)", (0.0, 1.0), (0.0, 2.0)),
)
# Points whose analytic rise is below this share of the largest rise in the
# block are not compared: their relative difference says nothing.
RISE_FLOOR = 0.01


def band_limits(band, radius, diffusion_length):
    _, low, high = band
    return (low[0] * radius + low[1] * diffusion_length, high[0] * radius + high[1] * diffusion_length)


class Analytic:
    """The analytic problem that stands for a run."""

    def __init__(self, run, property_program):
        p = run.params
        self.run = run
        temperature, pressure, density = model_run.reference_column(p, property_program)
        mid = p["zone_mid_layer"] - 1
        self.column_temperature = float(np.float32(temperature[mid]))
        self.column_pressure = float(pressure[mid])
        self.water_density = float(density[mid])
        self.conductivity = p["thermal_conductivity"]
        self.heat_capacity = float(model_run.bulk_heat_capacity(p, self.water_density))
        self.diffusivity = self.conductivity / self.heat_capacity
        self.radius = p["well_radius"]
        self.half_length, self.offset = model_run.source_geometry(p)
        self.powers = run.step_powers() * math.pi * self.radius ** 2
        self.wells = line_source.mirrored_wells(p["well_spacing_x"], p["well_spacing_y"])
        largest = math.hypot(p["domain_length_x"] + p["well_spacing_x"], p["domain_length_y"] + p["well_spacing_y"])
        self.field = line_source.WellField(self.conductivity, self.heat_capacity, self.radius, self.half_length,
                                           self.offset, model_run.SECONDS_PER_YEAR, self.powers, largest)
        self.property_program = property_program

    def diffusion_length(self, steps):
        return math.sqrt(4.0 * self.diffusivity * steps * model_run.SECONDS_PER_YEAR)

    def node_rise(self, steps):
        X, Y = np.meshgrid(self.run.x, self.run.y, indexing="ij")
        return line_source.group_rise(self.field.rise_function(steps), X, Y, self.wells)

    def face_rise(self, steps):
        """Largest analytic rise on the fixed outer faces x = Lx and y = Ly."""
        p = self.run.params
        along = np.linspace(0.0, p["domain_length_y"], 401)
        rise = self.field.rise_function(steps)
        return float(max(np.max(line_source.group_rise(rise, p["domain_length_x"], along, self.wells)),
                         np.max(line_source.group_rise(rise, along, p["domain_length_y"], self.wells))))


def source_area_error(run):
    """Largest relative error, over the four wells, of the well area that the
    sampled coverage gives (sum of coverage x control area of the nodes a
    well covers) against the well's share of pi R^2 in the block."""
    widths = model_run.control_widths(run.x)
    area = np.outer(widths, widths) * run.coverage
    share = {1: 0.25, 2: 0.5, 3: 0.5, 4: 1.0}
    exact = math.pi * run.params["well_radius"] ** 2
    return max(abs(area[run.well_index == w].sum() / (share[w] * exact) - 1.0) for w in share)


def capacity_error(analytic, peak_rise):
    """Relative change of the heat step's Cb between the undisturbed state and
    the hottest one: the water's density falls as the rock heats."""
    T0 = analytic.column_temperature
    hot = model_run.model_density(analytic.property_program, np.array([analytic.column_pressure]),
                                  np.array([T0 + peak_rise]))[0]
    p = analytic.run.params
    return abs(analytic.water_density - hot) * model_run.WATER_HEAT_CAPACITY * p["porosity"] / analytic.heat_capacity


def control_bounds(coordinates):
    """Lower and upper ends of every node's control interval."""
    x = np.asarray(coordinates)
    middle = 0.5 * (x[1:] + x[:-1])
    return np.concatenate(([x[0]], middle)), np.concatenate((middle, [x[-1]]))


def area_means(analytic, steps, x_low, x_high, y_low, y_high, points=4):
    """The analytic rise averaged over the rectangles [x_low, x_high] x
    [y_low, y_high] (arrays broadcast against each other), by Gauss-Legendre
    quadrature with points x points nodes."""
    nodes, weights = np.polynomial.legendre.leggauss(points)
    xs = 0.5 * (x_low + x_high)[..., None, None] + 0.5 * (x_high - x_low)[..., None, None] * nodes[:, None]
    ys = 0.5 * (y_low + y_high)[..., None, None] + 0.5 * (y_high - y_low)[..., None, None] * nodes[None, :]
    values = line_source.group_rise(analytic.field.rise_function(steps), xs, ys, analytic.wells)
    return np.sum(values * weights[:, None] * weights[None, :], axis=(-2, -1)) / 4.0


def tolerance_terms(analytic, steps, distance, spacing, stretch, cell, common):
    """Allowed relative difference of the rise after `steps` steps at points
    at `distance` from the nearest well, next to node intervals of length up to
    `spacing` that differ by up to `stretch`, with the control-area error
    `cell`: the sum of the error estimates of verify/README.md.

      common   the sampled well area and the drift of Cb, the same everywhere;
      cell     |mean of the rise over the node's control area / rise at the
               node - 1|: on a stretched grid the node stands off the centre of
               its control area, and the scheme conserves the heat of the area;
      space    (dx / l)^2 (1 + (d / l)^2): the second-order truncation of the
               three-point differences, dx the longer interval next to the node,
               for a rise that varies over the diffusion length l = sqrt(4 a t)
               and, at a distance d from the nearest well, like exp(-d^2 / l^2);
      stretch  |dx+ - dx-| (1 / d + d / l^2) / 3: the first-order truncation
               where the two intervals next to a node differ, for the
               logarithmic rise near a well (d at least R) and the tail beyond l;
      stiff    2 ln(r_n / d) / ln(l^2 / d^2) within r_n = sqrt(a dt / (4 n)) of
               a well (d at least R): a Crank-Nicolson step damps a mode of
               lambda = a dt / dx^2 by the factor (lambda/2 - 1) / (lambda/2 + 1)
               only, so after n steps the modes with lambda > 4 n still carry
               the oscillation that the switch-on of the source started, up to
               the whole rise that the field holds between d and r_n;
      time     (dt / t)^2 for the smooth field, plus the relative change of the
               power over the last step, which the undamped near field follows
               with a lag.
    """
    dt = model_run.SECONDS_PER_YEAR
    ell = analytic.diffusion_length(steps)
    near = np.maximum(distance, analytic.radius)
    space = (spacing / ell) ** 2 * (1.0 + (distance / ell) ** 2)
    space = space + stretch * (1.0 / near + distance / ell ** 2) / 3.0
    reach = math.sqrt(analytic.diffusivity * dt / (4.0 * steps))
    stiff = np.where(near < reach, 2.0 * np.log(np.maximum(reach / near, 1.0)) / np.log(ell ** 2 / near ** 2), 0.0)
    latest = analytic.powers[steps - 1]
    before = analytic.powers[steps - 2] if steps > 1 else 0.0
    time = (1.0 / steps) ** 2 + abs(latest - before) / latest
    return common + cell + space + stiff + time


def node_tolerance(analytic, steps, exact, common):
    """tolerance_terms at every node [i, j], given the analytic node rise."""
    run = analytic.run
    X, Y = np.meshgrid(run.x, run.y, indexing="ij")
    distance = line_source.nearest_well_distance(X, Y, analytic.wells)
    intervals = np.diff(run.x)
    before = np.concatenate((intervals[:1], intervals))  # the mirror plane repeats the first interval
    after = np.concatenate((intervals, intervals[-1:]))
    longer = np.maximum(before, after)
    spacing = np.maximum(longer[:, None], longer[None, :])
    change = np.abs(after - before)
    stretch = np.maximum(change[:, None], change[None, :])
    low, high = control_bounds(run.x)
    means = area_means(analytic, steps, low[:, None], high[:, None], low[None, :], high[None, :])
    with np.errstate(divide="ignore", invalid="ignore"):
        cell = np.abs(means / exact - 1.0)
    cell = np.where(np.isfinite(cell), cell, 0.0)
    return tolerance_terms(analytic, steps, distance, spacing, stretch, cell, common)


def centre_tolerance(analytic, steps, rise, common):
    """tolerance_terms at node (1, 1), the centre of well 1."""
    half = 0.5 * analytic.run.x[1]
    mean = float(area_means(analytic, steps, np.array(0.0), np.array(half), np.array(0.0), np.array(half)))
    return float(tolerance_terms(analytic, steps, np.array(0.0), np.array(analytic.run.x[1]), np.array(0.0),
                                 np.array(abs(mean / rise - 1.0)), common))


def statistics(model, exact, allowed):
    """Largest and RMS relative difference of the rise, the largest allowed
    relative difference, and whether every point stays within its allowed
    absolute difference."""
    if exact.size == 0:
        return {"points": 0}
    relative = (model - exact) / exact
    return {"points": int(exact.size), "max": float(np.max(np.abs(relative))),
            "rms": float(np.sqrt(np.mean(relative ** 2))),
            "tolerance": float(np.max(allowed / exact)),
            "within": bool(np.all(np.abs(model - exact) <= allowed))}


def compare(run, analytic):
    """Rows of (output index, compared file, band, statistics)."""
    rows = []
    area_error = source_area_error(run)
    ox = run.output_x
    OX, OY = np.meshgrid(ox, ox, indexing="xy")  # [row (y), column (x)]
    map_distance = line_source.nearest_well_distance(OX, OY, analytic.wells)
    profile_distance = line_source.nearest_well_distance(run.x, 0.0, analytic.wells)
    centre_rise = run.temper[1:, 1] - analytic.column_temperature
    summary = {"area_error": area_error, "times": []}
    previous = 0
    for n, steps in enumerate(run.steps):
        nodes = analytic.node_rise(steps)
        peak = float(np.max(nodes))
        common = area_error + capacity_error(analytic, peak)
        allowed_nodes = node_tolerance(analytic, steps, nodes, common) * nodes
        ell = analytic.diffusion_length(steps)
        summary["times"].append({"steps": steps, "diffusion_length": ell, "peak_rise": peak,
                                 "face_rise": analytic.face_rise(steps)})
        compared = (
            ("profile", run.profiles[n] - analytic.column_temperature, nodes[:, 0], profile_distance,
             allowed_nodes[:, 0] + model_run.printed_resolution(run.profiles[n], significant=7)),
            ("map", run.maps[n] - analytic.column_temperature, run.map_of_nodes(nodes), map_distance,
             run.map_of_nodes(allowed_nodes) + model_run.printed_resolution(run.maps[n])),
        )
        for band in BANDS:
            low, high = band_limits(band, analytic.radius, ell)
            for name, model, exact, distance, allowed in compared:
                inside = (distance <= high) & (exact >= RISE_FLOOR * peak)
                if low > 0.0:
                    inside &= distance > low
                rows.append((n, name, band[0], statistics(model[inside], exact[inside], allowed[inside])))
        # The centre of well 1 after every step of the pass.
        series = np.arange(previous + 1, steps + 1)
        exact_series = np.empty(series.size)
        allowed_series = np.empty(series.size)
        for m, s in enumerate(series):
            rise = float(line_source.group_rise(analytic.field.rise_function(s), 0.0, 0.0, analytic.wells))
            exact_series[m] = rise
            allowed_series[m] = rise * centre_tolerance(analytic, s, rise, common)
        allowed_series += model_run.printed_resolution(run.temper[series, 1], significant=7)
        rows.append((n, run_file("time_series_file_name"), "well 1 centre, steps %d..%d" % (series[0], series[-1]),
                     statistics(centre_rise[series - 1], exact_series, allowed_series)))
        previous = steps
    return rows, summary


def report(run, analytic, rows, summary):
    p = run.params
    print("Conduction from finite line sources: %s" % run.directory)
    print("grid %d x %d x %d, well radius %g m, wells %g m apart, block %g m x %g m x %g m"
          % (p["nx"], p["ny"], p["nz"], p["well_radius"], p["well_spacing_x"], p["domain_length_x"],
             p["domain_length_y"], p["domain_depth"]))
    print("medium: k = %g W/(m K), Cb = %.6g J/(m^3 K) (water %.2f kg/m^3 at %.2f C, %.3f MPa), a = %.4g m^2/s"
          % (analytic.conductivity, analytic.heat_capacity, analytic.water_density, analytic.column_temperature,
             analytic.column_pressure / 1.0e6, analytic.diffusivity))
    print("source: layers %d..%d, line half-length %g m, middle layer %+g m from its centre; power per metre "
          "%.4g W/m in step 1, %.4g W/m in step %d"
          % (p["zone_first_layer"], p["zone_last_layer"], analytic.half_length, analytic.offset, analytic.powers[0],
             analytic.powers[-1], analytic.powers.size))
    print("sampled well area against pi R^2: largest relative error %.2e" % summary["area_error"])
    for n, t in enumerate(summary["times"]):
        print("output %d after %d steps: l = sqrt(4 a t) = %.1f m, largest rise %.3f K, rise on the fixed faces %.2e K"
              % (n + 1, t["steps"], t["diffusion_length"], t["peak_rise"], t["face_rise"]))
    print()
    print("| output (years) | compared | band | points | max relative difference | RMS | tolerance |")
    print("|---|---|---|---|---|---|---|")
    for n, name, band, stats in rows:
        if stats["points"] == 0:
            continue
        flag = "" if stats["within"] else " **exceeded**"
        print("| %d | %s | %s | %d | %.2e | %.2e | %.2e%s |"
              % (run.steps[n], name, band, stats["points"], stats["max"], stats["rms"], stats["tolerance"], flag))


def main():
    status, run, property_program = model_run.checked_run(
        __doc__, "compare an existing run directory instead of running the case")
    if status is not None:
        return status
    analytic = Analytic(run, property_program)
    rows, summary = compare(run, analytic)
    report(run, analytic, rows, summary)
    failures = [row for row in rows if row[3]["points"] and not row[3]["within"]]
    largest_face = max(t["face_rise"] for t in summary["times"])
    largest_rise = max(t["peak_rise"] for t in summary["times"])
    if largest_face > 1.0e-3 * largest_rise:
        print("FAILED: the fixed faces are too near: the analytic rise there reaches %.2e K" % largest_face)
        return 1
    if failures:
        print("FAILED: %d comparisons beyond their tolerance" % len(failures))
        return 1
    print("\nall comparisons within their tolerances")
    return 0


if __name__ == "__main__":
    sys.exit(main())
