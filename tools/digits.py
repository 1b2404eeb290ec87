#!/usr/bin/python3
"""Which digits of a run's results are meaningful: runs N perturbed members
of the run's "Initdat" (boreholesim --perturb SEED, seeds 1..N, each with
--fields) and estimates, per node and output time, how many significant
digits the rounding leaves.

    tools/digits.py RUN_DIR [--members N] [--out DIR] [--workers W]
                    [--scheduler ADDRESS] [--slurm]
                    [--timeout S] [--executable PATH]

The members run through the ensemble's runner (boreholesim_ensemble.runners:
a local Dask cluster, one member per core, or an existing one with --scheduler;
running the command again skips the complete members) in DIR (default
RUN_DIR/digits) as DIR/member-NNNN/. --slurm writes the ensemble's Slurm
job-array script DIR/ensemble.sbatch instead; after the job, the same command
without --slurm makes the estimates. A member whose directory another run
holds is skipped with a message (the digits then wait for a later call).

Estimators (Sohier, Castro, Févotte, Lathuilière, Petit, Jamond 2021,
"Confidence intervals for stochastic arithmetic", ACM TOMS 47(2)), for the
members' values x_1..x_n of one quantity at one node, their mean m and
standard deviation s (n - 1 in the denominator):

* normal: the digits that a member shares with the mean with probability
  p = 0.95, at confidence 1 - alpha = 0.95, when the members are normally
  distributed:  -log10( sqrt((n-1) / chi2_{alpha/2, n-1}) * z_{(1+p)/2} * s / |m| );
* Bernoulli (distribution-free): the digits that all n members share with
  the mean, -log10(max |x_i - m| / |m|); they hold with probability at least
  alpha^(1/n) at confidence 1 - alpha (0.83 for 16 members; 0.9 needs 29).

Both are given because members may take different branches (iteration
counts of the flow update), where the normal model does not hold. A zero
spread counts as the 7.2 digits of single precision (log10 2^24), and no
estimate goes below 0. Temperatures are judged as their rise above the
undisturbed column; the rise, concentrations, pressure deviations and
speeds are left out (NaN) where their mean is below 1e-3 of its largest
value at that output time: there is nothing there to have digits.

Outputs in DIR:
  digits.nc    per field (temperature_rise, concentration, pressure_deviation,
               speed) and output time: <field>_digits_normal,
               <field>_digits_bernoulli, <field>_spread (s), <field>_scale (|m|)
               on the model nodes;
  digits.csv   per file and output time and estimator: median, 5th
               percentile and minimum of the digits, share of judged nodes
               with at least 3 digits ("fields.nc:<field>" for the model
               nodes, the result grid's name for its map);
  "<grid> digits.grd"  DSAA grids of the normal estimate from the members'
               result grids (t NN.grd as the rise, w NN.grd, c NN.grd,
               press.grd), named after them; at most the 5 digits they print;
  temper_band.png, temper_band.csv  the members' band (smallest to largest)
               of the "temper.dat" series around their mean.

A count of members whose estimates the machine cannot hold (memory for the
estimates, disk for the members' directories) is refused with its cost
before anything is made.

The estimators, the members and the outputs live in the package module
boreholesim_ensemble.digits; this file is the command line.

Exit status: 0 done, 1 a run directory or member that cannot be used, or
members the machine cannot hold (then the reason is printed), 2 wrong command
line, 3 some member failed, 130 when interrupted.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boreholesim_ensemble import members as ensemble_members  # noqa: E402
from boreholesim_ensemble import runners, study_guard  # noqa: E402
from boreholesim_ensemble.digits import (DIGITS_CSV, DIGITS_NC, DigitsError, analyse,  # noqa: E402
                                         check_members_fit, prepare)
from boreholesim_io import commands, initdat, results  # noqa: E402

EXIT_DONE, EXIT_BAD_INPUT, EXIT_USAGE, EXIT_FAILED = 0, 1, 2, 3


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="digits.py", description="Significant digits of a run under seeded random rounding.")
    parser.add_argument("run_dir", metavar="RUN_DIR", help="directory holding the run's Initdat")
    parser.add_argument("--members", type=int, default=16, metavar="N",
                        help="perturbed members (default 16; 29 or more for the Bernoulli count at 0.9)")
    parser.add_argument("--out", metavar="DIR", help="directory of the members and outputs (default RUN_DIR/digits)")
    runners.add_runner_arguments(parser)
    args = parser.parse_args(argv)
    runners.check_runner_arguments(parser, args)
    if args.members < 2:
        parser.error("--members must be at least 2")
    return args


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    try:
        initdat_path = os.path.join(args.run_dir, ensemble_members.INITDAT_FILE)
        try:
            parsed = initdat.read_initdat(initdat_path)
        except initdat.InitdatError as problem:
            raise DigitsError(str(problem)) from None
        out_dir = os.path.abspath(args.out or os.path.join(args.run_dir, "digits"))
        check_members_fit(parsed, args.members, out_dir)
        study_guard.claim_study_directory(out_dir, "digits", study_guard.identity_of(parsed.data))
        executable = runners.find_executable(args.executable)
        members, to_run = prepare(out_dir, parsed.data, args.members)
        if to_run and not os.access(executable, os.X_OK):
            raise DigitsError("the program %s is missing or not executable" % executable)
        if runners.run_or_submit(out_dir, [member for member, _ in members], to_run, executable, args,
                                 "perturbed members", "the estimates"):
            return EXIT_DONE
        incomplete = [(member_dir, ensemble_members.judge_member(member_dir, parsed.output_count))
                      for member, member_dir in members]
        incomplete = [(member_dir, judged) for member_dir, judged in incomplete if judged[0] != "complete"]
        if incomplete:
            for member_dir, (status, _, message) in incomplete:
                if status == "locked":
                    print("digits.py: member %s %s" % (member_dir, message), file=sys.stderr)
                else:
                    print("digits.py: member %s did not complete (see its run.stderr)" % member_dir,
                          file=sys.stderr)
            return EXIT_FAILED
        rows = analyse(out_dir, [member_dir for _, member_dir in members], parsed.output_count)
    except (DigitsError, ensemble_members.EnsembleError, results.ResultFileError, study_guard.StudyGuardError,
            OSError) as problem:
        print("digits.py: %s" % problem, file=sys.stderr)
        return EXIT_BAD_INPUT
    for row in rows:
        if row[2] == "normal" and (row[0].startswith("fields.nc") or row[0].startswith("temper")):
            print("%-34s t=%-8s median %s  p5 %s  min %s  share>=3 %s" % tuple(row[:2] + row[3:]))
    print("digits: %s, %s in %s" % (DIGITS_NC, DIGITS_CSV, out_dir))
    return EXIT_DONE


if __name__ == "__main__":
    commands.run_command(main, "digits.py")
