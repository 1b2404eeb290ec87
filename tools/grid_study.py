#!/usr/bin/python3
"""A convergence study of a run: runs its "Initdat" refined in each direction
apart and gives every headline figure an uncertainty at every level, and the
last output maps a grid convergence index.

    tools/grid_study.py RUN_DIR_OR_INITDAT [--refine 1,2,3] [--refine-time K1,K2,K3]
                        [--rounding N] [--flow=steady|march] [--out DIR] [--workers N]
                        [--scheduler ADDRESS] [--slurm] [--timeout S] [--executable PATH]

Directions: grid, the members boreholesim --refine R (every grid interval and
the time step divided by R, spacing h = 1/R); time (with --refine-time), the
members --refine-time K (the time step alone divided by K on the grid of
Initdat, h = 1/K). The base level of each direction is the plain run, one
member. With four or more levels a direction is studied by the least-squares
procedure of Eca and Hoekstra (2014), with three by Celik et al. (2008) and
Roache's rule; every figure has its formal order, quantized figures their
resolution (see boreholesim_numerics.grid_convergence and .grid_study).
--rounding N (default 2) adds N members under --perturb at every level: the
spread of the figures over a level's member and these is its rounding.

The members run as those of the ensemble and digits tools do (a local Dask
cluster, one member per core, or an existing one with --scheduler; --slurm
writes the job-array script DIR/ensemble.sbatch instead, and the same command
without --slurm then makes the study) in DIR (default grid_study/ beside the
"Initdat") as DIR/member-NNNN/. Running the command again keeps the complete
members and continues the others from their checkpoints. Every member runs
--flow=steady unless --flow=march is given: an unconverged march would put
its iteration error into the observed order.

Outputs in DIR (see boreholesim_numerics.grid_study):
  gci.csv             per direction and figure: formal order, method, observed
                      order, order used, factor of safety, extrapolation,
                      standard deviation of the fit, how it converges, a note
  uncertainty.csv     per direction, figure and level: value, uncertainty U
                      (95 %), standard uncertainty, rounding, and its basis
  gci_levels.csv      every level's figures against its spacing
  "t NN gci.grd", "w NN gci.grd"  the index of every point of the last
                      temperature and concentration map of the three finest
                      grid levels, in the map's unit
tools/report.py shows them (and the run's numerical-error budget) in the
report of the run.

Exit status: 0 done, 1 an input or member that cannot be used (the reason is
printed), 2 wrong command line, 3 some member failed, 130 interrupted.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boreholesim_ensemble import members as ensemble_members  # noqa: E402
from boreholesim_ensemble import runners, study_guard  # noqa: E402
from boreholesim_io import commands, files, initdat, results  # noqa: E402
from boreholesim_numerics import grid_study  # noqa: E402

EXIT_DONE, EXIT_BAD_INPUT, EXIT_USAGE, EXIT_FAILED = 0, 1, 2, 3
STUDY_DIR = "grid_study"


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="grid_study.py",
                                     description="Grid convergence index of a run's figures and maps.")
    parser.add_argument("source", metavar="RUN_DIR_OR_INITDAT",
                        help="a run directory holding Initdat, or an Initdat file")
    parser.add_argument("--refine", default="1,2,3", metavar="R1,R2,R3",
                        help="grid refinements, at least three (default 1,2,3)")
    parser.add_argument("--refine-time", metavar="K1,K2,K3",
                        help="time-step refinements on the grid of Initdat, at least three (none by default)")
    parser.add_argument("--rounding", type=int, default=2, metavar="N",
                        help="members under --perturb at every level, whose spread is its rounding (default 2)")
    parser.add_argument("--flow", choices=("steady", "march"), default="steady",
                        help="flow of every member (default steady: the converged flow, so that no iteration "
                             "error enters the order)")
    parser.add_argument("--out", metavar="DIR", help="directory of the members and outputs "
                                                     "(default grid_study/ beside the Initdat)")
    runners.add_runner_arguments(parser)
    args = parser.parse_args(argv)
    try:
        args.directions = [grid_study.grid_direction(grid_study.parse_refine_levels(args.refine))]
        if args.refine_time:
            args.directions.append(grid_study.time_direction(
                grid_study.parse_levels(args.refine_time, grid_study.REFINE_TIME_OPTION)))
    except ValueError as problem:
        parser.error(str(problem))
    if args.rounding < 0:
        parser.error("--rounding takes a whole number >= 0")
    runners.check_runner_arguments(parser, args)
    return args


def read_source(source):
    """(bytes of the Initdat, its parsed values' output count, its directory)."""
    path = os.path.join(source, ensemble_members.INITDAT_FILE) if os.path.isdir(source) else source
    try:
        data = files.read_regular_file(path, initdat.MAX_INPUT_SIZE + 1)
    except OSError as problem:
        raise grid_study.GridStudyError("cannot read %s: %s" % (path, problem.strerror or problem)) from None
    if len(data) > initdat.MAX_INPUT_SIZE:
        raise grid_study.GridStudyError("%s is larger than %d bytes" % (path, initdat.MAX_INPUT_SIZE))
    try:
        parsed = initdat.parse_initdat(data, path)
    except initdat.InitdatError as problem:
        raise grid_study.GridStudyError(str(problem)) from None
    return data, parsed.output_count, os.path.dirname(os.path.abspath(path))


def run_study(args):
    data, output_count, source_dir = read_source(args.source)
    out_dir = os.path.abspath(args.out or os.path.join(source_dir, STUDY_DIR))
    study_guard.claim_study_directory(out_dir, "grid", study_guard.identity_of(data))
    executable = runners.find_executable(args.executable)
    members, place, twins = grid_study.study_members(data, args.directions, args.flow, args.rounding)
    print("grid study: %s; %d members per level under --perturb; flow %s in every member%s" % (
        "; ".join("%s %s" % (d.name, ", ".join("%s=%d" % (d.symbol, level.value) for level in d.levels))
                  for d in args.directions), args.rounding, args.flow,
        " (--flow=steady: an unconverged march would put its iteration error into the order)"
        if args.flow == "steady" else " (the march: its iteration error enters the order)"))
    to_run, locked = grid_study.members_to_run(out_dir, members)
    for name in locked:
        print("%s is locked: another run holds its directory; a later call picks it up" % name)
    if to_run and not os.access(executable, os.X_OK):
        raise grid_study.GridStudyError("the program %s is missing or not executable (build it, or name it with "
                                        "--executable or BOREHOLESIM_EXECUTABLE)" % executable)
    if runners.run_or_submit(out_dir, members, to_run, executable, args):
        return EXIT_DONE
    member_dirs = [os.path.join(out_dir, member.name) for member in members]
    failed = [(member_dir, ensemble_members.judge_member(member_dir, output_count)) for member_dir in member_dirs]
    failed = [(member_dir, judged) for member_dir, judged in failed if judged[0] != "complete"]
    for member_dir, (status, _, message) in failed:
        print("grid_study.py: member %s %s%s" % (member_dir, status, ": " + message if message else ""),
              file=sys.stderr)
    if failed:
        return EXIT_FAILED
    rows, behaviour = grid_study.analyse(out_dir, args.directions, member_dirs, place, twins)
    for row in rows:
        print("%-5s %-22s %-22s order %-8s Fs %-5s %s" % (
            row["direction"], row["figure"], row["method"], grid_study.shown(grid_study.cell(row, "order"), 3),
            grid_study.shown(grid_study.cell(row, "safety_factor"), 3), row["convergence"]))
    for map_name, counts in behaviour.items():
        print("%s: %s" % (map_name, ", ".join("%d points %s" % (count, name) for name, count in sorted(counts.items()))))
    print("grid study: %s and %s in %s" % (grid_study.GCI_CSV, grid_study.UNCERTAINTY_CSV, out_dir))
    return EXIT_DONE


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    try:
        return run_study(args)
    except (grid_study.GridStudyError, ensemble_members.EnsembleError, results.ResultFileError,
            initdat.InitdatError, study_guard.StudyGuardError, OSError) as problem:
        print("grid_study.py: %s" % problem, file=sys.stderr)
        return EXIT_BAD_INPUT


if __name__ == "__main__":
    commands.run_command(main, "grid_study.py",
                         "interrupted; the same command goes on with the members not yet complete")
