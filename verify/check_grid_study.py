#!/usr/bin/python3
"""The grid study's uncertainty against the analytic error on a conduction case.

Runs tools/grid_study.py on a conduction-only case (see check_conduction.py)
at the grid refinements asked for, then compares, for the run of every level
(and above all the plain run R = 1, whose budget the study feeds):

  * at the well centre, middle layer of the waste zone ("temper.dat") at the
    comparison time: the study's uncertainty U of the level, from the
    members' values by boreholesim_numerics.grid_convergence as the study
    computes it, against |model - analytic| of that level, the analytic rise
    of the finite line sources (line_source.py) with the level's own source
    (its waste zone and the heat production of each of its steps);
  * at points of the last temperature map ("t NN.grd") near 10, 50 and 200 m
    from the first well along x: the same, with the map's printed resolution
    added to U;
  * the plume's reach below the waste zone of every level (gci_levels.csv),
    a figure that moves in whole layers: the levels must agree within their
    resolution of +-1/2 layer (dz/R), the zone held centred at every R.

Prints one table row per point and level; exit status 1 when the uncertainty
of the plain run misses the analytic error at the well centre or the reaches
below the zone do not agree within their resolution, 77 when the program is
not built.

Usage: check_grid_study.py --case DIR --refine 1,2,3,4 [--work DIR] [--reuse]
"""

import argparse
import math
import os
import subprocess
import sys

sys.dont_write_bytecode = True

import numpy as np  # noqa: E402

import line_source  # noqa: E402
import model_run  # noqa: E402
from refinement_order import refined_source  # noqa: E402
from boreholesim_io import results  # noqa: E402
from boreholesim_io.vocabulary import run_file  # noqa: E402
from boreholesim_numerics import grid_convergence, grid_study  # noqa: E402

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools")
DISTANCES = (10.0, 50.0, 200.0)


def run_study(case, work, levels, executable, reuse):
    study = os.path.join(work, "grid_study")
    if not (reuse and os.path.isfile(os.path.join(study, grid_study.UNCERTAINTY_CSV))):
        subprocess.run([sys.executable, os.path.join(TOOLS, "grid_study.py"), case, grid_study.REFINE_OPTION, levels,
                        "--rounding", "0", "--out", study, "--workers", "2", "--executable", executable],
                       check=True, stdin=subprocess.DEVNULL)
    return study


def analytic_rises(params, properties, refine, temper, steps, points):
    """The analytic rise at the well centre and at the map points (x, 0) after `steps` steps of run R."""
    _, _, density = model_run.reference_column(params, properties)
    capacity = float(model_run.bulk_heat_capacity(params, float(density[params["zone_mid_layer"] - 1])))
    radius = params["well_radius"]
    wells = line_source.mirrored_wells(params["well_spacing_x"], params["well_spacing_y"])
    largest = math.hypot(params["domain_length_x"] + params["well_spacing_x"],
                         params["domain_length_y"] + params["well_spacing_y"])
    half_length, offset = refined_source(params, refine)
    powers = temper[1:, 2] * math.pi * radius ** 2
    field = line_source.WellField(params["thermal_conductivity"], capacity, radius, half_length, offset,
                                  model_run.SECONDS_PER_YEAR / refine, powers[:steps], largest)
    rise = field.rise_function(steps)
    return [float(line_source.group_rise(rise, x, 0.0, wells)) for x in (0.0,) + tuple(points)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--case", required=True)
    parser.add_argument("--refine", default="1,2,3,4")
    parser.add_argument("--work", default="run/check_grid_study")
    parser.add_argument("--reuse", action="store_true", help="take the study already in the work directory")
    args = parser.parse_args()
    executable = model_run.find_program("BOREHOLESIM_EXECUTABLE", "boreholesim")
    properties = model_run.find_program("BOREHOLESIM_PROPERTY_VALUES", "boreholesim_property_values")
    if executable is None or properties is None:
        print("program or property printer not found: skipped")
        return model_run.SKIP
    levels = grid_study.parse_refine_levels(args.refine)
    study = run_study(os.path.abspath(args.case), os.path.abspath(args.work), args.refine, executable, args.reuse)
    params = model_run.read_initdat(os.path.join(args.case, model_run.INITDAT))
    time = params["output_times"][-1]
    output_count = len(params["output_times"])
    members = grid_study.member_directories(study)[:len(levels)]
    # The map points nearest the distances asked for along the first well row (y = 0).
    first_map = results.read_dsaa_grid(os.path.join(members[0], results.temperature_map_name(output_count)))
    columns = first_map.column_coordinates()
    # The nearest map column beyond the well centre to each distance, each once.
    picked = sorted({max(int(np.argmin(np.abs(columns - d))), 1) for d in DISTANCES})
    points = [float(columns[i]) for i in picked]
    models, errors, resolutions = [], [], []
    for refine, member in zip(levels, members):
        temper = np.loadtxt(os.path.join(member, run_file("time_series_file_name")))
        steps = int(round(time * refine))
        exact = analytic_rises(params, properties, refine, temper, steps, points)
        tmap = results.read_dsaa_grid(os.path.join(member, results.temperature_map_name(output_count))).values
        start = float(temper[0, 1])
        # The map holds the temperature; its undisturbed value at a point is that of the well centre's layer.
        values = [float(temper[steps, 1])] + [float(tmap[0, i]) for i in picked]
        models.append(values)
        errors.append([v - start - e for v, e in zip(values, exact)])
        resolutions.append([0.0] + [float(model_run.printed_resolution(v)) for v in values[1:]])
    spacings = [1.0 / r for r in levels]
    print("%-12s %3s %12s %12s %12s %8s %s" % ("point", "R", "model", "error", "U", "order", "brackets"))
    failures = []
    for p, name in enumerate(["well centre"] + ["x = %g m" % x for x in points]):
        result = grid_convergence.level_uncertainties(spacings, [m[p] for m in models], 2)
        for index, refine in enumerate(levels):
            u = result.uncertainties[index] + 2.0 * resolutions[index][p]
            error = errors[index][p]
            brackets = math.isfinite(u) and u >= abs(error)
            print("%-12s %3d %12.5f %12.5f %12.5f %8.3g %s" % (
                name, refine, models[index][p], error, u, result.observed_order,
                "yes" if brackets else ("no U" if not math.isfinite(u) else "NO")))
            if p == 0 and refine == 1 and not brackets:
                failures.append("the uncertainty of R = 1 at the well centre misses its analytic error")
    below = [row for row in grid_study.read_levels_csv(os.path.join(study, grid_study.LEVELS_CSV))
             if row["direction"] == "grid"]
    reach = [grid_study.cell(row, "plume_below") for row in below]
    half = [0.5 * params["dz"] / int(row["refine"]) for row in below]
    print("plume reach below the zone:", ", ".join("R=%s %g +- %g m" % (row["refine"], r, h)
                                                  for row, r, h in zip(below, reach, half)))
    if max(r - h for r, h in zip(reach, half)) > min(r + h for r, h in zip(reach, half)):
        failures.append("the plume's reaches below the zone do not agree within +-1/2 layer")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
