#!/usr/bin/python3
"""How far the flow of the pseudo-time march is from the steady flow it aims at.

Runs a case twice in separate directories, once as it is and once with
--flow-check, and checks that:

* every file of the plain run, and its console, are byte for byte those of the
  run with the check (the check only adds "flow_check.csv");
* every flow update has its row, and each steady solve met its tolerance
  (relative residual of at most 1e-10 in the assembled equations);
* an update whose march has nothing to do (an undisturbed block) is at
  distance zero from the steady flow.

It then prints the distances of every update: the relative L2 distance of
the march's pressure and of each Darcy velocity component from the steady
ones, and the largest speeds of both. `--run DIR` reads the
"flow_check.csv" of a finished run instead.
"""

import argparse
import filecmp
import os
import shutil
import subprocess
import sys

import model_run
from boreholesim_io.flow_check import FILE_NAME, read_flow_check  # noqa: E402
from boreholesim_io.vocabulary import option  # noqa: E402

TOLERANCE = 1.0e-10


def read_rows(path):
    return read_flow_check(path)


def run_program(program, case, directory, arguments):
    if os.path.isdir(directory):
        shutil.rmtree(directory)
    os.makedirs(directory)
    shutil.copy(os.path.join(case, model_run.INITDAT), directory)
    with open(os.path.join(directory, "console.txt"), "wb") as console:
        subprocess.run([program] + arguments, cwd=directory, stdout=console, stderr=subprocess.DEVNULL,
                       check=True, timeout=3600)


def same_files(plain, checked):
    """Names of the plain run's files that differ in the checked run, and
    names the checked run has besides "flow_check.csv"."""
    comparison = filecmp.dircmp(plain, checked)
    differing = list(comparison.diff_files) + list(comparison.left_only)
    extra = [name for name in comparison.right_only if name != FILE_NAME]
    _, mismatch, errors = filecmp.cmpfiles(plain, checked, comparison.common_files, shallow=False)
    return sorted(set(differing + mismatch + errors)), extra


def report(rows):
    print("%9s %7s %11s %5s %10s %10s %10s %10s %10s %11s %11s" % (
        "time (y)", "sweeps", "change/C0", "CG", "residual", "P L2", "q_x L2", "q_y L2", "q_z L2",
        "march |q|", "steady |q|"))
    for r in rows:
        print("%9.1f %7d %11.3e %5d %10.2e %10.3e %10.3e %10.3e %10.3e %11.3e %11.3e" % (
            r["time_years"], r["sweeps"], r["march_relative_change"], r["steady_iterations"],
            r["steady_relative_residual"], r["pressure_rel_l2"], r["velocity_x_rel_l2"], r["velocity_y_rel_l2"],
            r["velocity_z_rel_l2"], r["march_max_speed_m_s"], r["steady_max_speed_m_s"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--case", help="directory holding the case's Initdat")
    parser.add_argument("--work", default=".", help="directory to run the case in")
    parser.add_argument("--run", help="read the flow_check.csv of this run directory")
    args = parser.parse_args()
    if not (args.case or args.run):
        parser.error("give --case or --run")
    if args.run:
        rows = read_rows(os.path.join(args.run, FILE_NAME))
    else:
        program = model_run.find_program("BOREHOLESIM_EXECUTABLE", "boreholesim")
        if program is None:
            print("SKIPPED: the program boreholesim is not built")
            return model_run.SKIP
        plain = os.path.join(args.work, "plain")
        checked = os.path.join(args.work, "checked")
        run_program(program, args.case, plain, [])
        run_program(program, args.case, checked, [option("flow_check")])
        differing, extra = same_files(plain, checked)
        if differing or extra:
            print("FAILED: the check changed the run: differing %s, extra %s" % (differing, extra))
            return 1
        print("every file and the console are the same with --flow-check")
        rows = read_rows(os.path.join(checked, FILE_NAME))
        params = model_run.read_initdat(os.path.join(args.case, model_run.INITDAT))
        totals = model_run.step_counts(params["output_times"])
        passes = [after - before for before, after in zip([0] + totals[:-1], totals)]
        updates = sum((steps + 4) // 5 for steps in passes)
        if len(rows) != updates:
            print("FAILED: %d rows for %d flow updates" % (len(rows), updates))
            return 1
    report(rows)
    unconverged = [r for r in rows if r["steady_relative_residual"] > TOLERANCE]
    if unconverged:
        print("FAILED: %d steady solves above the tolerance" % len(unconverged))
        return 1
    at_rest = [r for r in rows if r["steady_iterations"] == 0]
    if any(r["pressure_rel_l2"] != 0.0 or r["march_max_speed_m_s"] != r["steady_max_speed_m_s"] for r in at_rest):
        print("FAILED: an undisturbed update is not at distance zero from the steady flow")
        return 1
    moving = [r for r in rows if r["steady_iterations"] > 0]
    if moving:
        last = moving[-1]
        print("\nat %.1f years the march's pressure is %.0f %% (L2) from the steady pressure, its horizontal "
              "velocity %.0f %%, its vertical velocity %.1f %%" % (
                  last["time_years"], 100 * last["pressure_rel_l2"], 100 * last["velocity_x_rel_l2"],
                  100 * last["velocity_z_rel_l2"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
