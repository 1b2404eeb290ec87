#!/usr/bin/python3
"""Uncertainty and sensitivity of boreholesim's headline figures: plans a
sampled study of uncertain "Initdat" values, runs its members through the
ensemble machinery, and turns their figures into quantiles, exceedance
probabilities and Sobol or Morris sensitivity indices with intervals.

    tools/uq.py plan STUDY.toml --out DIR [--no-timing] [--executable PATH]
    tools/uq.py run DIR [--workers N | --scheduler ADDRESS | --slurm] [--timeout S]
    tools/uq.py extend DIR --to N
    tools/uq.py status DIR
    tools/uq.py analyse DIR [--outputs FILE.csv] [--surrogate pce|kriging] [--trust-q2 Q] [--extrapolate]
                            [--hold-out N]
    tools/uq.py selftest

The study file (TOML):

    base = "../examples/small/Initdat"     # the Initdat to vary (relative to this file)
    method = "saltelli"                     # lhs, sobol, saltelli or morris
    n = 64                                  # base sample size; Morris: trajectories
    seed = 2026
    levels = 4                              # Morris grid levels (even; default 4)
    replicates = 4                          # saltelli: independent scramblings (default 4 where n
                                            # is a multiple; 1: one sequence)
    [parameters]                            # named as the input's declaration names them
    permeability = { dist = "loguniform", lower = 1e-15, upper = 1e-13 }
    porosity = { dist = "uniform", lower = 0.05, upper = 0.3 }
    [groups]                                # inputs that move together (a Sobol/Morris factor)
    rock = ["permeability", "porosity"]
    [correlations]                          # Spearman, within a group
    "permeability,porosity" = 0.5
    [limits]                                # exceedance probabilities of figures
    peak_temperature = [60.0, 80.0]
    [figures]                               # figures beyond the headline ones
    temperature_at = [2.0, 5.0]             # temper.dat's temperature at these model times (years)
    heat_production_at = [2.0]              # temper.dat's heat production at these times
    concentration_at = [[100.0, 50.0]]      # last concentration map at (x, y) (m), nearest map point

`plan` writes into DIR: study.toml and base.Initdat (copies), design.csv (the
unit-cube points), table.csv (a header of the parameter names, then one row
per member in design order, the values as the program reads them: single
precision, shortest text) and plan.json (method, sizes, seed, library
versions, checksums). Planning twice gives the same bytes. `extend` appends
points to the design, keeping every existing row's bytes (a Latin hypercube
grows to a multiple of its size, nested). `run` runs the members as tools/ensemble.py does (one
directory DIR/member-NNNN each, checkpoints, resume, complete members
skipped). `analyse` writes outputs.csv (the figures of each member),
statistics.csv (not for morris: trajectory points are no sample), sobol.csv
(saltelli), morris.csv (morris) and report.html; with --surrogate, a
polynomial chaos or kriging fitted to every member of an lhs, sobol or
saltelli design gives sobol.csv and surrogate.csv (its Q2 on members it was
not fitted to: leave-one-out for the chaos, repeated K-fold for kriging, or
the last N design points with --hold-out N). A limit beyond every member's
value is reported as beyond the data; --extrapolate asks a trusted surrogate.

Exit status: 0 success, 1 unusable input, 2 wrong command line, 3 `run` left
members incomplete or `selftest` failed, 130 interrupted.
"""

import argparse
import csv
import errno
import fcntl
import hashlib
import io
import json
import math
import os
import platform
import shlex
import signal
import stat
import subprocess
import sys
import tempfile
import time
import tomllib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numpy as np  # noqa: E402
import scipy  # noqa: E402

from boreholesim_io import figures, initdat, input_records, runs  # noqa: E402
from boreholesim_io.real32 import float32, format_float32  # noqa: E402
from boreholesim_study import designs, distributions, indices, statistics  # noqa: E402
from boreholesim_study import report as study_report  # noqa: E402
from boreholesim_ensemble import members as ensemble_members, runners, study_guard, summary  # noqa: E402
from boreholesim_io.commands import stop_on_termination  # noqa: E402
from boreholesim_io.files import write_file  # noqa: E402

PLAN_FILE = "plan.json"
STUDY_FILE = "study.toml"
BASE_FILE = "base.Initdat"
DESIGN_CSV = "design.csv"
TABLE_CSV = "table.csv"
OUTPUTS_CSV = "outputs.csv"
STATISTICS_CSV = "statistics.csv"
SOBOL_CSV = "sobol.csv"
MORRIS_CSV = "morris.csv"
SURROGATE_CSV = "surrogate.csv"
REPORT_HTML = "report.html"

SOBOL_COLUMNS = ("figure", "parameter", "first", "first_low", "first_high", "total", "total_low", "total_high")
MORRIS_COLUMNS = ("figure", "parameter", "mu_star", "mu_star_low", "mu_star_high", "sigma")
# The surrogates of boreholesim_study.surrogates (imported only by 'analyse').
SURROGATE_METHODS = ("pce", "kriging")
SURROGATE_COLUMNS = ("figure", "method", "terms", "q2", "q2_method")
# Cross-validated Q2 from which a surrogate's indices and probabilities are trusted (--trust-q2).
TRUSTED_Q2 = 0.9
# A change of an index between the last two design sizes below which the indices have settled.
SETTLED_CHANGE = 0.02
STATISTICS_COLUMNS = ("figure", "statistic", "parameter", "value", "low", "high", "n")
QUANTILES = (0.05, 0.5, 0.95)
# The study's own figures: values of "temper.dat" at model times, of the last concentration map at points.
EXTRA_FIGURES = ("temperature_at", "heat_production_at", "concentration_at")
# Independent scramblings of a new Saltelli design (where n is a multiple):
# their indices' 95 % intervals hold their confidence, where one sequence's
# are wider than its errors need.
DEFAULT_REPLICATES = 4
# Members of a Sobol design beyond which the plan suggests Morris screening first.
LARGE_SOBOL_DESIGN = 200
# A Sobol interval wider than this does not rank the inputs.
WIDE_INTERVAL = 0.1

# The largest outputs table read (--outputs).
MAX_OUTPUTS_SIZE = 1 << 30
# Bytes the tool holds per cell of the design while planning (the unit-cube
# value, its text, the physical value and its text, with the lists around them).
BYTES_PER_DESIGN_CELL = 400
RUN_LOCK = ".uq-run.lock"

EXIT_OK, EXIT_BAD_INPUT, EXIT_INCOMPLETE, EXIT_INTERRUPTED = 0, 1, 3, 130


class StudyError(Exception):
    """A study file, directory or outputs table that cannot be used; nothing is written."""


# ---------------------------------------------------------------------------
# The study file

class Study:
    """A study file read and checked: its parameters' marginals, factors and correlations."""

    def __init__(self, study_table, base_path):
        self.study_table = study_table
        self.base_path = base_path
        self.method = study_table.get("method")
        if self.method not in designs.METHODS:
            raise StudyError("method must be one of %s, not %r" % (", ".join(designs.METHODS), self.method))
        self.n = study_table.get("n")
        if isinstance(self.n, bool) or not isinstance(self.n, int) or self.n < 2:
            raise StudyError("n must be a whole number of at least 2, not %r" % (self.n,))
        self.seed = study_table.get("seed")
        if isinstance(self.seed, bool) or not isinstance(self.seed, int) or self.seed < 0:
            raise StudyError("seed must be a whole number >= 0, not %r" % (self.seed,))
        self.levels = study_table.get("levels", 4)
        if isinstance(self.levels, bool) or not isinstance(self.levels, int) or self.levels < 2 or self.levels % 2:
            raise StudyError("levels must be an even whole number of at least 2, not %r" % (self.levels,))
        self.replicates = self._replicates(study_table)
        parameters = study_table.get("parameters")
        if not isinstance(parameters, dict) or not parameters:
            raise StudyError("[parameters] must name at least one uncertain input")
        self.names = list(parameters)
        self.marginals = []
        for name in self.names:
            kind = initdat.value_kind(name)
            if kind is None:
                raise StudyError("unknown parameter '%s'; the inputs are: %s" % (name, ", ".join(
                    initdat.known_value_names())))
            try:
                self.marginals.append(distributions.make_marginal(name, parameters[name], kind == initdat.INTEGER))
            except distributions.DistributionError as problem:
                raise StudyError(str(problem)) from None
            check_declared_range(name, self.marginals[-1])
        self.factor_names, self.factors = self._factors(study_table.get("groups", {}))
        self.correlation_blocks = self._correlations(study_table.get("correlations", {}))
        self.limits = self._limits(study_table.get("limits", {}))
        self.extra_figures = self._extra_figures(study_table.get("figures", {}))
        known = {"base", "method", "n", "seed", "levels", "replicates", "parameters", "groups", "correlations",
                 "limits", "figures"}
        unknown = sorted(set(study_table) - known)
        if unknown:
            raise StudyError("unknown key%s %s (known: %s)" % ("s" if len(unknown) > 1 else "", ", ".join(unknown),
                                                              ", ".join(sorted(known))))

    def _replicates(self, study_table):
        """Independent scramblings of a Saltelli design: the file's, else
        DEFAULT_REPLICATES where n is a multiple of it, else one."""
        if "replicates" not in study_table:
            default = self.method == "saltelli" and self.n % DEFAULT_REPLICATES == 0 and self.n >= 2 * DEFAULT_REPLICATES
            return DEFAULT_REPLICATES if default else 1
        replicates = study_table["replicates"]
        if self.method != "saltelli":
            raise StudyError("replicates applies to method = \"saltelli\" only")
        if isinstance(replicates, bool) or not isinstance(replicates, int) or replicates < 1:
            raise StudyError("replicates must be a whole number of at least 1, not %r" % (replicates,))
        if replicates > 1 and (self.n % replicates or self.n < 2 * replicates):
            raise StudyError("n = %d must be a multiple of replicates = %d, with at least two points each"
                             % (self.n, replicates))
        return replicates

    def _factors(self, groups):
        if not isinstance(groups, dict):
            raise StudyError("[groups] maps a group name to a list of parameter names")
        owner = {}
        for group, members in groups.items():
            if not isinstance(members, list) or not members:
                raise StudyError("group '%s' must list parameter names" % group)
            for name in members:
                if name not in self.names:
                    raise StudyError("group '%s' names '%s', which is not in [parameters]" % (group, name))
                if name in owner:
                    raise StudyError("'%s' is in two groups (%s and %s)" % (name, owner[name], group))
                owner[name] = group
        names, factors = [], []
        for index, name in enumerate(self.names):
            group = owner.get(name)
            if group is None:
                names.append(name)
                factors.append([index])
            elif group not in names:
                names.append(group)
                factors.append([self.names.index(member) for member in groups[group]])
        return names, factors

    def _correlations(self, table):
        """(columns, Spearman matrix) of each set of inputs that correlations
        link (directly or through others); unlisted pairs of a set get 0."""
        if not isinstance(table, dict):
            raise StudyError("[correlations] maps \"a,b\" to a rank correlation")
        pairs = {}
        linked = {index: {index} for index in range(len(self.names))}
        for pair, rho in table.items():
            names = [part.strip() for part in pair.split(",")]
            if len(names) != 2 or names[0] == names[1] or any(name not in self.names for name in names):
                raise StudyError("correlation '%s' must name two different parameters as \"a,b\"" % pair)
            if isinstance(rho, bool) or not isinstance(rho, (int, float)) or not -1.0 < rho < 1.0:
                raise StudyError("correlation '%s' must lie strictly between -1 and 1" % pair)
            a, b = (self.names.index(name) for name in names)
            if self.method in ("saltelli", "morris") and not any(a in f and b in f for f in self.factors):
                raise StudyError("correlated inputs %s and %s must share a group in [groups], so that "
                                 "their group's indices are estimated together" % tuple(names))
            pairs[(a, b)] = pairs[(b, a)] = float(rho)
            joined = linked[a] | linked[b]
            for index in joined:
                linked[index] = joined
        out = []
        for columns in sorted({tuple(sorted(group)) for group in linked.values() if len(group) > 1}):
            matrix = np.array([[1.0 if a == b else pairs.get((a, b), 0.0) for b in columns] for a in columns])
            out.append((list(columns), matrix))
        self.correlations_ignored = bool(out) and self.method == "morris"
        return [] if self.correlations_ignored else out

    def _limits(self, table):
        if not isinstance(table, dict):
            raise StudyError("[limits] maps a figure name to a limit or a list of limits")
        limits = {}
        for figure, values in table.items():
            values = values if isinstance(values, list) else [values]
            if not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in values):
                raise StudyError("limits of %s must be numbers" % figure)
            limits[figure] = [float(v) for v in values]
        return limits

    def _extra_figures(self, table):
        """(figure name, kind, where) of the study's own figures."""
        if not isinstance(table, dict):
            raise StudyError("[figures] takes temperature_at, heat_production_at and concentration_at")
        out = []
        for key, values in table.items():
            if key not in EXTRA_FIGURES:
                raise StudyError("[figures] takes %s, not %s" % (", ".join(EXTRA_FIGURES), key))
            ok = isinstance(values, list) and all(
                (isinstance(v, list) and len(v) == 2 and all(isinstance(c, (int, float)) for c in v))
                if key == "concentration_at" else isinstance(v, (int, float)) for v in values)
            if not ok:
                raise StudyError("%s must be a list of %s" % (key, "[x, y] points" if key == "concentration_at"
                                                              else "model times"))
            for v in values:
                where = tuple(float(c) for c in v) if key == "concentration_at" else float(v)
                label = "_".join("%g" % c for c in where) if key == "concentration_at" else "%gy" % where
                out.append(("%s_%s" % (key, label), key, where))
        return out

    @property
    def block(self):
        return designs.block_size(self.method, len(self.factors))

    def cube_rows(self, start, stop, existing=None):
        return designs.design_rows(self.method, self.factors, len(self.names), start, stop, self.seed,
                                   self.correlation_blocks, self.levels, existing, self.replicates)

    def physical_texts(self, cube):
        """The table's cells: each value as the program will read it."""
        columns = []
        for j, marginal in enumerate(self.marginals):
            values = marginal.ppf(cube[:, j])
            # Morris's outer levels 0 and 1 of an unbounded distribution: the
            # centres of its outer strata of 1 / levels stand for them.
            edge = 0.5 / self.levels
            values = np.where(np.isfinite(values), values, marginal.ppf(np.clip(cube[:, j], edge, 1.0 - edge)))
            if marginal.integer:
                columns.append(["%d" % v for v in values])
            else:
                texts = []
                for v in values:
                    if not math.isfinite(float32(float(v))):
                        raise StudyError("%s: a value %r lies beyond single precision" % (marginal.name, v))
                    texts.append(format_float32(float32(float(v))))
                columns.append(texts)
        return [list(row) for row in zip(*columns)]


def declared_bounds(name):
    """(lowest, highest, lowest excluded, highest excluded, words) of the values
    the program accepts for an input, from its declaration."""
    limits = input_records.BOUNDS
    declared = input_records.item("output_times" if name.startswith("output_times") else name).range
    return {"positive": (0.0, math.inf, True, False, "above 0"),
            "not_negative": (0.0, math.inf, False, False, "0 or above"),
            "pore_fraction": (0.0, 1.0, True, False, "above 0, at most 1"),
            "table_temperature": (limits["absolute_zero"], limits["table_max_temperature"], True, True,
                                  "above %g, below %g" % (limits["absolute_zero"], limits["table_max_temperature"])),
            "decay_chain": (1, 2, False, False, "1 or 2"),
            "nodes_x": (1, limits["max_nx"], False, False, "1 to %d" % limits["max_nx"]),
            "nodes_y": (1, limits["max_ny"], False, False, "1 to %d" % limits["max_ny"]),
            "layers": (limits["min_nz"], limits["max_nz"], False, False,
                       "%d to %d" % (limits["min_nz"], limits["max_nz"])),
            "output_count": (0, limits["max_output_count"], False, False, "0 to %d" % limits["max_output_count"]),
            }.get(declared)


def check_declared_range(name, marginal):
    """Refuses a distribution that reaches values the program does not accept."""
    bounds = declared_bounds(name)
    if bounds is None:
        return
    lowest, highest, open_low, open_high, words = bounds
    low, high = (float(v) for v in marginal.ppf(np.array([0.0, 1.0])))
    below = low < lowest or (open_low and low <= lowest)
    above = high > highest or (open_high and high >= highest)
    if below or above:
        raise StudyError("%s: the distribution reaches %r, where the program takes %s only (truncate it or "
                         "narrow its range)" % (name, low if below else high, words))


def read_regular_file(path, limit):
    """Up to `limit` + 1 bytes of a regular file, opened without blocking (a
    FIFO, a device or a directory is refused at once, never waited on)."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise OSError(errno.EINVAL, "not a regular file")
        with os.fdopen(descriptor, "rb", closefd=False) as stream:
            return stream.read(limit + 1)
    finally:
        os.close(descriptor)


def read_study(path):
    try:
        data = read_regular_file(path, 1 << 20)
        if len(data) > 1 << 20:
            raise StudyError("%s is larger than 1 MiB: not a study file" % path)
        study_table = tomllib.loads(data.decode("utf-8"))
    except OSError as problem:
        raise StudyError("cannot read %s: %s" % (path, problem.strerror)) from None
    except (UnicodeDecodeError, tomllib.TOMLDecodeError) as problem:
        raise StudyError("%s is not a TOML file: %s" % (path, problem)) from None
    base = study_table.get("base")
    if not isinstance(base, str):
        raise StudyError("%s: base must name the Initdat to vary" % path)
    base_path = os.path.join(os.path.dirname(os.path.abspath(path)), base)
    try:
        return Study(study_table, base_path), data
    except StudyError as problem:
        raise StudyError("%s: %s" % (path, problem)) from None


# ---------------------------------------------------------------------------
# Files of a study directory (written whole under a temporary name, then renamed)

def csv_bytes(header, rows):
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(header)
    writer.writerows(rows)
    return out.getvalue().encode("utf-8")


def cube_texts(cube):
    return [["%.17g" % u for u in row] for row in cube]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def plan_bytes(study, n, files):
    plan = {"method": study.method, "n": n, "seed": study.seed, "levels": study.levels,
            "parameters": study.names, "factors": study.factor_names,
            "factor_columns": study.factors, "members_per_point": study.block, "members": n * study.block,
            "versions": {"python": platform.python_version(), "numpy": np.__version__, "scipy": scipy.__version__},
            "checksums": {name: sha256(data) for name, data in sorted(files.items())}}
    if study.replicates > 1:
        plan["replicates"] = study.replicates
    return (json.dumps(plan, indent=1, sort_keys=True) + "\n").encode("utf-8")


def study_directory_files(study, study_bytes, base_bytes, n):
    cube = study.cube_rows(0, n)
    files = {STUDY_FILE: study_bytes, BASE_FILE: base_bytes,
             DESIGN_CSV: csv_bytes(study.names, cube_texts(cube)),
             TABLE_CSV: csv_bytes(study.names, study.physical_texts(cube))}
    return files, cube


def load_directory(out_dir):
    """(study, plan, cube) of a planned study directory."""
    study_guard.require_study_kind(out_dir, "uq")
    try:
        with open(os.path.join(out_dir, PLAN_FILE), "rb") as stream:
            plan = json.loads(stream.read(1 << 20))
        with open(os.path.join(out_dir, STUDY_FILE), "rb") as stream:
            study_table = tomllib.loads(stream.read(1 << 20).decode("utf-8"))
    except (OSError, ValueError) as problem:
        raise StudyError("%s is not a planned study directory (%s); run 'uq.py plan' first" % (out_dir, problem))
    study = Study(study_table, os.path.join(out_dir, BASE_FILE))
    # The design's layout is the plan's: a plan without replicates is one
    # scrambled sequence, whatever the defaults of this version.
    study.replicates = plan.get("replicates", 1)
    cube = np.loadtxt(os.path.join(out_dir, DESIGN_CSV), delimiter=",", skiprows=1, ndmin=2)
    if cube.shape != (plan["members"], len(study.names)):
        raise StudyError("%s: %s does not hold the plan's %d members" % (out_dir, DESIGN_CSV, plan["members"]))
    return study, plan, cube


# ---------------------------------------------------------------------------
# plan, extend

def measure_one_member(base_bytes, executable):
    """Seconds of one run of the base Initdat (one thread), None when it cannot run."""
    if not executable or not os.access(executable, os.X_OK):
        return None
    with tempfile.TemporaryDirectory(prefix="uq_timing_") as scratch:
        write_file(os.path.join(scratch, ensemble_members.INITDAT_FILE), base_bytes)
        start = time.monotonic()
        try:
            completed = subprocess.run([executable], cwd=scratch, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=dict(os.environ, OMP_NUM_THREADS="1"),
                                       timeout=3600)
        except (OSError, subprocess.TimeoutExpired):
            return None
        return time.monotonic() - start if completed.returncode == 0 else None


def print_cost(study, n, seconds):
    members = n * study.block
    line = "%d members (%d points x %d)" % (members, n, study.block) if study.block > 1 else "%d members" % members
    if seconds is not None:
        line += " x %.1f s measured for one member = %s of one core" % (seconds, runners.clock_text(members * seconds))
    print("cost: " + line)
    if study.method == "saltelli" and members > LARGE_SOBOL_DESIGN and len(study.factors) > 3:
        trajectories = 10
        print("suggestion: this Sobol design is large; screen first with method = \"morris\" and n = %d "
              "(%d members) and keep the inputs whose mu* matters" % (trajectories,
                                                                     trajectories * (len(study.factors) + 1)))
    if study.method in ("sobol", "saltelli") and n & (n - 1):
        print("note: n = %d is not a power of two; a Sobol sequence keeps its balance at powers of two" % n)


def check_design_size(study, n):
    """Refuses, before anything is made, a design that this machine cannot hold."""
    members = n * study.block
    needed = members * len(study.names) * BYTES_PER_DESIGN_CELL
    try:
        available = os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError):
        available = 1 << 32
    if needed > available // 2:
        raise StudyError("n = %d means %d members (%d points x %d); their design alone needs about %.3g GB of "
                         "memory and %.3g GB are free: plan fewer points" % (n, members, n, study.block,
                                                                            needed / 1e9, available / 1e9))


def command_plan(args):
    study, study_bytes = read_study(args.study)
    check_design_size(study, study.n)
    try:
        base_bytes = read_regular_file(study.base_path, initdat.MAX_INPUT_SIZE)
        if len(base_bytes) > initdat.MAX_INPUT_SIZE:
            raise StudyError("the base file %s is larger than %d bytes: not an Initdat"
                             % (study.base_path, initdat.MAX_INPUT_SIZE))
        initdat.parse_initdat(base_bytes)
    except OSError as problem:
        raise StudyError("cannot read the base file %s: %s" % (study.base_path, problem.strerror)) from None
    except initdat.InitdatError as problem:
        raise StudyError("%s: %s" % (study.base_path, problem)) from None
    files, _ = study_directory_files(study, study_bytes, base_bytes, study.n)
    files[PLAN_FILE] = plan_bytes(study, study.n, files)
    out_dir = os.path.abspath(args.out)
    existing = os.path.join(out_dir, PLAN_FILE)
    if os.path.exists(existing):
        with open(existing, "rb") as stream:
            if stream.read() != files[PLAN_FILE]:
                raise StudyError("%s holds another plan; plan into a new directory, or use 'extend'" % out_dir)
    study_guard.claim_study_directory(out_dir, "uq", study_guard.identity_of(files[STUDY_FILE], files[BASE_FILE]))
    for name in (STUDY_FILE, BASE_FILE, DESIGN_CSV, TABLE_CSV, PLAN_FILE):   # the plan last: it vouches for the rest
        write_file(os.path.join(out_dir, name), files[name])
    print("planned %s design of %d points over %d inputs in %s" % (study.method, study.n, len(study.names), out_dir))
    strange = sorted(set(study.limits) - set(program_figure_names(study)))
    if strange:
        print("warning: [limits] names %s, not a figure of the program (%s); 'analyse' refuses it unless an "
              "outputs table (--outputs) has that figure" % (", ".join(strange),
                                                              ", ".join(program_figure_names(study))))
    if study.correlations_ignored:
        print("note: Morris trajectories take no rank correlation; the correlations apply to the other methods")
    seconds = None if args.no_timing else measure_one_member(base_bytes, runners.find_executable(args.executable))
    print_cost(study, study.n, seconds)
    return EXIT_OK


def command_extend(args):
    out_dir = os.path.abspath(args.dir)
    study, plan, cube = load_directory(out_dir)
    n = plan["n"]
    if args.to <= n:
        raise StudyError("the design holds %d points already; --to must be larger" % n)
    check_design_size(study, args.to)
    files = {}
    for name in (STUDY_FILE, BASE_FILE, DESIGN_CSV, TABLE_CSV):
        with open(os.path.join(out_dir, name), "rb") as stream:
            files[name] = stream.read()
        if sha256(files[name]) != plan["checksums"][name]:
            raise StudyError("%s was changed after planning (its checksum differs from %s)" % (name, PLAN_FILE))
    try:
        new_cube = study.cube_rows(n, args.to, cube)
    except designs.DesignError as problem:
        raise StudyError(str(problem)) from None
    # New rows are appended to the existing bytes: every existing row stays as it was.
    files[DESIGN_CSV] += csv_bytes([], cube_texts(new_cube)).split(b"\n", 1)[1]
    files[TABLE_CSV] += csv_bytes([], study.physical_texts(new_cube)).split(b"\n", 1)[1]
    plan_data = plan_bytes(study, args.to, files)
    for name in (DESIGN_CSV, TABLE_CSV):
        write_file(os.path.join(out_dir, name), files[name])
    write_file(os.path.join(out_dir, PLAN_FILE), plan_data)
    print("extended the %s design from %d to %d points in %s" % (study.method, n, args.to, out_dir))
    print_cost(study, args.to - n, None)
    return EXIT_OK


# ---------------------------------------------------------------------------
# run, status (the ensemble's members, runners and judging)

def study_members(out_dir):
    """The ensemble's members of the study's table (one per row, member-NNNN)."""
    with open(os.path.join(out_dir, BASE_FILE), "rb") as stream:
        base_bytes = stream.read(initdat.MAX_INPUT_SIZE + 1)
    try:
        columns, rows = ensemble_members.read_table(os.path.join(out_dir, TABLE_CSV))
        return ensemble_members.make_members(base_bytes, columns, rows, os.path.join(out_dir, TABLE_CSV))
    except ensemble_members.EnsembleError as problem:
        raise StudyError(str(problem)) from None


def hold_study(out_dir):
    """The study's run lock (an flock held for the whole run, released when
    the process ends); a second run of the same study waits for the first."""
    descriptor = os.open(os.path.join(out_dir, RUN_LOCK), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o644)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        holder = os.pread(descriptor, 32, 0).decode("ascii", "replace").strip() or "another process"
        print("another 'uq.py run' (pid %s) is running this study; waiting for it to end" % holder, flush=True)
        fcntl.flock(descriptor, fcntl.LOCK_EX)
    os.ftruncate(descriptor, 0)
    os.pwrite(descriptor, b"%d\n" % os.getpid(), 0)
    return descriptor


def command_run(args):
    out_dir = os.path.abspath(args.dir)
    load_directory(out_dir)
    try:
        hold_study(out_dir)
    except OSError as problem:
        raise StudyError("cannot take the run lock of %s: %s" % (out_dir, problem.strerror)) from None
    members = study_members(out_dir)
    executable = runners.find_executable(args.executable)
    complete, to_run = [], []
    for member in members:
        member_dir = os.path.join(out_dir, member.name)
        (complete if ensemble_members.member_is_current_and_complete(member_dir, member) else to_run).append(member)
    jobs = [(member, os.path.join(out_dir, member.name)) for member in to_run]
    if jobs and not os.access(executable, os.X_OK):
        raise StudyError("the program %s is missing or not executable (build it, or name it with --executable "
                         "or BOREHOLESIM_EXECUTABLE)" % executable)
    for member, member_dir in jobs:
        ensemble_members.prepare_member(member_dir, member)
    if args.slurm:
        script = os.path.join(out_dir, "uq.sbatch")
        write_file(script, runners.slurm_script(out_dir, members, executable, args.timeout).encode())
        os.chmod(script, 0o755)
        print("%d members prepared in %s (%d already complete)" % (len(members), out_dir, len(complete)))
        print("submit:  sbatch %s" % shlex.quote(script))
        print("then:    %s analyse %s" % (shlex.quote(os.path.abspath(__file__)), shlex.quote(out_dir)))
        return EXIT_OK
    if not jobs:
        print("all %d members already complete; nothing to run" % len(members))
        return EXIT_OK
    workers = min(args.workers or runners.default_workers(), len(jobs))
    where = ("the Dask cluster at %s" % args.scheduler if args.scheduler
             else "a local Dask cluster of %d worker%s" % (workers, "" if workers == 1 else "s"))
    print("%d members, %d already complete, %d to run on %s" % (len(members), len(complete), len(jobs), where))
    sys.stdout.flush()
    progress = runners.Progress(len(members), len(complete))
    progress.show()
    try:
        runners.run_on_dask(jobs, executable, args.timeout, workers, args.scheduler, progress)
    except ensemble_members.EnsembleError as problem:
        raise StudyError(str(problem)) from None
    progress.finish()
    judged = [ensemble_members.judge_member(member_dir, member.parsed.output_count)[0] for member, member_dir in jobs]
    left = sum(status != "complete" for status in judged)
    print("%d of %d members complete; next: %s analyse %s" % (len(members) - left, len(members),
                                                             os.path.basename(__file__), out_dir))
    return EXIT_INCOMPLETE if left else EXIT_OK


def member_states(out_dir, members):
    """'complete', 'failed', 'stopped', 'running' or 'not run' for each member."""
    states = []
    for member in members:
        member_dir = os.path.join(out_dir, member.name)
        state = ensemble_members.judge_member(member_dir, member.parsed.output_count)[0]
        if state == "locked":   # a run holds the member's directory
            state = "running"
        elif not ensemble_members.member_inputs_unchanged(member_dir, member):
            state = "not run"
        try:
            with open(os.path.join(member_dir, ensemble_members.PID_FILE)) as stream:
                pid = int(stream.read().strip())
            if os.path.realpath(os.readlink("/proc/%d/cwd" % pid)) == os.path.realpath(member_dir):
                state = "running"
        except (OSError, ValueError):
            pass
        states.append(state)
    return states


def failure_table(study, cube, failed):
    """Per input, the failed members and members in each quarter of its unit interval."""
    lines = []
    quarter = np.minimum((cube * 4).astype(int), 3)
    for j, name in enumerate(study.names):
        cells = []
        for q in range(4):
            here = quarter[:, j] == q
            cells.append("%d/%d" % (int(np.sum(failed & here)), int(np.sum(here))))
        lines.append((name, cells))
    return lines


def command_status(args):
    out_dir = os.path.abspath(args.dir)
    study, plan, cube = load_directory(out_dir)
    members = study_members(out_dir)
    states = member_states(out_dir, members)
    counts = {state: states.count(state) for state in ("complete", "running", "failed", "stopped", "not run")}
    print("%s design, %d points, %d members: %s" % (study.method, plan["n"], len(members),
                                                    ", ".join("%s %d" % item for item in counts.items())))
    failed = np.array([state in ("failed", "stopped") for state in states])
    if failed.any():
        print("failed or stopped members by quarter of each input's range (low to high):")
        for name, cells in failure_table(study, cube, failed):
            print("  %-26s %s" % (name, "  ".join("%7s" % cell for cell in cells)))
    return EXIT_OK


# ---------------------------------------------------------------------------
# analyse

def extra_figures(member_dir, wanted):
    """The study's own figures of a complete member (NaN where its files cannot
    be read, or a time lies outside the run)."""
    values = [math.nan] * len(wanted)
    if not wanted:
        return values
    try:
        run = runs.load_run(member_dir, last_pass_only=True)
    except (OSError, ValueError):
        return values
    series = run.time_series
    for i, (_, kind, where) in enumerate(wanted):
        if kind == "concentration_at":
            if run.passes:
                column = int(np.argmin(np.abs(np.asarray(run.map_x) - where[0])))
                row = int(np.argmin(np.abs(np.asarray(run.map_y) - where[1])))
                values[i] = float(run.passes[-1].concentration_map.values[row][column])
        elif len(series) and series[0, 0] <= where <= series[-1, 0]:
            values[i] = float(np.interp(where, series[:, 0], series[:, 1 if kind == "temperature_at" else 2]))
    return values


def member_outputs(out_dir, members, states, study):
    """The figure names and one row of figures per member (NaN where missing)."""
    names = [name for name, _ in summary.FIGURES]
    rows = []
    for member, state in zip(members, states):
        values = [math.nan] * (len(names) + len(study.extra_figures))
        if state == "complete":
            member_dir = os.path.join(out_dir, member.name)
            found, _ = summary.member_figures(member_dir)
            values = [math.nan if found[name] is None else float(found[name]) for name in names]
            values += extra_figures(member_dir, study.extra_figures)
        rows.append(values)
    names += [name for name, _, _ in study.extra_figures]
    return names, np.array(rows, dtype=float).reshape(len(members), len(names))


def read_outputs(path, members):
    """Figure names and values of an outputs table (one row per design point;
    an empty or non-numeric cell counts as a failed member)."""
    try:
        data = read_regular_file(path, MAX_OUTPUTS_SIZE)
        if len(data) > MAX_OUTPUTS_SIZE:
            raise StudyError("%s is larger than %d MiB: not an outputs table" % (path, MAX_OUTPUTS_SIZE >> 20))
        rows = list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline="")))
    except OSError as problem:
        raise StudyError("cannot read the outputs table %s: %s" % (path, problem.strerror)) from None
    except (UnicodeDecodeError, csv.Error) as problem:
        raise StudyError("cannot read the outputs table %s: %s" % (path, problem)) from None
    if not rows or not rows[0]:
        raise StudyError("%s: needs a header row of figure names" % path)
    names, body = [cell.strip() for cell in rows[0]], [row for row in rows[1:] if any(c.strip() for c in row)]
    if len(body) != members:
        raise StudyError("%s: %d rows for the design's %d members" % (path, len(body), members))
    values = np.full((members, len(names)), np.nan)
    for i, row in enumerate(body):
        if len(row) != len(names):
            raise StudyError("%s: row %d has %d cells for %d figures" % (path, i + 2, len(row), len(names)))
        for j, cell in enumerate(row):
            try:
                values[i, j] = float(cell)
            except ValueError:
                pass
    return names, np.where(np.isfinite(values), values, np.nan)


def sample_rows(study, count):
    """Rows that form a sample of the inputs' joint distribution: every row,
    or the A and B rows of a Saltelli design."""
    rows = np.arange(count)
    if study.method == "saltelli":
        return rows[(rows % study.block) < 2]
    return rows


def figure_statistics(figure, values, cube_sample, names, limits):
    """Rows of statistics.csv for one figure (finite values only)."""
    ok = np.isfinite(values)
    x, n = values[ok], int(ok.sum())
    rows = []
    if n == 0:
        return rows
    for p in QUANTILES:
        estimate, low, high = statistics.quantile_interval(x, p)
        rows.append((figure, "quantile_%g" % p, "", estimate, low, high, n))
    upper, lower = statistics.wilks_bounds(x)
    rows.append((figure, "wilks_upper_95_95", "", upper, None, None, n))
    rows.append((figure, "wilks_lower_95_95", "", lower, None, None, n))
    rows.append((figure, "mean", "", float(np.mean(x)), None, None, n))
    if n > 1:
        rows.append((figure, "standard_deviation", "", float(np.std(x, ddof=1)), None, None, n))
    rows.append((figure, "dkw_halfwidth_95", "", statistics.dkw_halfwidth(n), None, None, n))
    for limit in limits:
        p, low, high = statistics.exceedance(x, limit)
        rows.append((figure, "exceedance_%s" % format_float32(float32(limit)), "", p, low, high, n))
    spearman, partial = statistics.rank_correlations(cube_sample[ok], x)
    for j, name in enumerate(names):
        rows.append((figure, "spearman", name, spearman[j], None, None, n))
        rows.append((figure, "partial_rank_correlation", name, partial[j], None, None, n))
    return rows


def limit_beyond_members(values, limit):
    """'below' when no member's value exceeds the limit, 'above' when every
    member's does, None when the members lie on both sides of it."""
    x = np.asarray(values, dtype=float)
    x = x[np.isfinite(x)]
    if not len(x):
        return None
    if not np.any(x > limit):
        return "below"
    if np.all(x > limit):
        return "above"
    return None


BEYOND_WORDS = {"below": "beyond the data (no member reached it)", "above": "beyond the data (every member exceeded it)"}


def beyond_data_sentences(figure, values, limits):
    """A sentence for each limit that no member reached (or every member
    exceeded): the members bound its probability, they do not estimate it."""
    out = []
    for limit in limits:
        side = limit_beyond_members(values, limit)
        if side is None:
            continue
        x = np.asarray(values, dtype=float)
        n = int(np.isfinite(x).sum())
        _, low, high = statistics.exceedance(x[np.isfinite(x)], limit)
        bound = ("below %.3g" % high) if side == "below" else ("above %.3g" % low)
        out.append("%s: P(%s > %s) is %s; the %d members put it %s at 95 %% confidence; a smaller probability "
                   "needs more members or a trusted surrogate asked to extrapolate (analyse --surrogate pce "
                   "--extrapolate)." % (figure, figure, format_float32(float32(limit)), BEYOND_WORDS[side], n,
                                        bound))
    return out


# Why a program figure can be missing in a member that ran to the end.
MISSING_FIGURE_REASONS = {
    "max_speed": "the block's largest Darcy speed lies below the velocity list's floor of %g m/s, or no flow is "
                 "listed: its value is censored below the floor" % figures.LISTED_SPEED_FLOOR,
    "max_section_speed": "the velocity list holds no node",
    "peak_temperature": "temper.dat holds no record", "peak_temperature_time": "temper.dat holds no record",
}


def missing_figure_sentences(figure_names, values, states, from_table):
    """Per figure missing in some members: how many, why, and how the
    analyses treat them (they use the other members)."""
    out = []
    # A row of an outputs table with some figures is a member that ran.
    ran = np.isfinite(values).any(axis=1) if from_table else np.array([state == "complete" for state in states])
    failed = int((~ran).sum())
    for f, figure in enumerate(figure_names):
        missing = ran & ~np.isfinite(values[:, f])
        count = int(missing.sum())
        if not count:
            continue
        why = "an empty cell beside other figures in the outputs table" if from_table else MISSING_FIGURE_REASONS.get(
            figure, "the member's result files do not define it")
        reasons = ["missing in %d member%s that ran (%s)" % (count, "s" if count > 1 else "", why)]
        if failed:
            reasons.append("none from %d failed, stopped or unrun member%s" % (failed, "s" if failed > 1 else ""))
        used = int(np.isfinite(values[:, f]).sum())
        out.append("%s: %s; quantiles, probabilities and surrogates use the other %d members, and a Saltelli "
                   "block holding a missing value is left out of the sampling indices%s." % (
                       figure, "; ".join(reasons), used,
                       " (the censored members lie below every value used: the lower quantiles of the others "
                       "overstate the figure's)" if not from_table and figure == "max_speed" else ""))
    return out


def sobol_convergence(blocks, names, replicates=1):
    """Rows (prefix points, widest total-index interval, ranking by total index)
    over nested prefixes n/8, n/4, n/2, n of the blocks."""
    out = []
    count = len(blocks)
    for divisor in (8, 4, 2, 1):
        size = count // divisor
        if size < 4:
            continue
        result = indices.sobol_indices(blocks[:size], replicates=replicates)
        widths = np.concatenate([result["total_high"] - result["total_low"], result["first_high"] - result["first_low"]])
        order = tuple(names[i] for i in np.argsort(-np.nan_to_num(result["total"], nan=-1.0), kind="stable"))
        out.append((size, float(np.nanmax(widths)) if np.isfinite(widths).any() else math.nan, order))
    return out


def convergence_sentence(figure, convergence, dropped):
    if not convergence:
        return "%s: too few complete blocks to estimate indices." % figure
    size, width, order = convergence[-1]
    words = []
    if not width <= WIDE_INTERVAL:
        words.append("the widest 95 %% interval of an index is %.2f: the %d points do not pin the indices down; "
                     "extend the design (uq.py extend DIR --to %d)" % (width, size, 4 * size))
    if len(convergence) > 1 and convergence[-2][2] != order:
        words.append("the ranking of the inputs by total index changed between %d and %d points"
                     % (convergence[-2][0], size))
    if not words:
        words.append("intervals below %.2f and a stable ranking over the last prefixes" % WIDE_INTERVAL)
    if dropped:
        words.append("%d block%s with a failed member dropped (a member whose run failed, or for which the "
                     "figure is not defined)" % (dropped, "s" if dropped > 1 else ""))
    return "%s: %s." % (figure, "; ".join(words))


def morris_sentence(figure, measures, names, trajectories):
    """The inputs by mu*, and whether the trajectories tell the leading one
    from the next (their mu* intervals do not overlap)."""
    ranked = sorted((g for g in range(len(measures)) if np.isfinite(measures[g]["mu_star"])),
                    key=lambda g: -measures[g]["mu_star"])
    if not ranked or not measures[ranked[0]]["mu_star"] > 0:
        return "%s: the same value along every trajectory; every effect is 0." % figure
    order = ", ".join("%s %.3g" % (names[g], measures[g]["mu_star"]) for g in ranked)
    if len(ranked) > 1 and measures[ranked[0]]["mu_star_low"] <= measures[ranked[1]]["mu_star_high"]:
        return ("%s: inputs by mu*: %s; the mu* intervals of %s and %s overlap: %d trajectories do not tell "
                "them apart (uq.py extend DIR --to %d)." % (figure, order, names[ranked[0]], names[ranked[1]],
                                                            trajectories, 2 * trajectories))
    return "%s: inputs by mu*: %s; %s leads." % (figure, order, names[ranked[0]])


def number_text(value):
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return ""
    if isinstance(value, (int, np.integer)):
        return "%d" % value
    return repr(float(value))


def member_seconds(out_dir, members, states):
    """The median wall time of a complete member (from its console files,
    opened when the program starts, to its recorded status), None when none
    tells."""
    seconds = []
    for member, state in zip(members or (), states):
        if state != "complete":
            continue
        member_dir = os.path.join(out_dir, member.name)
        try:
            start = min(os.stat(os.path.join(member_dir, name)).st_mtime
                        for name in (ensemble_members.STDERR_FILE, ensemble_members.STDOUT_FILE))
            end = os.stat(os.path.join(member_dir, ensemble_members.STATUS_FILE)).st_mtime
        except OSError:
            continue
        if end >= start:
            seconds.append(end - start)
    return float(np.median(seconds)) if seconds else None


def next_step_text(study, plan, seconds):
    """The command and cost of doubling the design."""
    n = plan["n"]
    members = n * study.block
    cost = " (%d more members%s)" % (members, "" if seconds is None else ", about %s of one core at %.1f s each"
                                     % (runners.clock_text(members * seconds), seconds))
    return "uq.py extend DIR --to %d%s" % (2 * n, cost)


def check_surrogate_study(study):
    if study.method not in ("lhs", "sobol", "saltelli"):
        raise StudyError("a surrogate is fitted to an lhs, sobol or saltelli design, not to %s trajectories"
                         % study.method)
    for columns, _ in study.correlation_blocks:
        if not any(set(columns) <= set(factor) for factor in study.factors):
            raise StudyError("correlated inputs %s must share a group in [groups]: a surrogate's indices are "
                             "those of groups independent of each other" % ", ".join(study.names[c] for c in columns))


def surrogate_exceedance(surrogates, model, values, limit, seed, trusted_q2, extrapolate):
    """(probability or None, how) of a limit on the surrogate. Between the
    members' values the surrogate interpolates; beyond them it is asked only
    with `extrapolate`, and only a trusted one answers."""
    side = limit_beyond_members(values, limit)
    if side is not None and not extrapolate:
        return None, "%s; analyse --extrapolate asks a trusted surrogate" % BEYOND_WORDS[side]
    if side is not None and not model.q2 >= trusted_q2:
        return None, "%s; not extrapolated: the surrogate is not trusted (Q2 %.3f below %g)" % (
            BEYOND_WORDS[side], model.q2, trusted_q2)
    probability, how = surrogates.exceedance(model, limit, seed)
    if side is not None and probability is not None:
        how += "; extrapolated beyond the members by a trusted surrogate"
    elif not model.q2 >= trusted_q2:
        how += "; the surrogate is not trusted"
    return probability, how


def hold_out_validation(surrogates, model, cube, values):
    """Judges the surrogate by its Q2 on held-out members (never fitted):
    that Q2 decides its trust from now on; the leave-one-out one is kept in
    the words."""
    kept = np.isfinite(values)
    if kept.sum() < 2:
        raise StudyError("--hold-out leaves fewer than two members with a value to validate on")
    held_q2 = surrogates.q2(values[kept], model.predict(cube[kept]))
    model.q2_method = "hold-out of the last %d members (%s Q2 %.3f)" % (kept.sum(), model.q2_method, model.q2)
    model.q2 = held_q2


def surrogate_analysis(study, plan, cube, figure_names, values, method, trusted_q2, seconds, extrapolate=False,
                       hold_out=0):
    """Per figure, the surrogate fitted to every member with a value (but
    the last `hold_out` design points' members, kept to validate it); returns
    (surrogate.csv rows, sobol.csv rows, fitted models by figure, sentences,
    statistics rows of exceedance on the surrogate)."""
    # OpenTURNS only here: the Dask workers of 'run' import this script, and the
    # library's own Ctrl-C handler would end them with an uncaught exception.
    from boreholesim_study import surrogates
    surrogate_rows, sobol_rows, models, sentences, stat_rows = [], [], {}, [], []
    held = hold_out * study.block
    cube, held_cube, held_values = cube[:len(cube) - held], cube[len(cube) - held:], values[len(cube) - held:]
    values = values[:len(cube)]
    points = len(cube) // study.block
    for f, figure in enumerate(figure_names):
        started = time.process_time()
        try:
            model = surrogates.fit(method, cube, values[:, f], study.factors, study.correlation_blocks, study.seed)
            if held:
                hold_out_validation(surrogates, model, held_cube, held_values[:, f])
        except surrogates.SurrogateError as problem:
            sentences.append("%s: no surrogate: %s." % (figure, problem))
            continue
        models[figure] = model
        model.exceedances = {}
        surrogate_rows.append([figure, method, "%d" % model.terms, number_text(model.q2), model.q2_method])
        for g, name in enumerate(study.factor_names):
            sobol_rows.append([figure, name] + [number_text(getattr(model, key)[g]) for key in SOBOL_COLUMNS[2:]])
        for limit in study.limits.get(figure, []):
            probability, how = surrogate_exceedance(surrogates, model, values[:, f], limit, study.seed,
                                                    trusted_q2, extrapolate)
            model.exceedances[limit] = (probability, how)
            stat_rows.append((figure, "surrogate_exceedance_%s" % format_float32(float32(limit)), "", probability,
                              None, None, model.members))
        # The indices of the first quarter and half of the points (the design
        # before its last two doublings), each fit choosing its own degree:
        # fewer members hold fewer terms.
        model.convergence = []
        for divisor in (4, 2):
            prefix = (points // divisor) * study.block
            if prefix < 2 * study.block:
                continue
            try:
                earlier = surrogates.fit(method, cube[:prefix], values[:prefix, f], study.factors,
                                         study.correlation_blocks, study.seed, validate=False)
            except surrogates.SurrogateError:
                continue
            model.convergence.append((earlier.members, earlier.first, earlier.total))
        model.convergence.append((model.members, model.first, model.total))
        change = None
        if len(model.convergence) > 1 and model.convergence[-2][0] * 2 >= model.members * 0.9:
            _, first, total = model.convergence[-2]
            change = float(np.nanmax(np.abs(np.concatenate([model.first - first, model.total - total]))))
        model.change = change
        model.seconds = time.process_time() - started
        sentences.append(surrogate_sentence(figure, model, trusted_q2, change, next_step_text(study, plan, seconds)))
        outside = [name for g, name in enumerate(study.factor_names)
                   if not (-0.01 <= model.first[g] <= 1.01 and -0.01 <= model.total[g] <= 1.01)]
        if outside:
            sentences.append("%s: the surrogate's index of %s lies outside [0, 1]: not a share of the variance; "
                             "do not use it." % (figure, ", ".join(outside)))
    return surrogate_rows, sobol_rows, models, sentences, stat_rows


def surrogate_sentence(figure, model, trusted_q2, change, next_step):
    words = ["%s with Q2 %.3f (%s)" % (model.description, model.q2, model.q2_method)]
    trusted = model.q2 >= trusted_q2
    settled = change is not None and change <= SETTLED_CHANGE
    if trusted:
        words.append("at least %g: its indices and probabilities can be trusted" % trusted_q2)
    else:
        words.append("below %g: the surrogate does not reproduce members it was not fitted to; do not use its "
                     "indices" % trusted_q2)
    if change is not None:
        words.append("the indices moved by at most %.3f from the first half of the points" % change)
    if trusted and settled:
        words.append("no more members needed")
    else:
        words.append("more members needed: %s" % next_step)
    return "%s: %s." % (figure, "; ".join(words))


# Design points below which the intervals of sampling estimates do not
# hold their 95 %: a small scrambled Sobol set's A and B columns can correlate.
SMALL_SALTELLI_DESIGN = 64


def sampling_sobol_sentences(figure, result, factor_names, cube, block):
    """What the sampling estimates of one figure say plainly: indices outside
    [0, 1], a design too small for its intervals."""
    words = []
    negative = [name for g, name in enumerate(factor_names) if indices.below_zero(result["first"][g])]
    if negative:
        words.append("%s: negative first-order index of %s: the estimate is within its noise of 0 "
                     "and the sample is small." % (figure, ", ".join(negative)))
    above = [name for g, name in enumerate(factor_names)
             if indices.above_one(result["total"][g]) or indices.above_one(result["first"][g])]
    if above:
        words.append("%s: index of %s above 1: an index is a share of the variance, at most 1; the estimate is "
                     "noise of a small sample, not a finding; extend the design (uq.py extend DIR --to %d)."
                     % (figure, ", ".join(above), 4 * len(cube) // block))
    if 0 < result["used"] < SMALL_SALTELLI_DESIGN:
        inputs = cube.shape[1]
        rows = cube.reshape(-1, block, inputs)
        a_b = [abs(np.corrcoef(rows[:, 0, j], rows[:, 1, j])[0, 1]) for j in range(inputs)
               if np.ptp(rows[:, 0, j]) > 0 and np.ptp(rows[:, 1, j]) > 0]
        words.append("%s: %d points are too few for the 95 %% intervals to hold their confidence (the A and B "
                     "columns correlate up to %.2f here); extend to at least %d points, or fit a surrogate "
                     "(analyse --surrogate pce)." % (figure, result["used"], max(a_b, default=0.0),
                                                     SMALL_SALTELLI_DESIGN))
    return words


def undefined_indices(result):
    """The result with every index undefined (a figure that does not vary)."""
    for key in SOBOL_COLUMNS[2:]:
        result[key] = np.full(len(result[key]), np.nan)
    return result


def check_limit_names(study, figure_names):
    unknown = sorted(set(study.limits) - set(figure_names))
    if unknown:
        raise StudyError("[limits] names %s, which %s no figure of this study (the figures: %s)"
                         % (", ".join(unknown), "is" if len(unknown) == 1 else "are", ", ".join(figure_names)))


def program_figure_names(study):
    return [name for name, _ in summary.FIGURES] + [name for name, _, _ in study.extra_figures]


class PhaseClock:
    """Wall and processor seconds of the analysis's phases, for its last line."""

    def __init__(self):
        self.wall, self.processor, self.phases = time.monotonic(), time.process_time(), []

    def lap(self, phase):
        wall, processor = time.monotonic(), time.process_time()
        self.phases.append((phase, wall - self.wall, processor - self.processor))
        self.wall, self.processor = wall, processor

    def text(self):
        return ", ".join("%s %.1f s (%.1f s processor)" % phase for phase in self.phases)


def command_analyse(args):
    clock = PhaseClock()
    out_dir = os.path.abspath(args.dir)
    study, plan, cube = load_directory(out_dir)
    if args.surrogate:
        check_surrogate_study(study)
    if args.hold_out >= plan["n"]:
        raise StudyError("--hold-out %d holds out every one of the design's %d points" % (args.hold_out, plan["n"]))
    members = None if args.outputs else study_members(out_dir)
    if args.outputs:
        figure_names, values = read_outputs(args.outputs, len(cube))
        states = ["complete" if np.isfinite(row).all() else "failed" for row in values]
    else:
        states = member_states(out_dir, members)
        figure_names, values = member_outputs(out_dir, members, states, study)
    check_limit_names(study, figure_names)
    clock.lap("members' figures")
    censoring = missing_figure_sentences(figure_names, values, states, bool(args.outputs))
    if not args.outputs:
        write_file(os.path.join(out_dir, OUTPUTS_CSV),
                    csv_bytes(figure_names, [[number_text(v) for v in row] for row in values]))
    sample = sample_rows(study, len(cube))
    stat_rows, sobol_rows, morris_rows, sobol_results, morris_results = [], [], [], {}, {}
    sentences = list(censoring)
    for f, figure in enumerate(figure_names):
        if study.method != "morris":
            # Trajectory points are no sample of the inputs' distribution: Morris gives no statistics.
            stat_rows += figure_statistics(figure, values[sample, f], cube[sample], study.names,
                                           study.limits.get(figure, []))
            sentences += beyond_data_sentences(figure, values[sample, f], study.limits.get(figure, []))
        if study.method == "saltelli":
            blocks = values[:, f].reshape(-1, study.block)
            result = indices.sobol_indices(blocks, replicates=study.replicates)
            finite = blocks[np.isfinite(blocks)]
            constant = len(finite) and finite.min() == finite.max()
            if constant:
                result = undefined_indices(result)
            sobol_results[figure] = result
            for g, name in enumerate(study.factor_names):
                sobol_rows.append([figure, name] + [number_text(result[key][g]) for key in SOBOL_COLUMNS[2:]])
            convergence = sobol_convergence(blocks, study.factor_names, study.replicates)
            for size, width, order in convergence:
                stat_rows.append((figure, "sobol_widest_interval", "", width, None, None, size))
            if constant:
                sentences.append("%s: the same value in every member; its indices are undefined." % figure)
            else:
                sentences.append(convergence_sentence(figure, convergence, result["dropped"]))
                sentences += sampling_sobol_sentences(figure, result, study.factor_names, cube, study.block)
        if study.method == "morris":
            effects = indices.elementary_effects(cube, values[:, f], study.factors, study.block)
            measures = indices.morris_measures(effects, seed=study.seed)
            morris_results[figure] = measures
            sentences.append(morris_sentence(figure, measures, study.factor_names, len(cube) // study.block))
            for name, m in zip(study.factor_names, measures):
                morris_rows.append([figure, name] + [number_text(m[key]) for key in MORRIS_COLUMNS[2:]])
    clock.lap("statistics and sampling indices")
    surrogate_models, written = {}, []
    if args.surrogate:
        seconds = None if members is None else member_seconds(out_dir, members, states)
        surrogate_rows, sobol_rows, surrogate_models, more, surrogate_stats = surrogate_analysis(
            study, plan, cube, figure_names, values, args.surrogate, args.trust_q2, seconds, args.extrapolate,
            args.hold_out)
        sentences += more
        stat_rows += surrogate_stats
        write_file(os.path.join(out_dir, SURROGATE_CSV), csv_bytes(SURROGATE_COLUMNS, surrogate_rows))
        written.append(SURROGATE_CSV)
        clock.lap("surrogates")
    if study.method != "morris":
        write_file(os.path.join(out_dir, STATISTICS_CSV),
                    csv_bytes(STATISTICS_COLUMNS, [[number_text(v) if not isinstance(v, str) else v for v in row]
                                                   for row in stat_rows]))
        written.append(STATISTICS_CSV)
    if study.method == "saltelli" or args.surrogate:
        write_file(os.path.join(out_dir, SOBOL_CSV), csv_bytes(SOBOL_COLUMNS, sobol_rows))
        written.append(SOBOL_CSV)
    if study.method == "morris":
        write_file(os.path.join(out_dir, MORRIS_CSV), csv_bytes(MORRIS_COLUMNS, morris_rows))
        written.append(MORRIS_CSV)
    failed = [i for i, state in enumerate(states) if state != "complete"]
    study_report.write_report(os.path.join(out_dir, REPORT_HTML), out_dir, study, plan, cube, figure_names, values,
                              states, stat_rows, sobol_results, morris_results, sentences,
                              failure_table(study, cube, np.array([s != "complete" for s in states])),
                              None if args.outputs else members,
                              surrogate_models=surrogate_models, trusted_q2=args.trust_q2)
    written.append(REPORT_HTML)
    clock.lap("report and pictures")
    print("%d of %d members with figures%s" % (len(states) - len(failed), len(states),
                                               "; failed or missing: " + ", ".join("%d" % i for i in failed[:20])
                                               + (" ..." if len(failed) > 20 else "") if failed else ""))
    for sentence in sentences:
        print(sentence)
    if surrogate_models:
        print("surrogate processor seconds per figure (fit, validation, intervals, prefixes): %s"
              % ", ".join("%s %.1f" % (figure, model.seconds) for figure, model in surrogate_models.items()))
    print("time: %s" % clock.text())
    print("written: %s" % ", ".join(os.path.join(out_dir, name) for name in written))
    return EXIT_OK


# ---------------------------------------------------------------------------
# selftest

SELFTEST_POINTS = 4096
SELFTEST_SEED = 20260
SELFTEST_TOLERANCE = 0.01
COVERAGE_POINTS = 1024
COVERAGE_SEEDS = range(1, 21)
COVERAGE_FLOOR = 0.9


def saltelli_blocks(function, inputs, points, seed):
    """f on a Saltelli design of `points` points in `inputs` inputs, one factor each, as blocks."""
    cube = designs.design_rows("saltelli", [[i] for i in range(inputs)], inputs, 0, points, seed)
    return function(cube).reshape(points, inputs + 2)


def selftest_rows(points=SELFTEST_POINTS, seed=SELFTEST_SEED):
    """(function, index, input, estimate, low, high, exact) for every index
    of the analytic functions: Sobol from a Saltelli design, Morris mu* from
    trajectories where it is known exactly."""
    rows = []
    for name, function, (first, total), inputs, mu_star in indices.ANALYTIC:
        factors = [[i] for i in range(inputs)]
        result = indices.sobol_indices(saltelli_blocks(function, inputs, points, seed))
        for i in range(inputs):
            rows.append((name, "first", i + 1, result["first"][i], result["first_low"][i], result["first_high"][i],
                         first[i]))
            rows.append((name, "total", i + 1, result["total"][i], result["total_low"][i], result["total_high"][i],
                         total[i]))
        if mu_star is not None:
            cube = designs.design_rows("morris", factors, inputs, 0, points, seed)
            effects = indices.elementary_effects(cube, function(cube), factors, inputs + 1)
            for i, m in enumerate(indices.morris_measures(effects, seed=seed)):
                rows.append((name, "mu_star", i + 1, m["mu_star"], m["mu_star_low"], m["mu_star_high"], mu_star[i]))
                rows.append((name, "sigma", i + 1, m["sigma"], m["sigma"], m["sigma"], 0.0))
    return rows


def selftest_passes(row):
    """An estimate within the tolerance of its exact value. (A 95 % interval
    misses now and then by design: intervals are judged by their coverage.)"""
    return abs(row[3] - row[6]) <= SELFTEST_TOLERANCE


def interval_coverage(function, exact, inputs, points, seeds):
    """The share of the first and total indices' 95 % intervals that hold
    the exact value, over Saltelli designs of the given seeds."""
    exact = np.concatenate(exact)
    held = []
    for seed in seeds:
        result = indices.sobol_indices(saltelli_blocks(function, inputs, points, seed))
        low = np.concatenate([result["first_low"], result["total_low"]])
        high = np.concatenate([result["first_high"], result["total_high"]])
        slack = 1e-9 * np.maximum(1.0, np.abs(exact))
        held.append((low - slack <= exact) & (exact <= high + slack))
    return float(np.mean(held))


def command_selftest(args):
    rows = selftest_rows()
    print("estimators on functions with known indices (n = %d, seed %d; pass: within %.2f of the exact value)"
          % (SELFTEST_POINTS, SELFTEST_SEED, SELFTEST_TOLERANCE))
    print("%-9s %-8s %5s %10s %10s %10s %10s  %s" % ("function", "index", "input", "estimate", "low", "high",
                                                      "exact", "verdict"))
    failures = 0
    for row in rows:
        ok = selftest_passes(row)
        failures += not ok
        print("%-9s %-8s %5d %10.4f %10.4f %10.4f %10.4f  %s" % (row + ("pass" if ok else "FAIL",)))
    print("95 %% intervals of the Sobol indices holding the exact value over %d seeds at n = %d (pass: %.2f or "
          "more)" % (len(COVERAGE_SEEDS), COVERAGE_POINTS, COVERAGE_FLOOR))
    for name, function, exact, inputs, _ in indices.ANALYTIC:
        share = interval_coverage(function, exact, inputs, COVERAGE_POINTS, COVERAGE_SEEDS)
        ok = share >= COVERAGE_FLOOR
        failures += not ok
        print("%-9s coverage %.3f  %s" % (name, share, "pass" if ok else "FAIL"))
    checks = len(rows) + len(indices.ANALYTIC)
    print("%d of %d checks pass" % (checks - failures, checks))
    return EXIT_OK if failures == 0 else EXIT_INCOMPLETE


# ---------------------------------------------------------------------------
# Command line

def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="uq.py", description="Uncertainty and sensitivity studies of boreholesim.")
    commands = parser.add_subparsers(dest="command", required=True)
    plan = commands.add_parser("plan", help="write a study's design and table of members")
    plan.add_argument("study", metavar="STUDY.toml")
    plan.add_argument("--out", required=True, metavar="DIR")
    plan.add_argument("--no-timing", action="store_true", help="do not run the base case to measure a member")
    plan.add_argument("--executable", metavar="PATH")
    run = commands.add_parser("run", help="run the members (complete ones are skipped)")
    run.add_argument("dir", metavar="DIR")
    where = run.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, metavar="N")
    where.add_argument("--scheduler", metavar="ADDRESS")
    where.add_argument("--slurm", action="store_true", help="write a Slurm job-array script instead")
    run.add_argument("--timeout", type=runners.positive_seconds, metavar="S")
    run.add_argument("--executable", metavar="PATH")
    extend = commands.add_parser("extend", help="add points to a sobol, saltelli or morris design")
    extend.add_argument("dir", metavar="DIR")
    extend.add_argument("--to", type=int, required=True, metavar="N")
    status = commands.add_parser("status", help="members done, running and failed")
    status.add_argument("dir", metavar="DIR")
    analyse = commands.add_parser("analyse", help="statistics, indices and the report")
    analyse.add_argument("dir", metavar="DIR")
    analyse.add_argument("--outputs", metavar="FILE.csv", help="figures computed elsewhere, one row per member")
    analyse.add_argument("--surrogate", choices=SURROGATE_METHODS,
                         help="fit a polynomial chaos or kriging surrogate to every member and take the "
                              "indices and probabilities from it")
    analyse.add_argument("--extrapolate", action="store_true",
                         help="estimate the probability of a limit beyond every member's value from a trusted "
                              "surrogate (by default: reported as beyond the data)")
    analyse.add_argument("--hold-out", type=int, default=0, metavar="N",
                         help="fit the surrogate without the last N design points' members and judge it by its Q2 "
                              "on them (e.g. the points of the last 'extend')")
    analyse.add_argument("--trust-q2", type=float, default=TRUSTED_Q2, metavar="Q",
                         help="cross-validated Q2 from which a surrogate is trusted (default %g)" % TRUSTED_Q2)
    commands.add_parser("selftest", help="check the estimators on functions with known indices")
    args = parser.parse_args(argv)
    if getattr(args, "workers", None) is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    if getattr(args, "timeout", None) is not None and not args.timeout > 0:
        parser.error("--timeout must be positive")
    if getattr(args, "hold_out", 0) < 0:
        parser.error("--hold-out must be 0 or more")
    if getattr(args, "hold_out", 0) and not args.surrogate:
        parser.error("--hold-out validates a surrogate: give --surrogate too")
    if getattr(args, "trust_q2", None) is not None and not 0.0 < args.trust_q2 <= 1.0:
        parser.error("--trust-q2 must lie in (0, 1]")
    return args


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    handler = {"plan": command_plan, "run": command_run, "extend": command_extend, "status": command_status,
               "analyse": command_analyse, "selftest": command_selftest}[args.command]
    if args.command == "run":
        signal.signal(signal.SIGTERM, stop_on_termination)
    try:
        return handler(args)
    except (StudyError, designs.DesignError, study_guard.StudyGuardError) as problem:
        print("uq.py: %s" % problem, file=sys.stderr)
        return EXIT_BAD_INPUT
    except OSError as problem:
        return study_guard.report_os_error("uq.py", problem, EXIT_BAD_INPUT)
    except KeyboardInterrupt:
        if args.command == "run":
            print("\nuq.py: interrupted; 'uq.py run' again resumes with the members not yet complete",
                  file=sys.stderr)
        else:
            print("\nuq.py: interrupted; every file is as it was or whole", file=sys.stderr)
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
