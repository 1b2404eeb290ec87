#!/usr/bin/python3
"""Runs an ensemble of boreholesim members over a table of input values and
summarises how the peak temperature, the convection and the plume respond.

    tools/ensemble.py BASE_INITDAT TABLE.csv --out DIR [--workers N]
                      [--scheduler ADDRESS] [--slurm] [--collect]
                      [--timeout S] [--executable PATH]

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

Every member runs with --checkpoint, so it keeps "checkpoint.bhs" as it goes.
A member that did not finish (killed, timed out, stopped by SIGTERM) and
holds a checkpoint of its current "Initdat" is continued with --resume on the
next call instead of being started over; a checkpoint the program refuses is
removed and the member starts over. A time-out sends SIGTERM first, so that
the member writes a checkpoint at the end of its step.

Afterwards DIR/summary.csv holds one row per member (its varied values, its
status and the figures below) and DIR/summary.png plots each figure against
each varied value:

* peak_temperature, peak_temperature_time: the largest temperature of
  "temper.dat" (centre of the first well, middle layer of the waste zone) and
  the model time of the first record that reaches it;
* max_speed: the largest sqrt(vx^2 + vz^2) of the last velocity list (the
  vertical section through the first well row);
* max_concentration, plume_distance: over the points of the last concentration
  map (the waste zone's middle layer) with x <= domain_length_x and
  y <= domain_length_y, the largest concentration, and the largest distance
  from the nearest of the four wells of a point whose concentration exceeds
  1e-3 of that largest value (0 when the largest value is not positive).

Exit status: 0 when every member is complete, 3 when some member failed,
stopped or has not run, 1 for a table or base file that cannot be used (then
nothing runs), 2 for a wrong command line, 130 when interrupted (the members
that were running are run again by the next invocation).
"""

import argparse
import csv
import logging
import math
import os
import re
import shlex
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boreholesim_io import derived, editor, initdat  # noqa: E402
from boreholesim_io import results  # noqa: E402

STATUS_FILE = "run.status"
STDOUT_FILE = "run.stdout"
STDERR_FILE = "run.stderr"
PID_FILE = "run.pid"
CHECKPOINT_FILE = "checkpoint.bhs"
# Seconds a member has after SIGTERM (a time-out) to write its checkpoint and
# stop before it is killed: the program's own bound is 60 s.
TERM_GRACE_SECONDS = 75
# Times a Slurm array task puts itself back in the queue after a stop at its
# time limit.
MAX_REQUEUES = 20
SLURM_SCRIPT = "ensemble.sbatch"
SUMMARY_CSV = "summary.csv"
SUMMARY_PNG = "summary.png"

# Summary figures: (column name, axis label).
FIGURES = (
    ("peak_temperature", "peak waste-zone temperature (deg C)"),
    ("peak_temperature_time", "time of the peak (years)"),
    ("max_speed", "largest Darcy speed (m/s)"),
    ("max_concentration", "largest concentration"),
    ("plume_distance", "plume reach from nearest well (m)"),
)

EXIT_COMPLETE, EXIT_BAD_INPUT, EXIT_INCOMPLETE, EXIT_INTERRUPTED = 0, 1, 3, 130


class EnsembleError(Exception):
    """A problem with the command's input that stops the tool before anything runs."""


# ---------------------------------------------------------------------------
# Members

class Member:
    def __init__(self, index, values, texts, initdat_bytes):
        self.index = index
        self.values = values      # varied name -> value as the program reads it
        self.texts = texts        # varied name -> the text written into "Initdat"
        self.initdat = initdat_bytes    # bytes of the member's "Initdat"
        self.parsed = initdat.parse_initdat(initdat_bytes)

    @property
    def name(self):
        return "member-%04d" % self.index


def read_table(path):
    """The column names and the rows of TABLE.csv: (line number, cell texts)."""
    try:
        with open(path, newline="", encoding="utf-8-sig") as table_file:
            reader = csv.reader(table_file)
            rows = [(reader.line_num, row) for row in reader if any(cell.strip() for cell in row)]
    except OSError as problem:
        raise EnsembleError("cannot read the table %s: %s" % (path, problem.strerror)) from None
    except (UnicodeDecodeError, csv.Error) as problem:
        raise EnsembleError("%s is not a readable CSV table: %s" % (path, problem)) from None
    if not rows:
        raise EnsembleError("%s is empty: it needs a header line of value names and one row per member" % path)
    columns = [cell.strip() for cell in rows[0][1]]
    if not rows[1:]:
        raise EnsembleError("%s has a header but no member rows" % path)
    return columns, rows[1:]


def check_columns(columns, path):
    seen = set()
    for column in columns:
        if column == "":
            raise EnsembleError("%s: the header has an empty column name" % path)
        if initdat.value_kind(column) is None:
            names = [name for record in initdat.RECORDS for name, _ in record]
            raise EnsembleError("%s: unknown column '%s'; a column names an input value: %s, "
                                "output_times(1) .. output_times(%d)"
                                % (path, column, ", ".join(names), initdat.MAX_OUTPUT_COUNT))
        if column in seen:
            raise EnsembleError("%s: column '%s' appears twice" % (path, column))
        seen.add(column)


def make_members(base_bytes, columns, rows, table_path):
    """Every member's values and "Initdat"; raises EnsembleError on the first
    cell that is not a number of its kind or a row that cannot be written."""
    check_columns(columns, table_path)
    members = []
    for index, (line_number, row) in enumerate(rows):
        where = "%s, line %d (member %d)" % (table_path, line_number, index)
        if len(row) != len(columns):
            raise EnsembleError("%s: %d cells for %d columns" % (where, len(row), len(columns)))
        values, texts = {}, {}
        for column, cell in zip(columns, row):
            kind = initdat.value_kind(column)
            try:
                values[column] = editor.coerce_value(cell, kind, column)
            except initdat.InitdatError as problem:
                raise EnsembleError("%s: %s" % (where, problem)) from None
            texts[column] = editor.format_value(values[column], kind)
        try:
            member_initdat = editor.edit_initdat(base_bytes, values)
        except initdat.InitdatError as problem:
            raise EnsembleError("%s: %s" % (where, problem)) from None
        members.append(Member(index, values, texts, member_initdat))
    return members


# ---------------------------------------------------------------------------
# Judging a member by its files

def last_result_files(output_count):
    """The files that the last output pass of a run leaves; none without passes."""
    if output_count <= 0:
        return []
    return results.pass_file_names(output_count)


def last_nonblank_line(path):
    try:
        with open(path, "rb") as stream:
            text = stream.read().decode("utf-8", "replace")
    except OSError:
        return ""
    for line in reversed(re.split(r"[\r\n]+", text)):
        if line.strip():
            return line.strip()
    return ""


def read_status(member_dir):
    """The recorded outcome of the last run: an int exit status, a text such
    as 'timeout 30' or 'error ...', or None when the member has not run."""
    try:
        with open(os.path.join(member_dir, STATUS_FILE), encoding="utf-8") as stream:
            text = stream.read().strip()
    except OSError:
        return None
    if re.fullmatch(r"-?\d+", text):
        return int(text)
    return text


def judge_member(member_dir, output_count):
    """(status, exit status, message): status is 'complete', 'stopped',
    'failed' or 'not run'."""
    recorded = read_status(member_dir)
    if recorded is None:
        return "not run", "", "no recorded run"
    if isinstance(recorded, str):
        if recorded.startswith("timeout"):
            return "failed", "", "timed out after %s s" % recorded.split()[-1]
        return "failed", "", recorded.partition(" ")[2] or recorded
    if recorded != 0:
        message = last_nonblank_line(os.path.join(member_dir, STDERR_FILE))
        if not message:
            message = ("killed by signal %d" % -recorded) if recorded < 0 else "exit status %d" % recorded
        return "failed", recorded, message
    needed = [results.TIME_SERIES_NAME] + last_result_files(output_count)
    missing = [name for name in needed if not os.path.isfile(os.path.join(member_dir, name))]
    if output_count <= 0:
        return "stopped", 0, "output_count %d: no output time" % output_count
    if missing:
        console = ""
        try:
            with open(os.path.join(member_dir, STDOUT_FILE), "rb") as stream:
                console = stream.read().decode("latin-1")
        except OSError:
            pass
        for stop in ("Minor nx", "Minor ny"):
            if stop in console:
                return "stopped", 0, "grid too small (%s)" % stop
        return "stopped", 0, "exit status 0 without '%s'" % missing[0]
    return "complete", 0, ""


# ---------------------------------------------------------------------------
# Running one member (executed by a Dask worker: standard library only)

def run_member(member_dir, executable, timeout):
    """Runs the program in member_dir, with --resume when the directory holds
    a checkpoint and with --checkpoint otherwise, and records its exit status
    in run.status (a number, or 'timeout S'). A checkpoint the program refuses
    to resume is removed and the member run from its start. A time-out sends
    SIGTERM (the program then checkpoints at the end of its step) and kills
    the program if it has not stopped after TERM_GRACE_SECONDS. While it runs,
    run.pid holds its process id, so that an interrupted ensemble can stop it.
    Returns (member_dir, status)."""
    import os
    import signal
    import subprocess

    environment = dict(os.environ)
    environment["OMP_NUM_THREADS"] = "1"
    status_path = os.path.join(member_dir, "run.status")
    pid_path = os.path.join(member_dir, "run.pid")
    checkpoint_path = os.path.join(member_dir, "checkpoint.bhs")
    stderr_path = os.path.join(member_dir, "run.stderr")
    if os.path.exists(status_path):
        os.remove(status_path)
    # Further words of the member's command line (a seed, a field file), one
    # per line, when the directory holds them (tools/digits.py).
    arguments_path = os.path.join(member_dir, "run.arguments")
    arguments = []
    if os.path.isfile(arguments_path):
        with open(arguments_path) as stream:
            arguments = stream.read().splitlines()
    for _ in range(2):   # at most: a refused resume, then a run from the start
        option = "--resume" if os.path.isfile(checkpoint_path) else "--checkpoint"
        with open(os.path.join(member_dir, "run.stdout"), "wb") as out, open(stderr_path, "wb") as err:
            try:
                process = subprocess.Popen([executable, option, *arguments], cwd=member_dir, stdin=subprocess.DEVNULL,
                                           stdout=out, stderr=err, env=environment)
            except OSError as problem:
                err.write(("cannot start %s: %s\n" % (executable, problem.strerror)).encode())
                status = "127"
                break
            with open(pid_path, "w") as stream:
                stream.write("%d\n" % process.pid)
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
        if option == "--resume" and status == "1":
            with open(stderr_path, "rb") as stream:
                refused = b"cannot resume:" in stream.read()
        if not refused:
            break
        # A checkpoint of another input or version, or a damaged one: start over.
        os.remove(checkpoint_path)
    temporary = status_path + ".part"
    with open(temporary, "w") as stream:
        stream.write(status + "\n")
    os.replace(temporary, status_path)
    return member_dir, status


def stop_running_members(jobs):
    """Stops the programs that workers of this machine still run in the
    members' directories (a process is stopped only when its working
    directory is the member's)."""
    for _, member_dir in jobs:
        try:
            with open(os.path.join(member_dir, PID_FILE)) as stream:
                pid = int(stream.read().strip())
            if os.path.realpath(os.readlink("/proc/%d/cwd" % pid)) == os.path.realpath(member_dir):
                os.kill(pid, signal.SIGTERM)
        except (OSError, ValueError):
            continue


def member_initdat_unchanged(member_dir, member):
    """Whether the member's directory holds the member's own "Initdat", byte for byte."""
    try:
        with open(os.path.join(member_dir, "Initdat"), "rb") as stream:
            return stream.read() == member.initdat
    except OSError:
        return False


def member_can_resume(member_dir, member):
    """Whether the member's directory holds a checkpoint next to the member's
    own "Initdat", from which its next run continues."""
    return member_initdat_unchanged(member_dir, member) and os.path.isfile(os.path.join(member_dir, CHECKPOINT_FILE))


def prepare_member(member_dir, member):
    """An empty member directory holding only the member's "Initdat", unless
    the directory holds a checkpoint of that same "Initdat": then it stays as
    it is and the member's run continues from the checkpoint."""
    if member_can_resume(member_dir, member):
        return
    if os.path.isdir(member_dir):
        shutil.rmtree(member_dir)
    os.makedirs(member_dir)
    with open(os.path.join(member_dir, "Initdat"), "wb") as stream:
        stream.write(member.initdat)


def member_is_current_and_complete(member_dir, member):
    return (member_initdat_unchanged(member_dir, member)
            and judge_member(member_dir, member.parsed.output_count)[0] == "complete")


class Progress:
    """The count line: members done of the total, failures, elapsed time."""

    def __init__(self, total, already_done, stream=sys.stdout):
        self.total = total
        self.done = already_done
        self.failed = 0
        self.stopped = 0
        self.start = time.monotonic()
        self.stream = stream
        self.overwrite = stream.isatty()

    def record(self, status):
        self.done += 1
        if status == "failed":
            self.failed += 1
        elif status in ("stopped", "not run"):
            self.stopped += 1
        self.show()

    def show(self):
        elapsed = int(time.monotonic() - self.start)
        line = "members done %d/%d, failed %d, stopped %d, elapsed %d:%02d:%02d" % (
            self.done, self.total, self.failed, self.stopped, elapsed // 3600, elapsed // 60 % 60, elapsed % 60)
        if self.overwrite:
            self.stream.write("\r" + line)
        else:
            self.stream.write(line + "\n")
        self.stream.flush()

    def finish(self):
        if self.overwrite:
            self.stream.write("\n")
            self.stream.flush()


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
    module = sys.modules[run_member.__module__]
    if module.__name__ != "__main__" and hasattr(cloudpickle, "register_pickle_by_value"):
        cloudpickle.register_pickle_by_value(module)
    logging.getLogger("distributed").setLevel(logging.ERROR)
    cluster = None
    try:
        if scheduler:
            client = Client(scheduler)
        else:
            cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                   dashboard_address=None, silence_logs=logging.ERROR)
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
                future.result()
            except Exception as problem:  # a lost worker or a failure outside the program
                with open(os.path.join(member_dir, STATUS_FILE), "w") as stream:
                    stream.write("error %s\n" % (str(problem).splitlines() or [type(problem).__name__])[0])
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
# Summary figures

def peak_temperature(path):
    """(largest temperature, time of its first record) of a "temper.dat"."""
    best = None
    for model_time, temperature, _ in results.read_time_series(path).tolist():
        if math.isfinite(temperature) and (best is None or temperature > best[0]):
            best = (temperature, model_time)
    if best is None:
        raise ValueError("no records")
    return best


def largest_speed(path):
    """The largest sqrt(vx^2 + vz^2) of a velocity list, None when it is empty."""
    largest = None
    for record in results.read_velocity_list(path).tolist():
        vx, vz = record[4], record[5]
        speed = math.sqrt(vx * vx + vz * vz)
        if largest is None or speed > largest:
            largest = speed
    return largest


def map_coordinates(count, extent_range, well_spacing, domain_length):
    """Positions of the output map's columns (or rows). The program places
    them at (n - 1) x spacing, with spacing = well_spacing / INT(well_spacing /
    domain_length x 100) in single precision; the header's extent, written
    with one decimal, is the fall-back when that cannot be formed."""
    import numpy
    f32 = numpy.float32
    intervals = count - 1
    try:
        with numpy.errstate(all="ignore"):
            nox = int(f32(f32(well_spacing) / f32(domain_length)) * f32(100.0))
    except (OverflowError, ValueError):
        nox = 0
    if nox >= 1:
        spacing = f32(well_spacing) / f32(nox)
        extent = extent_range[1] - extent_range[0]
        if abs(float(spacing * f32(intervals)) - extent) <= 0.051 + 1e-6 * abs(extent):
            return [float(f32(n) * spacing) for n in range(count)]
    return [extent_range[0] + (extent_range[1] - extent_range[0]) * n / intervals for n in range(count)]


def plume_figures(path, parsed):
    """(largest concentration, plume distance) of a concentration map, over
    the map points inside the block."""
    grid = results.read_dsaa_grid(path)
    columns, rows, x_range, y_range, values = grid.columns, grid.rows, grid.x_range, grid.y_range, grid.values.tolist()
    spacing_x, spacing_y = parsed.value("well_spacing_x"), parsed.value("well_spacing_y")
    length_x, length_y = parsed.value("domain_length_x"), parsed.value("domain_length_y")
    xs = map_coordinates(columns, x_range, spacing_x, length_x)
    ys = map_coordinates(rows, y_range, spacing_y, length_y)
    inside = [(x, y, values[row][column])
              for row, y in enumerate(ys) if y <= length_y
              for column, x in enumerate(xs) if x <= length_x]
    largest = max(c for _, _, c in inside)
    if not largest > 0.0:
        return largest, 0.0
    wells = derived.well_positions(parsed)
    threshold = 1e-3 * largest
    reach = 0.0
    for x, y, c in inside:
        if c > threshold:
            nearest = min(math.hypot(x - wx, y - wy) for wx, wy in wells)
            reach = max(reach, nearest)
    return largest, reach


def member_figures(member_dir, parsed):
    """The summary figures of a complete member, and a note of any file that
    could not be read."""
    figures = {name: None for name, _ in FIGURES}
    notes = []
    velocity_list = results.velocity_name(parsed.output_count)
    concentration_map = results.concentration_map_name(parsed.output_count)
    try:
        figures["peak_temperature"], figures["peak_temperature_time"] = peak_temperature(
            os.path.join(member_dir, results.TIME_SERIES_NAME))
    except (OSError, ValueError) as problem:
        notes.append("%s: %s" % (results.TIME_SERIES_NAME, problem))
    try:
        figures["max_speed"] = largest_speed(os.path.join(member_dir, velocity_list))
    except (OSError, ValueError) as problem:
        notes.append("%s: %s" % (velocity_list, problem))
    try:
        figures["max_concentration"], figures["plume_distance"] = plume_figures(
            os.path.join(member_dir, concentration_map), parsed)
    except (OSError, ValueError) as problem:
        notes.append("%s: %s" % (concentration_map, problem))
    return figures, "; ".join(notes)


def summarise(out_dir, members, columns):
    """Writes summary.csv and summary.png; returns the rows written."""
    rows = []
    for member in members:
        member_dir = os.path.join(out_dir, member.name)
        status, exit_status, message = judge_member(member_dir, member.parsed.output_count)
        figures = {name: None for name, _ in FIGURES}
        if status == "complete":
            figures, message = member_figures(member_dir, member.parsed)
        row = {"member": member.index, "status": status, "exit_status": exit_status, "message": message}
        row.update({column: member.texts[column] for column in columns})
        row.update(figures)
        rows.append(row)
    header = ["member"] + list(columns) + ["status", "exit_status", "message"] + [name for name, _ in FIGURES]
    temporary = os.path.join(out_dir, SUMMARY_CSV + ".part")
    with open(temporary, "w", newline="", encoding="utf-8") as stream:
        writer = csv.writer(stream, lineterminator="\n")
        writer.writerow(header)
        for row in rows:
            writer.writerow(["" if row[name] is None else (repr(row[name]) if isinstance(row[name], float)
                                                             else row[name]) for name in header])
    os.replace(temporary, os.path.join(out_dir, SUMMARY_CSV))
    plot_summary(os.path.join(out_dir, SUMMARY_PNG), members, columns, rows)
    return rows


def _spans_decades(values):
    return len(values) > 1 and min(values) > 0 and max(values) / min(values) >= 20.0


def plot_summary(path, members, columns, rows):
    """A scatter of each figure (rows of panels) against each varied value
    (columns of panels), over the complete members. With two or more varied
    values and at most ten distinct values of another one, the points are coloured by
    that other value, so that each of its values draws its own curve."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot

    complete = [(member, row) for member, row in zip(members, rows) if row["status"] == "complete"]
    width, height = 3.4 * len(columns) + 0.9, 2.3 * len(FIGURES) + 0.8
    figure, axes = pyplot.subplots(len(FIGURES), len(columns), squeeze=False, figsize=(width, height))
    # Fixed margins in inches (a computed tight layout costs seconds).
    figure.subplots_adjust(left=0.85 / width, right=1.0 - 0.15 / width, bottom=0.55 / height,
                           top=1.0 - 0.45 / height, wspace=0.3, hspace=0.35)
    palette = pyplot.get_cmap("tab10")
    for c, column in enumerate(columns):
        others = [other for other in columns if other != column
                  and len({member.texts[other] for member, _ in complete}) <= 10]
        colour_by = others[0] if others else None
        groups = sorted({member.texts[colour_by] for member, _ in complete},
                        key=lambda text: float(text)) if colour_by else [None]
        for r, (figure_name, label) in enumerate(FIGURES):
            panel = axes[r][c]
            drawn = False
            xs_all, ys_all = [], []
            for g, group in enumerate(groups):
                points = [(float(member.values[column]), row[figure_name]) for member, row in complete
                          if row[figure_name] is not None and (group is None or member.texts[colour_by] == group)]
                if not points:
                    continue
                xs, ys = zip(*points)
                xs_all += xs
                ys_all += ys
                panel.scatter(xs, ys, s=18, color=palette(g % 10),
                              label=None if group is None else "%s %s" % (colour_by, group))
                drawn = True
            if drawn:
                if _spans_decades(xs_all):
                    panel.set_xscale("log")
                if _spans_decades(ys_all):
                    panel.set_yscale("log")
                if r == 0 and colour_by:
                    panel.legend(fontsize=6, loc="best")
            else:
                panel.text(0.5, 0.5, "no complete member", ha="center", va="center",
                           transform=panel.transAxes, color="grey")
            if r == len(FIGURES) - 1:
                panel.set_xlabel(column)
            if c == 0:
                panel.set_ylabel(label, fontsize=8)
            panel.tick_params(labelsize=7)
            panel.grid(True, alpha=0.3)
    figure.suptitle("%d of %d members complete" % (len(complete), len(rows)), fontsize=10)
    temporary = path + ".part.png"
    figure.savefig(temporary, dpi=100)
    pyplot.close(figure)
    os.replace(temporary, path)


# ---------------------------------------------------------------------------
# Slurm

def slurm_script(out_dir, members, executable, timeout):
    """A job-array script running member SLURM_ARRAY_TASK_ID; it skips a
    member that is already complete and resumes one that holds a checkpoint.
    Slurm sends SIGTERM to the batch shell two minutes before the time limit
    (and on pre-emption); the shell hands it to the program, which writes a
    checkpoint at the end of its step and stops with status 4, and the task
    then puts itself back in the queue (at most MAX_REQUEUES times) so that
    the member goes on from there. A requeued task (node failure,
    pre-emption) resumes the same way."""
    # A member without output times never counts as complete.
    last_files = [" ".join(shlex.quote(name) for name in
                           [results.TIME_SERIES_NAME] + last_result_files(member.parsed.output_count))
                  if member.parsed.output_count > 0 else "" for member in members]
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
    lines += [
        "set -u",
        "ensemble_dir=%s" % shlex.quote(out_dir),
        "executable=%s" % shlex.quote(executable),
        "task=${SLURM_ARRAY_TASK_ID:?run this script as a Slurm array task}",
        "# The files that show a member complete: temper.dat and its last output time's results.",
        "case $task in",
    ]
    for member, files in zip(members, last_files):
        lines.append("  %d) result_files=(%s) ;;" % (member.index, files))
    lines += [
        "  *) echo \"no member $task in this ensemble\" >&2; exit 1 ;;",
        "esac",
        "member_dir=$(printf '%s/member-%04d' \"$ensemble_dir\" \"$task\")",
        "cd \"$member_dir\" || exit 1",
        "if [ ${#result_files[@]} -gt 0 ] && [ \"$(cat run.status 2>/dev/null)\" = 0 ]; then",
        "  complete=yes",
        "  for name in \"${result_files[@]}\"; do [ -f \"$name\" ] || complete=no; done",
        "  if [ \"$complete\" = yes ]; then echo \"member $task is complete\"; exit 0; fi",
        "fi",
        "rm -f run.status",
        "# Runs the program in the background with OPTION; SIGTERM to this shell",
        "# (Slurm's --signal=B:TERM) is handed to it, and status gets its exit status.",
        "run_program() {",
        "  status=0",
        "  terminated=no",
    ]
    if timeout is not None:
        lines.append("  OMP_NUM_THREADS=1 timeout %s \"$executable\" \"$1\" </dev/null >run.stdout 2>run.stderr &"
                     % shlex.quote("%g" % timeout))
    else:
        lines.append("  OMP_NUM_THREADS=1 \"$executable\" \"$1\" </dev/null >run.stdout 2>run.stderr &")
    lines += [
        "  child=$!",
        "  trap 'terminated=yes; kill -TERM \"$child\" 2>/dev/null' TERM",
        "  wait \"$child\" || status=$?",
        "  # An interrupted wait returns at once: wait again for the program's own status.",
        "  if [ \"$terminated\" = yes ]; then status=0; wait \"$child\" || status=$?; fi",
        "  trap - TERM",
        "}",
        "if [ -f checkpoint.bhs ]; then run_program --resume; else run_program --checkpoint; fi",
        "if [ -f checkpoint.bhs ] && [ \"$status\" = 1 ] && grep -q 'cannot resume:' run.stderr; then",
        "  # A checkpoint of another input or version, or a damaged one: start over.",
        "  rm -f checkpoint.bhs",
        "  run_program --checkpoint",
        "fi",
    ]
    if timeout is not None:
        lines.append("if [ \"$status\" = 124 ]; then status=%s; fi" % shlex.quote("timeout %g" % timeout))
    lines += [
        "printf '%s\\n' \"$status\" >run.status.part && mv -f run.status.part run.status",
        "# Stopped by SIGTERM after a checkpoint (time limit): back into the queue to go on.",
        "if [ \"$status\" = 4 ] && [ \"${SLURM_RESTART_COUNT:-0}\" -lt %d ] && [ -n \"${SLURM_JOB_ID:-}\" ]; then" % MAX_REQUEUES,
        "  scontrol requeue \"${SLURM_ARRAY_JOB_ID:-$SLURM_JOB_ID}_${SLURM_ARRAY_TASK_ID}\" && exit 0",
        "fi",
        "[ \"$status\" = 0 ]",
        "",
    ]
    return "\n".join(lines)


# ---------------------------------------------------------------------------
# Command line

def find_executable(requested):
    if requested:
        return os.path.abspath(requested)
    from_environment = os.environ.get("BOREHOLESIM_EXECUTABLE")
    if from_environment:
        return os.path.abspath(from_environment)
    beside = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "boreholesim")
    if os.path.isfile(beside):
        return beside
    on_path = shutil.which("boreholesim")
    return on_path or beside


def default_workers():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="ensemble.py",
        description="Run boreholesim over a table of input values and summarise the members.")
    parser.add_argument("base", metavar="BASE_INITDAT", help="the Initdat every member starts from")
    parser.add_argument("table", metavar="TABLE.csv", help="one column per varied value, one row per member")
    parser.add_argument("--out", required=True, metavar="DIR", help="directory of the members and the summary")
    parser.add_argument("--workers", type=int, metavar="N",
                        help="worker processes of the local Dask cluster (default: one per core)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a running Dask scheduler, e.g. tcp://host:8786")
    parser.add_argument("--slurm", action="store_true",
                        help="write a Slurm job-array script instead of running the members")
    parser.add_argument("--collect", action="store_true",
                        help="run nothing: judge the members by their files and write the summary")
    parser.add_argument("--timeout", type=float, metavar="S", help="stop a member after S seconds")
    parser.add_argument("--executable", metavar="PATH",
                        help="the boreholesim program (default: $BOREHOLESIM_EXECUTABLE, build/boreholesim)")
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.timeout is not None and not args.timeout > 0:
        parser.error("--timeout must be positive")
    if sum(bool(option) for option in (args.scheduler, args.slurm, args.collect)) > 1:
        parser.error("--scheduler, --slurm and --collect exclude each other")
    return args


def load(args):
    try:
        with open(args.base, "rb") as stream:
            base_bytes = stream.read()
    except OSError as problem:
        raise EnsembleError("cannot read the base file %s: %s" % (args.base, problem.strerror)) from None
    try:
        initdat.parse_initdat(base_bytes)
    except initdat.InitdatError as problem:
        raise EnsembleError("%s: %s" % (args.base, problem)) from None
    columns, rows = read_table(args.table)
    return columns, make_members(base_bytes, columns, rows, args.table)


def stop_on_termination(signal_number, frame):
    """A termination request ends the ensemble like Ctrl-C: the cluster is shut down in order."""
    raise KeyboardInterrupt


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    signal.signal(signal.SIGTERM, stop_on_termination)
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
        for member, member_dir in to_run:
            prepare_member(member_dir, member)

        if args.slurm:
            script_path = os.path.join(out_dir, SLURM_SCRIPT)
            with open(script_path, "w") as stream:
                stream.write(slurm_script(out_dir, members, executable, args.timeout))
            os.chmod(script_path, 0o755)
            collect = [sys.executable, os.path.abspath(__file__), os.path.abspath(args.base),
                       os.path.abspath(args.table), "--out", out_dir, "--collect"]
            print("%d members prepared in %s (%d already complete)" % (len(members), out_dir, len(complete)))
            print("submit:  sbatch %s" % shlex.quote(script_path))
            print("collect: %s" % " ".join(shlex.quote(word) for word in collect))
            return EXIT_COMPLETE

        if not args.collect:
            progress = Progress(len(members), len(complete))
            if not to_run:
                print("all %d members already complete; nothing to run" % len(members))
            else:
                workers = min(args.workers or default_workers(), len(to_run))
                where = ("the Dask cluster at %s" % args.scheduler if args.scheduler
                         else "a local Dask cluster of %d worker%s" % (workers, "" if workers == 1 else "s"))
                print("%d members, %d already complete, %d to run on %s"
                      % (len(members), len(complete), len(to_run), where))
                sys.stdout.flush()
                progress.show()
                run_on_dask(to_run, executable, args.timeout, workers, args.scheduler, progress)
                progress.finish()

        rows = summarise(out_dir, members, columns)
    except EnsembleError as problem:
        print("ensemble.py: %s" % problem, file=sys.stderr)
        return EXIT_BAD_INPUT
    except KeyboardInterrupt:
        print("\nensemble.py: interrupted; the same command resumes with the members not yet complete",
              file=sys.stderr)
        return EXIT_INTERRUPTED

    incomplete = [row for row in rows if row["status"] != "complete"]
    for row in incomplete:
        detail = ", ".join(str(part) for part in (row["exit_status"], row["message"]) if part != "")
        print("member-%04d %s%s" % (row["member"], row["status"], ": " + detail if detail else ""))
    print("summary: %s, %s" % (os.path.join(out_dir, SUMMARY_CSV), os.path.join(out_dir, SUMMARY_PNG)))
    return EXIT_INCOMPLETE if incomplete else EXIT_COMPLETE


if __name__ == "__main__":
    sys.exit(main())
