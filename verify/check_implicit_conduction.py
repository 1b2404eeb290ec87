#!/usr/bin/python3
"""The implicit scheme's conduction against the analytic line sources, refined.

Runs a conduction-only case (see check_conduction.py) with --scheme=implicit
and --refine R for every R asked for, and compares the temperature rise over
the undisturbed geotherm in the record layer (the middle layer of the waste
zone) with the analytic rise of finite line sources in an infinite medium
(line_source.py), at the centre of well 1 ("temper.dat") and at distances d
from it along y = 0 (the profile of each output time, interpolated linearly
between nodes):

  * the implicit scheme heats the zone Initdat asks for, whatever the grid:
    the line sources are zone_length long, centred on the zone, and the record
    layer lies (mid - 1) dz above the base, off the zone's centre by what the
    layers make it;
  * the power per metre is continuous in time: the heat production the run
    records at its steps, interpolated (in its logarithm) at the midpoints of
    steps of 1/100 year, times pi R^2;
  * the medium has the run's conductivity and the bulk heat capacity of the
    undisturbed record layer; the mirror planes x = 0 and y = 0 make the block
    a 3 x 3 group of wells (line_source.mirrored_wells).

Printed: model and analytic rise, error and relative error per R, time and
point, the observed order between successive R, and the number of steps
of the well-centre series that alternate (a change of the other sign than
the changes before and after it; 0: no zig-zag). With --require, fails unless at the last R the
well-centre rise at the last time is within 2 % of the analytic one, the
error at the first R is at least 3 times that of the second, and the series
never alternates.

Usage: check_implicit_conduction.py --case DIR [--refine 1,2] [--points 0,10,50,200]
                                    [--work DIR] [--reuse] [--options "..."] [--require]
"""

import argparse
import math
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True

import numpy as np  # noqa: E402

import line_source  # noqa: E402
import model_run  # noqa: E402
from boreholesim_io import runs  # noqa: E402
from boreholesim_io.vocabulary import option  # noqa: E402

ANALYTIC_STEP_YEARS = 0.01


def run_implicit(case, work, refine, executable, reuse, options):
    directory = os.path.join(work, "implicit_refine_%d" % refine)
    done = os.path.join(directory, "done")
    if not (reuse and os.path.isfile(done)):
        os.makedirs(directory, exist_ok=True)
        shutil.copy(os.path.join(case, model_run.INITDAT), os.path.join(directory, model_run.INITDAT))
        subprocess.run([executable, option("scheme") + "=implicit", option("refine"), str(refine)] + options.split(),
                       cwd=directory, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
        open(done, "w").close()
    return runs.load_run(directory)


def continuous_powers(series, end_years, radius):
    """Power per metre (W/m) of the steps of ANALYTIC_STEP_YEARS up to end_years:
    the recorded heat production at each step's midpoint times pi R^2."""
    steps = int(round(end_years / ANALYTIC_STEP_YEARS))
    midpoints = (np.arange(steps) + 0.5) * ANALYTIC_STEP_YEARS
    heat = np.exp(np.interp(midpoints, series[:, 0], np.log(series[:, 2])))
    return heat * math.pi * radius ** 2


def alternations(values):
    """Steps whose change of a series has the other sign than the changes
    before and after it: a zig-zag, not the one turn of a peak."""
    signs = np.sign(np.diff(values))
    signs = signs[signs != 0.0]
    if signs.size < 3:
        return 0
    middle = signs[1:-1]
    return int(np.count_nonzero((middle != signs[:-2]) & (middle != signs[2:])))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--case", required=True)
    parser.add_argument("--refine", default="1,2")
    parser.add_argument("--points", default="0,10,50,200", help="distances from the centre of well 1 (m)")
    parser.add_argument("--work", default="run/implicit_conduction")
    parser.add_argument("--reuse", action="store_true", help="take the runs already in the work directory")
    parser.add_argument("--options", default="", help="further program options, e.g. --time-tolerance=1e-5")
    parser.add_argument("--require", action="store_true", help="fail unless the accuracy above is met")
    args = parser.parse_args()
    executable = model_run.find_program("BOREHOLESIM_EXECUTABLE", "boreholesim")
    properties = model_run.find_program("BOREHOLESIM_PROPERTY_VALUES", "boreholesim_property_values")
    if executable is None or properties is None:
        print("program or property printer not found: skipped")
        return model_run.SKIP
    params = model_run.read_initdat(os.path.join(args.case, model_run.INITDAT))
    _, _, density = model_run.reference_column(params, properties)
    mid = params["zone_mid_layer"]
    capacity = float(model_run.bulk_heat_capacity(params, float(density[mid - 1])))
    radius = params["well_radius"]
    zone_base = params["domain_depth"] - params["zone_bottom_depth"]
    half_length = 0.5 * params["zone_length"]
    offset = (mid - 1) * params["dz"] - (zone_base + half_length)
    wells = line_source.mirrored_wells(params["well_spacing_x"], params["well_spacing_y"])
    largest = math.hypot(params["domain_length_x"] + params["well_spacing_x"],
                         params["domain_length_y"] + params["well_spacing_y"])
    points = [float(p) for p in args.points.split(",")]
    times = list(params["output_times"])

    print("%3s %7s %7s %10s %10s %10s %8s %7s" % ("R", "years", "d (m)", "model", "analytic", "error", "rel.",
                                                 "order"))
    errors = {}
    table = {}  # (R, years, d): (error, analytic rise)
    zig_zags = {}
    for refine in [int(r) for r in args.refine.split(",")]:
        run = run_implicit(args.case, args.work, refine, executable, args.reuse, args.options)
        series = run.time_series
        zig_zags[refine] = alternations(series[:, 1])
        powers = continuous_powers(series, times[-1], radius)
        field = line_source.WellField(params["thermal_conductivity"], capacity, radius, half_length, offset,
                                      ANALYTIC_STEP_YEARS * model_run.SECONDS_PER_YEAR, powers, largest)
        initial = float(series[0, 1])
        for n, years in enumerate(times):
            steps = int(round(years / ANALYTIC_STEP_YEARS))
            rise = field.rise_function(steps)
            profile = run.passes[n].profile
            for d in points:
                exact = float(line_source.group_rise(rise, d, 0.0, wells))
                if d == 0.0:
                    model = float(np.interp(years, series[:, 0], series[:, 1])) - initial
                else:
                    model = float(np.interp(d, profile[:, 0], profile[:, 1])) - initial
                error = model - exact
                order = ""
                previous = errors.get((years, d))
                if previous is not None and error != 0.0:
                    order = "%.2f" % (math.log(abs(previous[1] / error)) / math.log(refine / previous[0]))
                errors[(years, d)] = (refine, error)
                table[(refine, years, d)] = (error, exact)
                print("%3d %7g %7g %10.4f %10.4f %10.4f %7.2f%% %7s" % (refine, years, d, model, exact, error,
                                                                       100.0 * error / exact, order))
        print("R = %d: %d steps of the well-centre series alternate (zig-zag)" % (refine, zig_zags[refine]))

    if not args.require:
        return 0
    levels = [int(r) for r in args.refine.split(",")]
    last = times[-1]
    failures = []
    fine_error, fine_exact = table[(levels[-1], last, 0.0)]
    if abs(fine_error) > 0.02 * abs(fine_exact):
        failures.append("the well-centre rise at R = %d, %g years, is %.2f %% off the analytic one"
                        % (levels[-1], last, 100.0 * fine_error / fine_exact))
    if len(levels) >= 2:
        coarse_error, _ = table[(levels[-2], last, 0.0)]
        if abs(coarse_error) < 3.0 * abs(fine_error):
            failures.append("the well-centre error at R = %d (%.4f K) is not 3 times that at R = %d (%.4f K)"
                            % (levels[-2], coarse_error, levels[-1], fine_error))
    for refine, count in zig_zags.items():
        if count > 0:
            failures.append("%d steps of the well-centre series of R = %d alternate" % (count, refine))
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
