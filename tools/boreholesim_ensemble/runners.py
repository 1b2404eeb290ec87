"""Running members: the one place where a tool (the ensemble, the digits
tool, the study tool, the grid study) runs the program in member directories.

A member is a directory holding an "Initdat" (and, in run.arguments, further
command-line words of the program, one a line); boreholesim_ensemble.members
makes and judges them. The API:

  add_runner_arguments(parser)   the options that say where and how members
                                 run, declared once: --workers N, --scheduler
                                 ADDRESS, --slurm, --timeout S, --executable PATH
  check_runner_arguments(parser, args)
                                 refuses what the options cannot mean together
                                 (--scheduler with --slurm); --timeout takes
                                 only a finite positive number of seconds and
                                 --workers only a positive count (by their types)
  find_executable(requested)     the program: --executable, else
                                 $BOREHOLESIM_EXECUTABLE, else build/boreholesim
                                 beside tools/, else boreholesim on PATH
  default_workers()              the cores this process may use
  run_member(member_dir, executable, timeout)
                                 one member's run (what a Dask worker executes);
                                 a member whose directory another run holds
                                 (the program's lock) is left untouched
  run_members(jobs, executable, args, progress)
                                 the members [(member, directory)] on a local
                                 Dask cluster of args.workers (default: one per
                                 core, at most one per member) or on the
                                 cluster at args.scheduler; returns the text
                                 saying where they ran
  run_on_dask(jobs, executable, timeout, workers, scheduler, progress)
                                 the same with every setting given
  write_slurm_script(out_dir, members, executable, timeout), slurm_script(...)
                                 the Slurm job-array script of the members
  Progress(total, already_done)  the count line while members run

How a tool ends when interrupted is boreholesim_io.commands.

Every file this module writes goes through boreholesim_io.files.
"""

import argparse
import logging
import math
import os
import re
import shlex
import shutil
import signal
import sys
import time

from boreholesim_io import files, results, vocabulary

from . import members as members_module
from .study_guard import MEMBER_RECORD, start_with_interrupt_held
from .members import (ARGUMENTS_FILE, CANNOT_RESUME_MESSAGE, CHECKPOINT_FILE, FAILURE_STATUS, LOCK_FILE, LOCKED_MESSAGE,
                      MEMBER_DIRECTORY, PID_FILE, STATUS_FILE, STDERR_FILE, STDOUT_FILE,
                      STOPPED_WITH_CHECKPOINT_STATUS, EnsembleError, judge_member, last_result_files, lock_holder, locked_message,
                      read_arguments)

# Seconds a member has after SIGTERM (a time-out) to write its checkpoint and
# stop before it is killed: the program's own bound is 60 s.
TERM_GRACE_SECONDS = 75
# Times a Slurm array task puts itself back in the queue after a stop at its
# time limit.
MAX_REQUEUES = 20
SLURM_SCRIPT = "ensemble.sbatch"


# ---------------------------------------------------------------------------
# The options, declared once

def positive_seconds(text):
    """An argparse type: a finite number of seconds above 0 (not -5, 0, nan or inf)."""
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not (math.isfinite(seconds) and seconds > 0.0):
        raise argparse.ArgumentTypeError("must be a finite number of seconds above 0, not %r" % text)
    return seconds


def positive_count(text):
    """An argparse type: a whole number of at least 1."""
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count < 1:
        raise argparse.ArgumentTypeError("must be a whole number of at least 1, not %r" % text)
    return count


def add_runner_arguments(parser):
    """The options that choose where and how the members run, the same for
    every tool that runs members."""
    parser.add_argument("--workers", type=positive_count, metavar="N",
                        help="worker processes of the local Dask cluster (default: one per core)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a running Dask scheduler, e.g. tcp://host:8786")
    parser.add_argument("--slurm", action="store_true",
                        help="write a Slurm job-array script of the members instead of running them")
    parser.add_argument("--timeout", type=positive_seconds, metavar="S", help="stop a member after S seconds")
    parser.add_argument("--executable", metavar="PATH",
                        help="the boreholesim program (default: $BOREHOLESIM_EXECUTABLE, build/boreholesim)")


def check_runner_arguments(parser, args):
    """Refuses (parser.error) runner options that exclude each other."""
    if args.scheduler and args.slurm:
        parser.error("--scheduler and --slurm exclude each other")


def find_executable(requested):
    """The program the members run (see the module's header)."""
    if requested:
        return os.path.abspath(requested)
    from_environment = os.environ.get("BOREHOLESIM_EXECUTABLE")
    if from_environment:
        return os.path.abspath(from_environment)
    beside = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                          "build", "boreholesim")
    if os.path.isfile(beside):
        return beside
    on_path = shutil.which("boreholesim")
    return on_path or beside


def default_workers():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


# ---------------------------------------------------------------------------
# Running one member (executed by a Dask worker: standard library only; the
# worker receives this module, the members module and boreholesim_io.files by
# value, the file names, the lock test and the file helpers with them)

def run_member(member_dir, executable, timeout):
    """Runs the program in member_dir, with --resume when the directory holds
    a checkpoint and with --checkpoint otherwise, and records its exit status
    in run.status (a number, or 'timeout S'). A checkpoint the program refuses
    to resume is removed and the member run from its start. A time-out sends
    SIGTERM (the program then checkpoints at the end of its step) and kills
    the program if it has not stopped after TERM_GRACE_SECONDS. While it runs,
    run.pid holds its process id, so that an interrupted ensemble can stop it.
    A member whose directory another run holds (its lock is taken now, or the
    program says so on starting) is left as it is, with no status recorded.
    Returns (member_dir, status); status 'locked ...' for such a member."""
    import os
    import signal
    import subprocess

    environment = dict(os.environ)
    environment["OMP_NUM_THREADS"] = "1"
    status_path = os.path.join(member_dir, STATUS_FILE)
    pid_path = os.path.join(member_dir, PID_FILE)
    checkpoint_path = os.path.join(member_dir, CHECKPOINT_FILE)
    stderr_path = os.path.join(member_dir, STDERR_FILE)
    holder = lock_holder(member_dir)
    if holder is not None:
        return member_dir, "locked " + locked_message(holder)
    for record in (status_path, os.path.join(member_dir, MEMBER_RECORD)):
        if os.path.exists(record):
            os.remove(record)
    # Further words of the member's command line (a seed, a field file), one
    # per line, when the directory holds them (tools/digits.py).
    arguments = read_arguments(member_dir)
    for _ in range(2):   # at most: a refused resume, then a run from the start
        option = vocabulary.option("resume" if os.path.isfile(checkpoint_path) else "checkpoint")
        with files.create_fresh(os.path.join(member_dir, STDOUT_FILE)) as out, files.create_fresh(stderr_path) as err:
            try:
                process = subprocess.Popen([executable, option, *arguments], cwd=member_dir, stdin=subprocess.DEVNULL,
                                           stdout=out, stderr=err, env=environment)
            except OSError as problem:
                err.write(("cannot start %s: %s\n" % (executable, problem.strerror)).encode())
                status = "127"
                break
            files.write_file(pid_path, "%d\n" % process.pid)
            try:
                status = "%d" % process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=TERM_GRACE_SECONDS)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
                status = "timeout %g" % timeout
            os.remove(pid_path)
        refused = False
        if status == str(FAILURE_STATUS):
            error_text = files.read_regular_file_start(stderr_path, 1 << 16)
            lines = [line for line in error_text.decode(errors="replace").splitlines() if LOCKED_MESSAGE in line]
            if lines:
                # Another run took the directory's lock after the test above.
                return member_dir, "locked %s (skipped, a later run picks it up)" % lines[0]
            refused = option == vocabulary.option("resume") and CANNOT_RESUME_MESSAGE.encode() in error_text
        if not refused:
            break
        # A checkpoint of another input or version, or a damaged one: start over.
        os.remove(checkpoint_path)
    files.write_file(status_path, status + "\n")
    return member_dir, status


def stop_running_members(jobs):
    """Stops the programs that workers of this machine still run in the
    members' directories (a process is stopped only when its working
    directory is the member's)."""
    for _, member_dir in jobs:
        try:
            pid = int(files.read_regular_file(os.path.join(member_dir, PID_FILE), 64).strip())
            if os.path.realpath(os.readlink("/proc/%d/cwd" % pid)) == os.path.realpath(member_dir):
                os.kill(pid, signal.SIGTERM)
        except (OSError, ValueError):
            continue


# ---------------------------------------------------------------------------
# Members on a Dask cluster

def clock_text(seconds):
    seconds = int(round(seconds))
    return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)


class Progress:
    """The count line: members done of the total, failures, elapsed time."""

    def __init__(self, total, already_done, stream=sys.stdout):
        self.total = total
        self.done = already_done
        self.already_done = already_done
        self.failed = 0
        self.stopped = 0
        self.locked = 0
        self.start = time.monotonic()
        self.stream = stream
        self.overwrite = stream.isatty()

    def record(self, status):
        self.done += 1
        if status == "failed":
            self.failed += 1
        elif status in ("stopped", "not run"):
            self.stopped += 1
        elif status == "locked":
            self.locked += 1
        self.show()

    def remaining_seconds(self, elapsed):
        """The time the members still to run take at this run's pace so far
        (members finished in this run per second of it); None before the first."""
        finished = self.done - self.already_done
        if finished <= 0 or self.done >= self.total:
            return None
        return elapsed / finished * (self.total - self.done)

    def show(self):
        elapsed = time.monotonic() - self.start
        line = "members done %d/%d, failed %d, stopped %d, elapsed %s" % (
            self.done, self.total, self.failed, self.stopped, clock_text(elapsed))
        if self.locked:
            line += ", locked %d" % self.locked
        remaining = self.remaining_seconds(elapsed)
        if remaining is not None:
            line += ", about %s to go" % clock_text(remaining)
        if self.overwrite:
            self.stream.write("\r" + line)
        else:
            self.stream.write(line + "\n")
        self.stream.flush()

    def note(self, text):
        """A line of its own about one member, above the count line."""
        self.stream.write(("\n" if self.overwrite else "") + text + "\n")
        self.stream.flush()

    def finish(self):
        if self.overwrite:
            self.stream.write("\n")
            self.stream.flush()


def where_members_run(args, count):
    """(workers, words) of where `count` members run with the runner options
    `args`: the local cluster's workers (one per core by default, at most one
    per member) or the cluster at --scheduler."""
    workers = min(args.workers or default_workers(), count)
    if args.scheduler:
        return workers, "the Dask cluster at %s" % args.scheduler
    return workers, "a local Dask cluster of %d worker%s" % (workers, "" if workers == 1 else "s")


def run_members(jobs, executable, args, progress):
    """Runs the members [(member, directory)] where the runner options `args`
    say (see where_members_run), with their --timeout."""
    workers, _ = where_members_run(args, len(jobs))
    run_on_dask(jobs, executable, args.timeout, workers, args.scheduler, progress)


def run_or_submit(out_dir, members, to_run, executable, args, kind="members", result="the study"):
    """The members of a tool that makes `result` from them: with --slurm the
    job-array script of every member is written and how to submit it said
    (True: the tool stops there); otherwise the members `to_run` [(member,
    directory)] run where the runner options `args` say, with their progress
    (False: the tool goes on with their files)."""
    if args.slurm:
        script = write_slurm_script(out_dir, members, executable, args.timeout)
        print("%d %s prepared in %s, %d to run" % (len(members), kind, out_dir, len(to_run)))
        print("submit:  sbatch %s" % shlex.quote(script))
        print("then the same command without --slurm makes %s" % result)
        return True
    if to_run:
        _, where = where_members_run(args, len(to_run))
        print("%d %s, %d to run on %s" % (len(members), kind, len(to_run), where))
        progress = Progress(len(members), len(members) - len(to_run))
        run_members(to_run, executable, args, progress)
        progress.finish()
    return False


def start_local_cluster(local_cluster, workers):
    """A local Dask cluster of `workers` processes that do not take Ctrl-C:
    the terminal's SIGINT reaches the whole process group, and the tool, not
    each worker, ends the run in order (the programs the workers start install
    their own handler and still stop on it). The workers are started with
    SIGINT ignored and blocked, which they keep; a Ctrl-C in those seconds
    reaches the tool once the cluster is made (and closes it again)."""
    # No dashboard; the scheduler's HTTP server (health checks) on a free
    # port, not on 8787, where another cluster would make Dask warn.
    return start_with_interrupt_held(lambda: local_cluster(
        n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
        scheduler_kwargs={"dashboard_address": ":0"}, silence_logs=logging.ERROR))


def run_on_dask(jobs, executable, timeout, workers, scheduler, progress):
    """Runs the members (list of (member, directory)) on a Dask cluster."""
    # Only errors from Dask's own loggers, in this process and in the workers it starts.
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "error")
    try:
        import cloudpickle
        from distributed import Client, LocalCluster, as_completed
    except ImportError as problem:
        raise EnsembleError("Dask is not available (%s); install Debian's python3-distributed" % problem) from None
    # The worker function travels by value, so workers need nothing but Python.
    for module in (sys.modules[run_member.__module__], members_module, files):
        if module.__name__ != "__main__" and hasattr(cloudpickle, "register_pickle_by_value"):
            cloudpickle.register_pickle_by_value(module)
    logging.getLogger("distributed").setLevel(logging.ERROR)
    cluster = None
    try:
        if scheduler:
            client = Client(scheduler)
        else:
            cluster = start_local_cluster(LocalCluster, workers)
            client = Client(cluster)
    except (OSError, TimeoutError, ValueError) as problem:
        if cluster is not None:
            cluster.close()
        where = "reach the Dask scheduler at %s" % scheduler if scheduler else "start a local Dask cluster"
        raise EnsembleError("cannot %s: %s" % (where, problem)) from None
    completed = False
    try:
        futures = {}
        for member, member_dir in jobs:
            future = client.submit(run_member, member_dir, executable, timeout, pure=False,
                                   key="%s-%s" % (member.name, os.urandom(6).hex()))
            futures[future] = (member, member_dir)
        for future in as_completed(list(futures)):
            member, member_dir = futures[future]
            try:
                status = future.result()[1]
            except Exception as problem:  # a lost worker or a failure outside the program
                status = ""
                files.write_file(os.path.join(member_dir, STATUS_FILE),
                                 "error %s\n" % (str(problem).splitlines() or [type(problem).__name__])[0])
            if status.startswith("locked"):
                progress.note("%s %s" % (member.name, status.partition(" ")[2]))
                progress.record("locked")
            else:
                progress.record(judge_member(member_dir, member.parsed.output_count)[0])
        completed = True
    finally:
        if not completed:
            client.cancel(list(futures))
        client.close()
        if cluster is not None:
            cluster.close()
            if not completed:
                # Closing the workers leaves the programs they started running.
                stop_running_members(jobs)


# ---------------------------------------------------------------------------
# Slurm

def write_slurm_script(out_dir, members, executable, timeout):
    """Writes the job-array script of the members (slurm_script) into
    out_dir; returns its path."""
    path = os.path.join(out_dir, SLURM_SCRIPT)
    files.write_file(path, slurm_script(out_dir, members, executable, timeout), executable=True)
    return path


def slurm_script(out_dir, members, executable, timeout):
    """A job-array script running member SLURM_ARRAY_TASK_ID; it skips a
    member that is already complete and resumes one that holds a checkpoint.
    Slurm sends SIGTERM to the batch shell two minutes before the time limit
    (and on pre-emption); the shell hands it to the program, which writes a
    checkpoint at the end of its step and stops with status 4, and the task
    then puts itself back in the queue (at most MAX_REQUEUES times) so that
    the member goes on from there. A requeued task (node failure,
    pre-emption) resumes the same way. The program gets the member's further
    command-line words from run.arguments. A member whose directory another
    run holds is skipped with a message and no status: a later run picks it
    up. Every name of the program (files, options, statuses, messages) and
    of the members' directories comes from its declaration, set once as a
    shell variable at the script's start."""
    # A member without output times never counts as complete.
    last_files = [" ".join(shlex.quote(name) for name in
                           [results.TIME_SERIES_NAME] + last_result_files(member.parsed.output_count))
                  if member.parsed.output_count > 0 else "" for member in members]
    # An empty array under set -u in every bash.
    program_arguments = '${arguments[@]+"${arguments[@]}"}'
    lines = [
        "#!/bin/bash",
        "# boreholesim ensemble: one member per array task.",
        "#SBATCH --job-name=boreholesim-ensemble",
        "#SBATCH --array=0-%d" % (len(members) - 1),
        "#SBATCH --ntasks=1",
        "#SBATCH --cpus-per-task=1",
        "#SBATCH --requeue",
        "#SBATCH --signal=B:TERM@120",
    ]
    if timeout is not None:
        lines.append("#SBATCH --time=%d" % (int(math.ceil(timeout / 60.0)) + 1))
    if not re.search(r"\s", out_dir):
        lines.append("#SBATCH --output=%s/slurm-%%A_%%a.out" % out_dir)
    names = {
        "ensemble_dir": out_dir, "executable": executable,
        "member_directory": MEMBER_DIRECTORY, "status_file": STATUS_FILE, "stdout_file": STDOUT_FILE,
        "stderr_file": STDERR_FILE, "arguments_file": ARGUMENTS_FILE, "lock_file": LOCK_FILE,
        "checkpoint_file": CHECKPOINT_FILE, "checkpoint_option": vocabulary.option("checkpoint"),
        "resume_option": vocabulary.option("resume"), "fields_option": vocabulary.option("fields"),
        "cannot_resume": CANNOT_RESUME_MESSAGE, "locked_message": LOCKED_MESSAGE,
        "failure_status": str(FAILURE_STATUS), "stopped_with_checkpoint": str(STOPPED_WITH_CHECKPOINT_STATUS),
    }
    lines += ["set -u", "# The names of the program and of the ensemble's members."]
    lines += ["%s=%s" % (variable, shlex.quote(value)) for variable, value in names.items()]
    lines += [
        "task=${SLURM_ARRAY_TASK_ID:?run this script as a Slurm array task}",
        "# The files that show a member complete: the time series and its last output time's results.",
        "case $task in",
    ]
    for member, names in zip(members, last_files):
        lines.append("  %d) result_files=(%s) ;;" % (member.index, names))
    lines += [
        "  *) echo \"no member $task in this ensemble\" >&2; exit 1 ;;",
        "esac",
        "member_dir=$(printf \"%s/$member_directory\" \"$ensemble_dir\" \"$task\")",
        "cd \"$member_dir\" || exit 1",
        "# Another run holds the directory (the program's lock): leave it to a later run.",
        "skip_locked() {",
        "  echo \"member $task is locked by another run (process $(head -c 32 \"$lock_file\" 2>/dev/null | tr -dc 0-9));"
        " skipped (a later run picks it up)\"",
        "  exit 0",
        "}",
        "if [ -e \"$lock_file\" ]; then flock -n -E 75 \"$lock_file\" true; [ $? = 75 ] && skip_locked; fi",
        "if [ ${#result_files[@]} -gt 0 ] && [ \"$(cat \"$status_file\" 2>/dev/null)\" = 0 ]; then",
        "  complete=yes",
        "  for name in \"${result_files[@]}\"; do [ -f \"$name\" ] || complete=no; done",
        "  if [ \"$complete\" = yes ]; then echo \"member $task is complete\"; exit 0; fi",
        "fi",
        "rm -f \"$status_file\"",
        "# Further words of the member's command line, one a line.",
        "arguments=()",
        "if [ -f \"$arguments_file\" ]; then mapfile -t arguments < \"$arguments_file\"; fi",
        "# Runs the program in the background with OPTION; SIGTERM to this shell",
        "# (Slurm's --signal=B:TERM) is handed to it, and status gets its exit status.",
        "run_program() {",
        "  # Links or files left at the console's names are removed, never written through.",
        "  rm -f \"$stdout_file\" \"$stderr_file\"",
        "  status=0",
        "  terminated=no",
    ]
    if timeout is not None:
        lines.append("  OMP_NUM_THREADS=1 timeout %s \"$executable\" \"$1\" %s </dev/null >\"$stdout_file\" "
                     "2>\"$stderr_file\" &" % (shlex.quote("%g" % timeout), program_arguments))
    else:
        lines.append("  OMP_NUM_THREADS=1 \"$executable\" \"$1\" %s </dev/null >\"$stdout_file\" 2>\"$stderr_file\" &"
                     % program_arguments)
    lines += [
        "  child=$!",
        "  trap 'terminated=yes; kill -TERM \"$child\" 2>/dev/null' TERM",
        "  wait \"$child\" || status=$?",
        "  # An interrupted wait returns at once: wait again for the program's own status.",
        "  if [ \"$terminated\" = yes ]; then status=0; wait \"$child\" || status=$?; fi",
        "  trap - TERM",
        "}",
        "option=$checkpoint_option",
        "if [ -f \"$checkpoint_file\" ]; then option=$resume_option; fi",
        "# A field file is written from a run's first output time on: such a member starts over.",
        "for word in %s; do if [ \"$word\" = \"$fields_option\" ]; then option=$checkpoint_option; fi; done"
        % program_arguments,
        "run_program \"$option\"",
        "if [ \"$option\" = \"$resume_option\" ] && [ \"$status\" = \"$failure_status\" ] \\",
        "    && grep -qF -- \"$cannot_resume\" \"$stderr_file\"; then",
        "  # A checkpoint of another input or version, or a damaged one: start over.",
        "  rm -f \"$checkpoint_file\"",
        "  run_program \"$checkpoint_option\"",
        "fi",
    ]
    lines += [
        "if [ \"$status\" = \"$failure_status\" ] && grep -qF -- \"$locked_message\" \"$stderr_file\"; then skip_locked; fi",
    ]
    if timeout is not None:
        lines.append("if [ \"$status\" = 124 ]; then status=%s; fi" % shlex.quote("timeout %g" % timeout))
    lines += [
        "# Written whole under a fresh name (mktemp creates it exclusively), then renamed.",
        "written=$(mktemp \".$status_file.XXXXXXXX.part\") && printf '%s\\n' \"$status\" >\"$written\" \\",
        "  && mv -f \"$written\" \"$status_file\"",
        "# Stopped by SIGTERM after a checkpoint (time limit): back into the queue to go on.",
        "if [ \"$status\" = \"$stopped_with_checkpoint\" ] && [ \"${SLURM_RESTART_COUNT:-0}\" -lt %d ] "
        "&& [ -n \"${SLURM_JOB_ID:-}\" ]; then" % MAX_REQUEUES,
        "  scontrol requeue \"${SLURM_ARRAY_JOB_ID:-$SLURM_JOB_ID}_${SLURM_ARRAY_TASK_ID}\" && exit 0",
        "fi",
        "[ \"$status\" = 0 ]",
        "",
    ]
    return "\n".join(lines)
