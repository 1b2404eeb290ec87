#!/usr/bin/python3
"""Grid convergence of the well-centre temperature under nested refinement.

Runs a conduction-only case (see check_conduction.py) with --refine R for every
R asked for and compares the temperature rise at the centre of well 1 in the
middle layer of the waste zone ("temper.dat") with the analytic rise of the
finite line sources (line_source.py) at the given model time:

  * the source of each run is its own: the refined waste zone (the layers
    R (first - 1) + 1 - R/2 .. R (last - 1) + 1 + R/2 of the base zone
    first .. last, the end layers weighted 1/2 at even R: the same control
    length, centred) and the heat production of each of its steps
    of 1/R years, as its "temper.dat" records them;
  * the error of run R is e_R = model rise - analytic rise; between two
    refinements R1 < R2 the observed order is ln(e_R1 / e_R2) / ln(R2 / R1);
  * the zig-zag of the series is the mean of |T_n - (T_(n-1) + T_(n+1)) / 2|
    over the steps of the last output pass: the part of the centre
    temperature that alternates from step to step.

Usage: refinement_order.py --case DIR --refine 1,2 [--time YEARS] [--work DIR] [--reuse]
                           [--options "--flow=steady"]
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
from boreholesim_io.vocabulary import option, run_file  # noqa: E402


def refined_source(params, refine):
    """(half-length, offset of the middle layer) of the refined waste zone (m):
    the layers R (first - 1) + 1 - R/2 .. R (last - 1) + 1 + R/2, the two end
    layers weighted 1/2 at even R, hold the base zone's control length
    centred on it."""
    dz = params["dz"] / refine
    first = refine * (params["zone_first_layer"] - 1) + 1 - refine // 2
    last = refine * (params["zone_last_layer"] - 1) + 1 + refine // 2
    held_layers = (last - first + 1) - (1 if refine % 2 == 0 else 0)
    mid = refine * (params["zone_mid_layer"] - 1) + 1
    return 0.5 * held_layers * dz, (mid - 0.5 * (first + last)) * dz


def run_refined(case, work, refine, executable, reuse, options):
    directory = os.path.join(work, "refine_%d" % refine)
    series = os.path.join(directory, run_file("time_series_file_name"))
    if not (reuse and os.path.isfile(series)):
        os.makedirs(directory, exist_ok=True)
        shutil.copy(os.path.join(case, model_run.INITDAT), os.path.join(directory, model_run.INITDAT))
        subprocess.run([executable, option("refine"), str(refine)] + options.split(), cwd=directory,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    return np.loadtxt(series)


def zig_zag(temperatures):
    middle = temperatures[1:-1]
    return float(np.mean(np.abs(middle - 0.5 * (temperatures[:-2] + temperatures[2:]))))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--case", required=True)
    parser.add_argument("--refine", default="1,2")
    parser.add_argument("--time", type=float, default=10.0, help="model time of the comparison (years)")
    parser.add_argument("--work", default="run/refinement_order")
    parser.add_argument("--reuse", action="store_true", help="take the runs already in the work directory")
    parser.add_argument("--options", default="", help="further program options, e.g. --flow=steady")
    args = parser.parse_args()
    executable = model_run.find_program("BOREHOLESIM_EXECUTABLE", "boreholesim")
    properties = model_run.find_program("BOREHOLESIM_PROPERTY_VALUES", "boreholesim_property_values")
    if executable is None or properties is None:
        print("program or property printer not found: skipped")
        return model_run.SKIP
    params = model_run.read_initdat(os.path.join(args.case, model_run.INITDAT))
    _, _, density = model_run.reference_column(params, properties)
    water_density = float(density[params["zone_mid_layer"] - 1])
    capacity = float(model_run.bulk_heat_capacity(params, water_density))
    conductivity = params["thermal_conductivity"]
    radius = params["well_radius"]
    wells = line_source.mirrored_wells(params["well_spacing_x"], params["well_spacing_y"])
    largest = math.hypot(params["domain_length_x"] + params["well_spacing_x"],
                         params["domain_length_y"] + params["well_spacing_y"])
    last_pass_years = params["output_times"][-1] - (params["output_times"][-2] if len(params["output_times"]) > 1
                                                    else 0.0)
    print("%3s %14s %6s %10s %10s %10s %8s %10s" % ("R", "nodes", "steps", "model", "analytic", "error",
                                                   "order", "zig-zag"))
    previous = None
    for refine in [int(r) for r in args.refine.split(",")]:
        temper = run_refined(args.case, args.work, refine, executable, args.reuse, args.options)
        steps = int(round(args.time * refine))
        half_length, offset = refined_source(params, refine)
        powers = temper[1:, 2] * math.pi * radius ** 2
        field = line_source.WellField(conductivity, capacity, radius, half_length, offset,
                                      model_run.SECONDS_PER_YEAR / refine, powers[:steps], largest)
        exact = float(line_source.group_rise(field.rise_function(steps), 0.0, 0.0, wells))
        model = float(temper[steps, 1] - temper[0, 1])
        error = model - exact
        order = ""
        if previous is not None:
            order = "%.2f" % (math.log(abs(previous[1] / error)) / math.log(refine / previous[0]))
        last_pass = temper[-int(round(last_pass_years * refine)):, 1]
        nodes = "%dx%dx%d" % tuple(refine * (params[n] - 1) + 1 for n in ("nx", "ny", "nz"))
        print("%3d %14s %6d %10.4f %10.4f %10.4f %8s %10.4f" % (refine, nodes, steps, model, exact, error, order,
                                                               zig_zag(last_pass)))
        previous = (refine, error)
    return 0


if __name__ == "__main__":
    sys.exit(main())
