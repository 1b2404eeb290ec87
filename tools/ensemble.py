#!/usr/bin/python3
"""Runs an ensemble of boreholesim members over a table of input values and
summarises how the peak temperature, the convection and the plume respond.

    tools/ensemble.py BASE_INITDAT TABLE.csv --out DIR [--workers N]
                      [--scheduler ADDRESS] [--slurm] [--collect]
                      [--timeout S] [--executable PATH]
                      [--program-options "OPTIONS"]

TABLE.csv has one column per varied value, named as the input table of the
README names it (permeability, thermal_conductivity, waste_age, nx, ...;
output times as output_times(1) .. output_times(21)), and one row per member.
Member n (counted from 0) gets its own directory DIR/member-NNNN/ holding its
"Initdat" (the base file with the row's values replaced, every other byte
unchanged) and, after its run, every file the program wrote there, with the
console output in run.stdout and run.stderr and the exit status in run.status.

Members run on a Dask LocalCluster with one worker process per core
(--workers to change), or on an existing Dask cluster (--scheduler), one
member per worker at a time, each with OMP_NUM_THREADS=1 and standard input
from /dev/null. --slurm writes a Slurm job-array script instead and prints the
commands that submit it and that collect the results (--collect) afterwards.

A member is complete when the program exited with status 0 and the result
files of its last output time and "temper.dat" exist; stopped when it exited
with status 0 without them (a grid-size stop, or no output time); failed
otherwise (the status and the last line of its standard error are kept).
Running the same command again skips the complete members, so an interrupted
ensemble resumes where it stopped.

--program-options gives every member further options of the program, e.g.
--program-options "--flow=steady"; they are kept in the member's
run.arguments, and a member that ran with other options is run again.

A member whose directory another run still holds (the program's lock file
".boreholesim.lock" is locked) is skipped with a message: it is neither
touched nor failed, and the next invocation picks it up.

Every member runs with --checkpoint, so it keeps "checkpoint.bhs" as it goes.
A member that did not finish (killed, timed out, stopped by SIGTERM) and
holds a checkpoint of its current "Initdat" is continued with --resume on the
next call instead of being started over; a checkpoint the program refuses is
removed and the member starts over. A time-out sends SIGTERM first, so that
the member writes a checkpoint at the end of its step.

Afterwards DIR/summary.csv holds one row per member (its varied values, its
status and the headline figures of its last output time) and DIR/summary.png
plots each figure against each varied value. The figures are those of the
run report (tools/report.py), defined once in boreholesim_io.figures:
peak_temperature and peak_temperature_time, max_speed (the block's largest
Darcy speed), max_section_speed (the largest in the section through the first
well row), max_concentration (the largest node concentration of the waste
zone's middle layer) and plume_distance (the plume's reach from the nearest
well at 1e-6 of the source's concentration).

The stages live in the package boreholesim_ensemble: members, runners, summary.

Exit status: 0 when every member is complete, 3 when some member failed,
stopped or has not run, 1 for a table or base file that cannot be used (then
nothing runs), 2 for a wrong command line, 130 when interrupted (the members
that were running are run again by the next invocation).
"""

import argparse
import os
import shlex
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boreholesim_io import commands, files, initdat  # noqa: E402
from boreholesim_io.commands import stop_on_termination  # noqa: E402
from boreholesim_ensemble.members import (MEMBER_DIRECTORY, EnsembleError, lock_holder, locked_message,  # noqa: E402
                                          make_members, member_is_current_and_complete, prepare_member, read_table)
from boreholesim_ensemble.runners import (Progress, add_runner_arguments, check_runner_arguments,  # noqa: E402
                                          default_workers, find_executable, run_members, where_members_run,
                                          write_slurm_script)
from boreholesim_ensemble.summary import SUMMARY_CSV, SUMMARY_PNG, summarise  # noqa: E402

EXIT_COMPLETE, EXIT_BAD_INPUT, EXIT_INCOMPLETE = 0, 1, 3
# The study tool (tools/uq.py) still takes these from here: default_workers and
# find_executable live in boreholesim_ensemble.runners, stop_on_termination in boreholesim_io.commands.
__all__ = ["default_workers", "find_executable", "main", "stop_on_termination"]


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="ensemble.py",
        description="Run boreholesim over a table of input values and summarise the members.")
    parser.add_argument("base", metavar="BASE_INITDAT", help="the Initdat every member starts from")
    parser.add_argument("table", metavar="TABLE.csv", help="one column per varied value, one row per member")
    parser.add_argument("--out", required=True, metavar="DIR", help="directory of the members and the summary")
    add_runner_arguments(parser)
    parser.add_argument("--collect", action="store_true",
                        help="run nothing: judge the members by their files and write the summary")
    parser.add_argument("--program-options", default="", metavar="OPTIONS",
                        help='further options of the program for every member, e.g. "--flow=steady"')
    # The options' text begins with "--" itself, which argparse would take for an option of its own.
    argv = list(argv)
    for i in range(len(argv) - 1):
        if argv[i] == "--program-options":
            argv[i:i + 2] = ["--program-options=" + argv[i + 1]]
            break
    args = parser.parse_args(argv)
    try:
        args.program_options = shlex.split(args.program_options)
    except ValueError as problem:
        parser.error("--program-options: %s" % problem)
    check_runner_arguments(parser, args)
    if args.collect and (args.scheduler or args.slurm):
        parser.error("--collect runs nothing: it excludes --scheduler and --slurm")
    return args


def load(args):
    try:
        base_bytes = files.read_regular_file(args.base, initdat.MAX_INPUT_SIZE)
    except OSError as problem:
        raise EnsembleError("cannot read the base file %s: %s" % (args.base, problem.strerror)) from None
    try:
        initdat.parse_initdat(base_bytes)
    except initdat.InitdatError as problem:
        raise EnsembleError("%s: %s" % (args.base, problem)) from None
    columns, rows = read_table(args.table)
    return columns, make_members(base_bytes, columns, rows, args.table, args.program_options)


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    try:
        columns, members = load(args)
        out_dir = os.path.abspath(args.out)
        executable = find_executable(args.executable)
        os.makedirs(out_dir, exist_ok=True)

        complete, to_run = [], []
        for member in members:
            member_dir = os.path.join(out_dir, member.name)
            if member_is_current_and_complete(member_dir, member):
                complete.append(member)
            elif not args.collect:
                to_run.append((member, member_dir))

        if to_run and not args.collect and not os.access(executable, os.X_OK):
            raise EnsembleError("the program %s is missing or not executable (build it, or name it with "
                                "--executable or BOREHOLESIM_EXECUTABLE)" % executable)
        # A directory another run holds is left alone (a later invocation picks it up).
        locked = [(member, member_dir) for member, member_dir in to_run if not prepare_member(member_dir, member)]
        for member, member_dir in locked:
            print("%s is locked: %s" % (member.name, locked_message(lock_holder(member_dir) or "")))
        to_run = [job for job in to_run if job not in locked]

        if args.slurm:
            script_path = write_slurm_script(out_dir, members, executable, args.timeout)
            collect = [sys.executable, os.path.abspath(__file__), os.path.abspath(args.base),
                       os.path.abspath(args.table), "--out", out_dir, "--collect"]
            if args.program_options:
                collect += ["--program-options", shlex.join(args.program_options)]
            print("%d members prepared in %s (%d already complete)" % (len(members), out_dir, len(complete)))
            print("submit:  sbatch %s" % shlex.quote(script_path))
            print("collect: %s" % " ".join(shlex.quote(word) for word in collect))
            return EXIT_COMPLETE

        if not args.collect:
            progress = Progress(len(members), len(complete))
            if not to_run and not locked:
                print("all %d members already complete; nothing to run" % len(members))
            elif not to_run:
                print("%d members, %d already complete, %d locked by another run; nothing to run"
                      % (len(members), len(complete), len(locked)))
            else:
                _, where = where_members_run(args, len(to_run))
                print("%d members, %d already complete, %d to run on %s"
                      % (len(members), len(complete), len(to_run), where))
                sys.stdout.flush()
                progress.show()
                run_members(to_run, executable, args, progress)
                progress.finish()

        rows = summarise(out_dir, members, columns)
    except EnsembleError as problem:
        print("ensemble.py: %s" % problem, file=sys.stderr)
        return EXIT_BAD_INPUT

    incomplete = [row for row in rows if row["status"] != "complete"]
    for row in incomplete:
        detail = ", ".join(str(part) for part in (row["exit_status"], row["message"]) if part != "")
        print(MEMBER_DIRECTORY % row["member"] + " %s%s" % (row["status"], ": " + detail if detail else ""))
    print("summary: %s, %s" % (os.path.join(out_dir, SUMMARY_CSV), os.path.join(out_dir, SUMMARY_PNG)))
    return EXIT_INCOMPLETE if incomplete else EXIT_COMPLETE


if __name__ == "__main__":
    commands.run_command(main, "ensemble.py", "interrupted; the same command resumes with the members not yet complete")
