#!/usr/bin/python3
"""Which digits of a run's results are meaningful: runs N perturbed members
of the run's "Initdat" (boreholesim --perturb SEED, seeds 1..N, each with
--fields) and estimates, per node and output time, how many significant
digits the rounding leaves.

    tools/digits.py RUN_DIR [--members N] [--out DIR] [--workers W]
                    [--scheduler ADDRESS] [--slurm]
                    [--timeout S] [--executable PATH]

The members run through the ensemble machinery (tools/ensemble.py: a local
Dask cluster, one member per core, or an existing one with --scheduler;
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

Exit status: 0 done, 1 a run directory or member that cannot be used (then
the reason is printed), 2 wrong command line, 3 some member failed.
"""

import argparse
import csv
import math
import os
import shlex
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boreholesim_ensemble import members as ensemble_members  # noqa: E402
from boreholesim_ensemble import runners  # noqa: E402
from boreholesim_io import initdat, results  # noqa: E402
from boreholesim_io.results import write_dsaa_grid  # noqa: E402
from ensemble import default_workers, find_executable  # noqa: E402

SINGLE_PRECISION_DIGITS = 24 * math.log10(2.0)   # 7.22: digits of a zero spread
PROBABILITY = 0.95
CONFIDENCE = 0.95
MASK_FRACTION = 1e-3
GRID_DIGITS = 5.0   # significant digits of an E11.4 grid value
FIELD_FILE = "fields.nc"
DIGITS_NC = "digits.nc"
DIGITS_CSV = "digits.csv"
BAND_PNG = "temper_band.png"
BAND_CSV = "temper_band.csv"
EXIT_DONE, EXIT_BAD_INPUT, EXIT_USAGE, EXIT_FAILED = 0, 1, 2, 3


class DigitsError(Exception):
    """A run directory or member that cannot be used."""


# ---------------------------------------------------------------------------
# Estimators

def normal_factor(members, probability=PROBABILITY, confidence=CONFIDENCE):
    """sqrt((n-1)/chi2_{alpha/2,n-1}) * z_{(1+p)/2}: the bound on |x - m| in
    standard deviations that holds with probability p at confidence 1 - alpha."""
    from scipy import stats
    alpha = 1.0 - confidence
    return (math.sqrt((members - 1) / stats.chi2.ppf(alpha / 2.0, members - 1))
            * stats.norm.ppf((1.0 + probability) / 2.0))


def bernoulli_probability(members, confidence=CONFIDENCE):
    """The probability, at confidence `confidence`, that a further member
    shares the digits all n members share (every one of n trials a success)."""
    return (1.0 - confidence) ** (1.0 / members)


def _digits(deviation, scale):
    """-log10(deviation / scale), 7.2 for a zero deviation, at least 0; NaN where scale is NaN."""
    with np.errstate(divide="ignore", invalid="ignore"):
        digits = -np.log10(deviation / scale)
    digits = np.where(deviation == 0.0, SINGLE_PRECISION_DIGITS, digits)
    digits = np.clip(digits, 0.0, SINGLE_PRECISION_DIGITS)
    return np.where(np.isnan(scale), np.nan, digits)


def judged_scale(mean, fraction=MASK_FRACTION):
    """|mean|, NaN where it is below `fraction` of its largest value (or everywhere when that is 0)."""
    scale = np.abs(mean)
    largest = np.nanmax(scale) if scale.size else 0.0
    return np.where((scale >= fraction * largest) & (largest > 0.0), scale, np.nan)


def estimate(samples, fraction=MASK_FRACTION):
    """Per point of samples[member, ...]: (normal digits, Bernoulli digits,
    spread s, scale |m|), masked below `fraction` of the largest |m|."""
    samples = np.asarray(samples, dtype=np.float64)
    members = samples.shape[0]
    if members < 2:
        raise ValueError("the estimators need at least two members")
    mean = samples.mean(axis=0)
    spread = samples.std(axis=0, ddof=1)
    scale = judged_scale(mean, fraction)
    normal = _digits(normal_factor(members) * spread, scale)
    bernoulli = _digits(np.abs(samples - mean).max(axis=0), scale)
    return normal, bernoulli, spread, scale


def summary_figures(digits):
    """(median, 5th percentile, minimum, share >= 3 digits) of the judged points; NaNs without any."""
    judged = digits[np.isfinite(digits)]
    if judged.size == 0:
        return (math.nan,) * 4
    return (float(np.median(judged)), float(np.percentile(judged, 5)), float(judged.min()),
            float(np.mean(judged >= 3.0)))


# ---------------------------------------------------------------------------
# Members

def member_arguments(seed):
    return ["--perturb", "%d" % seed, "--fields", FIELD_FILE]


def prepare(out_dir, initdat_bytes, count):
    """The members (Member of the ensemble, seed = index + 1) and those still
    to run. A member is run again from its start unless it is complete with
    its field file: a field file cannot be continued from a checkpoint. A
    member whose directory another run holds is left alone, and not run."""
    members, to_run = [], []
    for index in range(count):
        member = ensemble_members.Member(index, {}, {}, initdat_bytes, member_arguments(index + 1))
        member_dir = os.path.join(out_dir, member.name)
        members.append((member, member_dir))
        if (ensemble_members.member_is_current_and_complete(member_dir, member)
                and os.path.isfile(os.path.join(member_dir, FIELD_FILE))):
            continue
        holder = ensemble_members.lock_holder(member_dir)
        if holder is not None:
            print("%s is locked: %s" % (member.name, ensemble_members.locked_message(holder)))
            continue
        checkpoint = os.path.join(member_dir, ensemble_members.CHECKPOINT_FILE)
        if os.path.isfile(checkpoint):
            os.remove(checkpoint)
        if ensemble_members.prepare_member(member_dir, member):
            to_run.append((member, member_dir))
    return members, to_run


# ---------------------------------------------------------------------------
# Field files and result grids of the members

def load_fields(member_dirs):
    """{field: samples[member, time, z, y, x]} of the judged quantities, the
    times, and the coordinates (x, y, z) of the first member's field file."""
    import netCDF4
    stacks = {"temperature_rise": [], "concentration": [], "pressure_deviation": [], "speed": []}
    times = coordinates = None
    for member_dir in member_dirs:
        path = os.path.join(member_dir, FIELD_FILE)
        with netCDF4.Dataset(path) as data:
            data.set_auto_mask(False)
            variable = data.variables
            temperature = np.asarray(variable["temperature"][:], dtype=np.float64)
            reference = np.asarray(variable["reference_temperature"][:], dtype=np.float64)
            stacks["temperature_rise"].append(temperature - reference[None, :, None, None])
            stacks["concentration"].append(np.asarray(variable["concentration"][:], dtype=np.float64))
            stacks["pressure_deviation"].append(np.asarray(variable["pressure_deviation"][:], dtype=np.float64))
            speed = sum(np.asarray(variable[name][:], dtype=np.float64) ** 2
                        for name in ("velocity_x", "velocity_y", "velocity_z"))
            stacks["speed"].append(np.sqrt(speed))
            member_times = np.asarray(variable["time"][:])
            if times is None:
                times = member_times
                coordinates = tuple(np.asarray(variable[name][:]) for name in ("x", "y", "z"))
                # The maps lie on the waste zone's middle layer, given by its height.
                middle = float(variable["waste_zone_middle_layer"][...])
                zone_reference = float(reference[int(np.argmin(np.abs(coordinates[2] - middle)))])
            elif member_times.shape != times.shape:
                raise DigitsError("%s holds %d output times, the first member %d"
                                  % (path, member_times.size, times.size))
    return {name: np.stack(stack) for name, stack in stacks.items()}, times, coordinates, zone_reference


def grid_names(output_count):
    names = []
    for number in range(1, output_count + 1):
        names += [results.temperature_map_name(number), results.concentration_map_name(number),
                  results.concentration_section_name(number)]
    return names + [results.PRESSURE_GRID_NAME]


def temporary_beside(path):
    """The name a file is written under before it is renamed to `path` when whole."""
    return os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".part")


# ---------------------------------------------------------------------------
# Outputs

def write_digits_nc(path, estimates, times, coordinates, members):
    import xarray as xr
    x, y, z = coordinates
    dims = ("time", "z", "y", "x")
    variables = {}
    for field, (normal, bernoulli, spread, scale) in estimates.items():
        variables[field + "_digits_normal"] = (dims, normal.astype(np.float32), {
            "long_name": "significant digits of the %s, normal estimate (p %.2f, confidence %.2f)"
                         % (field.replace("_", " "), PROBABILITY, CONFIDENCE), "units": "1"})
        variables[field + "_digits_bernoulli"] = (dims, bernoulli.astype(np.float32), {
            "long_name": "significant digits shared by all members (distribution-free)", "units": "1"})
        variables[field + "_spread"] = (dims, spread.astype(np.float32), {
            "long_name": "standard deviation over the members"})
        variables[field + "_scale"] = (dims, scale.astype(np.float32), {
            "long_name": "magnitude judged: |mean over the members|, NaN below 1e-3 of its largest"})
    dataset = xr.Dataset(variables, coords={"time": ("time", times, {"units": "year"}), "z": ("z", z),
                                            "y": ("y", y), "x": ("x", x)})
    dataset.attrs.update({
        "title": "Significant digits of a boreholesim run under random rounding (--perturb)",
        "members": members,
        "probability": PROBABILITY,
        "confidence": CONFIDENCE,
        "bernoulli_probability": bernoulli_probability(members),
        "comment": "Digits stable under rounding are not digits of accuracy: discretisation and the flow "
                   "tolerance are not in them.",
    })
    temporary = temporary_beside(path)
    dataset.to_netcdf(temporary)
    os.replace(temporary, path)


def write_temper_band(out_dir, member_dirs):
    """The members' "temper.dat" series: mean, smallest and largest, digits."""
    series = np.stack([results.read_time_series(os.path.join(d, results.TIME_SERIES_NAME)) for d in member_dirs])
    times = series[0, :, 0]
    temperature = series[:, :, 1]
    normal, bernoulli, spread, _ = estimate(temperature - temperature[:, :1], fraction=0.0)
    mean, low, high = temperature.mean(axis=0), temperature.min(axis=0), temperature.max(axis=0)
    with open(os.path.join(out_dir, BAND_CSV), "w", newline="") as stream:
        writer = csv.writer(stream)
        writer.writerow(["time", "mean", "smallest", "largest", "spread", "digits_normal", "digits_bernoulli"])
        for row in zip(times, mean, low, high, spread, normal, bernoulli):
            writer.writerow(["%.7g" % value for value in row])
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    # The band is far narrower than the series: drawn once on the series and
    # once about the mean, where it can be seen.
    figure, (axes, about_mean) = plt.subplots(2, 1, figsize=(8, 6), sharex=True,
                                              gridspec_kw={"height_ratios": (3, 2)})
    axes.fill_between(times, low, high, color="tab:orange", alpha=0.4, linewidth=0,
                      label="members' band (%d seeds)" % len(member_dirs))
    axes.plot(times, mean, color="tab:red", linewidth=1, label="mean of the members")
    axes.set_ylabel("waste-zone temperature (°C)")
    axes.set_title("temper.dat under random rounding")
    axes.legend(loc="best")
    about_mean.fill_between(times, low - mean, high - mean, color="tab:orange", alpha=0.6, linewidth=0)
    about_mean.axhline(0.0, color="tab:red", linewidth=1)
    about_mean.set_ylabel("members − mean (K)")
    about_mean.set_xlabel("model time (years)")
    figure.tight_layout()
    figure.savefig(os.path.join(out_dir, BAND_PNG), dpi=110)
    plt.close(figure)
    return normal, bernoulli


def analyse(out_dir, member_dirs, output_count):
    """Writes digits.nc, digits.csv, the digits grids and the band; returns the CSV rows."""
    fields, times, coordinates, zone_reference = load_fields(member_dirs)
    estimates = {name: estimate(samples) for name, samples in fields.items()}
    write_digits_nc(os.path.join(out_dir, DIGITS_NC), estimates, times, coordinates, len(member_dirs))

    rows = []

    def add_rows(file_name, time, normal, bernoulli):
        for label, digits in (("normal", normal), ("bernoulli", bernoulli)):
            rows.append([file_name, "%.7g" % time, label] + ["%.3f" % v for v in summary_figures(digits)])

    for name, (normal, bernoulli, _, _) in estimates.items():
        for t, time in enumerate(times):
            add_rows("fields.nc:" + name, time, normal[t], bernoulli[t])
    for name in grid_names(output_count):
        grids = [results.read_dsaa_grid(os.path.join(d, name)) for d in member_dirs]
        samples = np.stack([grid.values for grid in grids])
        if name.startswith("t"):
            samples = samples - zone_reference     # the rise above the undisturbed column
        normal, bernoulli, _, _ = estimate(samples)
        # A grid prints five significant digits: members that print alike
        # share those, and no more can be seen there.
        normal, bernoulli = np.minimum(normal, GRID_DIGITS), np.minimum(bernoulli, GRID_DIGITS)
        write_dsaa_grid(os.path.join(out_dir, name[:-len(".grd")] + " digits.grd"), grids[0], normal)
        number = int(name[1:3]) if name != results.PRESSURE_GRID_NAME else output_count
        add_rows(name, times[number - 1] if number <= len(times) else math.nan, normal, bernoulli)
    normal, bernoulli = write_temper_band(out_dir, member_dirs)
    add_rows(results.TIME_SERIES_NAME + ":rise", times[-1] if len(times) else math.nan, normal[1:], bernoulli[1:])

    temporary = temporary_beside(os.path.join(out_dir, DIGITS_CSV))
    with open(temporary, "w", newline="") as stream:
        writer = csv.writer(stream)
        writer.writerow(["file", "time", "estimator", "median", "p5", "minimum", "share_3_digits"])
        writer.writerows(rows)
    os.replace(temporary, os.path.join(out_dir, DIGITS_CSV))
    return rows


# ---------------------------------------------------------------------------
# Report section (tools/report.py)

def rounded_to_digits(value, spread, digits):
    """`value` with only its meaningful significant digits (at least one), and the members' spread."""
    shown = max(1, int(math.floor(digits))) if math.isfinite(digits) else 1
    return "%.*g (spread of the members %.1g)" % (shown, value, spread)


def report_section(run_dir, out_dir=None):
    """The HTML section of the run report: the peak temperature rounded to
    its meaningful digits, the digits table and the digits maps of the last
    output time; empty when the run has no digits (tools/digits.py not run)."""
    import base64
    import html
    import io
    out_dir = out_dir or os.path.join(run_dir, "digits")
    csv_path = os.path.join(out_dir, DIGITS_CSV)
    if not os.path.isfile(csv_path):
        return ""
    with open(csv_path) as stream:
        rows = list(csv.DictReader(stream))
    with open(os.path.join(out_dir, BAND_CSV)) as stream:
        band = [{key: float(value) for key, value in row.items()} for row in csv.DictReader(stream)]
    parts = ["<h2>Meaningful digits under random rounding</h2>"]
    members = len([name for name in os.listdir(out_dir) if name.startswith("member-")])
    if band:
        peak = max(band, key=lambda row: row["mean"])
        parts.append("<p>Peak temperature at the first well: <b>%s</b> °C (model time %.6g years; normal "
                     "estimate %.1f digits of the rise, %.1f shared by all %d members).</p>"
                     % (rounded_to_digits(peak["mean"], peak["spread"], peak["digits_normal"]
                                          + math.log10(max(abs(peak["mean"]), 1e-30) / max(
                                              abs(peak["mean"] - band[0]["mean"]), 1e-30))),
                        peak["time"], peak["digits_normal"], peak["digits_bernoulli"], members))
    cells = ["<tr><th>File</th><th>Model time (years)</th><th>Estimator</th><th>Median</th><th>5th percentile</th>"
             "<th>Minimum</th><th>Share with ≥ 3 digits</th></tr>"]
    for row in rows:
        cells.append("<tr>" + "".join("<td>%s</td>" % html.escape(row[key]) for key in
                                      ("file", "time", "estimator", "median", "p5", "minimum", "share_3_digits"))
                     + "</tr>")
    parts.append('<div class="scroll"><table>%s</table></div>' % "".join(cells))
    parts.append('<p class="muted">Digits that stay under random rounding of every stored value (%d seeds, '
                 'boreholesim --perturb) are the most a result can have; they say nothing of the error of '
                 'the grid, the time step or the flow tolerance.</p>' % members)
    grids = sorted(name for name in os.listdir(out_dir) if name.endswith(" digits.grd") and name[0] in "tw")
    last_number = max((int(name[1:3]) for name in grids), default=0)
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    for name in grids:
        if int(name[1:3]) != last_number:
            continue
        grid = results.read_dsaa_grid(os.path.join(out_dir, name))
        values = np.where(grid.values > 1e30, np.nan, grid.values)
        figure, axes = plt.subplots(figsize=(6, 5))
        image = axes.pcolormesh(grid.column_coordinates(), grid.row_coordinates(), values, vmin=0.0,
                                vmax=GRID_DIGITS, cmap="viridis", shading="nearest")
        figure.colorbar(image, ax=axes, label="significant digits (normal estimate)")
        axes.set_xlabel("x (m)")
        axes.set_ylabel("y (m)")
        axes.set_title(name)
        axes.set_aspect("equal")
        buffer = io.BytesIO()
        figure.savefig(buffer, format="png", dpi=90)
        plt.close(figure)
        parts.append('<figure><img src="data:image/png;base64,%s" alt="%s"><figcaption>%s</figcaption></figure>'
                     % (base64.b64encode(buffer.getvalue()).decode("ascii"), html.escape(name), html.escape(name)))
    return "".join(parts)


# ---------------------------------------------------------------------------
# Command line

def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="digits.py", description="Significant digits of a run under seeded random rounding.")
    parser.add_argument("run_dir", metavar="RUN_DIR", help="directory holding the run's Initdat")
    parser.add_argument("--members", type=int, default=16, metavar="N",
                        help="perturbed members (default 16; 29 or more for the Bernoulli count at 0.9)")
    parser.add_argument("--out", metavar="DIR", help="directory of the members and outputs (default RUN_DIR/digits)")
    runners.add_runner_arguments(parser)
    args = parser.parse_args(argv)
    if args.scheduler and args.slurm:
        parser.error("--scheduler and --slurm exclude each other")
    if args.members < 2:
        parser.error("--members must be at least 2")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    return args


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    try:
        initdat_path = os.path.join(args.run_dir, "Initdat")
        try:
            with open(initdat_path, "rb") as stream:
                initdat_bytes = stream.read(initdat.MAX_INPUT_SIZE + 1)
        except OSError as problem:
            raise DigitsError("cannot read %s: %s" % (initdat_path, problem.strerror)) from None
        if len(initdat_bytes) > initdat.MAX_INPUT_SIZE:
            raise DigitsError("%s is larger than %d bytes" % (initdat_path, initdat.MAX_INPUT_SIZE))
        try:
            parsed = initdat.parse_initdat(initdat_bytes, initdat_path)
        except initdat.InitdatError as problem:
            raise DigitsError(str(problem)) from None
        out_dir = os.path.abspath(args.out or os.path.join(args.run_dir, "digits"))
        os.makedirs(out_dir, exist_ok=True)
        executable = find_executable(args.executable)
        members, to_run = prepare(out_dir, initdat_bytes, args.members)
        if to_run and not os.access(executable, os.X_OK):
            raise DigitsError("the program %s is missing or not executable" % executable)
        if args.slurm:
            script = runners.write_slurm_script(out_dir, [member for member, _ in members], executable, args.timeout)
            print("%d perturbed members prepared in %s, %d to run" % (len(members), out_dir, len(to_run)))
            print("submit:  sbatch %s" % shlex.quote(script))
            print("then the same command without --slurm makes the estimates")
            return EXIT_DONE
        if to_run:
            workers = min(args.workers or default_workers(), len(to_run))
            where = ("the Dask cluster at %s" % args.scheduler if args.scheduler
                     else "%d worker%s" % (workers, "" if workers == 1 else "s"))
            print("%d perturbed members, %d to run on %s" % (len(members), len(to_run), where))
            progress = runners.Progress(len(members), len(members) - len(to_run))
            runners.run_on_dask(to_run, executable, args.timeout, workers, args.scheduler, progress)
            progress.finish()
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
    except (DigitsError, ensemble_members.EnsembleError, results.ResultFileError, OSError) as problem:
        print("digits.py: %s" % problem, file=sys.stderr)
        return EXIT_BAD_INPUT
    for row in rows:
        if row[2] == "normal" and (row[0].startswith("fields.nc") or row[0].startswith("temper")):
            print("%-34s t=%-8s median %s  p5 %s  min %s  share>=3 %s" % tuple(row[:2] + row[3:]))
    print("digits: %s, %s in %s" % (DIGITS_NC, DIGITS_CSV, out_dir))
    return EXIT_DONE


if __name__ == "__main__":
    sys.exit(main())
