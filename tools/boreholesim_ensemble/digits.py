"""The digits of a run's results that rounding leaves meaningful: the
perturbed members of a run (boreholesim --perturb SEED --fields), the
estimators of significant digits over them, the files that hold the
estimates, and the section of the run report that shows them. The command is
tools/digits.py, whose header describes the estimators and the outputs; the
run report (tools/report.py) calls report_section.

  estimate(samples)            per point: normal digits, Bernoulli digits, spread, scale
  normal_factor, bernoulli_probability, summary_figures
  member_arguments(seed), prepare(out_dir, initdat_bytes, count)
                               the members and those still to run
  check_members_fit(parsed, count, out_dir)
                               refuses, before anything is made, a member count
                               whose estimates the machine cannot hold
  analyse(out_dir, member_dirs, output_count)
                               digits.nc, digits.csv, the digits grids, the band
  report_section(run_dir)      the report's HTML section ("" without digits)
"""

import csv
import math
import os
import shutil

import numpy as np

from boreholesim_io import field_file, figures, files, results, vocabulary

from . import members as ensemble_members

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
# Largest digits.csv or temper_band.csv read back for the report (bytes).
MAX_TABLE_BYTES = 64 << 20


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
    return [vocabulary.option("perturb"), "%d" % seed, vocabulary.option("fields"), FIELD_FILE]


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
# What a count of members costs

# Bytes the estimates hold per node, output time and member: four judged
# fields in double precision, stacked, with the temporaries of the estimators.
ESTIMATE_BYTES_PER_VALUE = 3 * 4 * 8
# Bytes a member writes per node and output time in its field file: eight
# single-precision fields (temperature, concentration, pressure deviation,
# three velocity components, density, viscosity).
FIELD_FILE_BYTES_PER_VALUE = 8 * 4
# Bytes of a pass's result files beyond the field file (three 101 x 101 DSAA
# grids of E11.4 numbers, the profile, the velocity list and the pressure).
PASS_FILE_BYTES = 4 * 101 * 101 * 12


def members_cost(parsed, count):
    """(bytes of memory the estimates of `count` members need, bytes of disk
    their directories need) for the run of the Initdat `parsed`."""
    nodes = parsed["nx"] * parsed["ny"] * parsed["nz"]
    times = max(parsed.output_count, 1)
    memory = ESTIMATE_BYTES_PER_VALUE * nodes * times * count
    disk = (FIELD_FILE_BYTES_PER_VALUE * nodes * times + PASS_FILE_BYTES * times) * count
    return memory, disk


def physical_memory():
    """Bytes of memory of the machine (None where the system does not say)."""
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return None


def free_disk(path):
    """Bytes free for this user on the file system that holds `path` or, while
    it does not exist, its nearest existing parent."""
    path = os.path.abspath(path)
    while not os.path.exists(path) and os.path.dirname(path) != path:
        path = os.path.dirname(path)
    try:
        return shutil.disk_usage(path).free
    except OSError:
        return None


def byte_text(count):
    """A byte count in the unit that suits it ("1.3 GB")."""
    for unit, size in (("TB", 1e12), ("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if count >= size:
            return "%.3g %s" % (count / size, unit)
    return "%d bytes" % count


def check_members_fit(parsed, count, out_dir):
    """Raises DigitsError, before anything is made, when the estimates of
    `count` members of the run would not fit in the machine's memory or their
    directories in the free space of out_dir's file system; the message says
    the cost and what the machine has."""
    memory, disk = members_cost(parsed, count)
    available_memory, available_disk = physical_memory(), free_disk(out_dir)
    shortages = []
    if available_memory is not None and memory > available_memory:
        shortages.append("about %s of memory for the estimates (the machine has %s)"
                         % (byte_text(memory), byte_text(available_memory)))
    if available_disk is not None and disk > available_disk:
        shortages.append("about %s of disk for their directories (%s free there)"
                         % (byte_text(disk), byte_text(available_disk)))
    if shortages:
        raise DigitsError("%d members of this run (%d x %d x %d nodes, %d output time%s) need %s; nothing was "
                          "made: ask for fewer members" % (count, parsed["nx"], parsed["ny"], parsed["nz"],
                                                           parsed.output_count,
                                                           "" if parsed.output_count == 1 else "s",
                                                           " and ".join(shortages)))


# ---------------------------------------------------------------------------
# Field files and result grids of the members

def load_fields(member_dirs):
    """{field: samples[member, time, z, y, x]} of the judged quantities, the
    times, and the coordinates (x, y, z) of the first member's field file."""
    stacks = {"temperature_rise": [], "concentration": [], "pressure_deviation": [], "speed": []}
    times = coordinates = None
    for member_dir in member_dirs:
        path = os.path.join(member_dir, FIELD_FILE)
        results.require_regular_file(path)
        with field_file.open_field_file(path) as data:
            data.set_auto_mask(False)
            temperature = field_file.node_values(data, field_file.TEMPERATURE)
            reference = field_file.node_values(data, field_file.REFERENCE_TEMPERATURE)
            stacks["temperature_rise"].append(temperature - reference[None, :, None, None])
            stacks["concentration"].append(field_file.node_values(data, field_file.CONCENTRATION))
            stacks["pressure_deviation"].append(field_file.node_values(data, field_file.PRESSURE_DEVIATION))
            stacks["speed"].append(field_file.darcy_speed(data))
            member_times = np.asarray(data[field_file.TIME][:])
            if times is None:
                times = member_times
                coordinates = tuple(np.asarray(data[name][:]) for name in (field_file.X, field_file.Y, field_file.Z))
                # The maps lie on the waste zone's middle layer, given by its height.
                middle = float(data[field_file.WASTE_ZONE_MIDDLE_LAYER][...])
                zone_reference = float(reference[int(np.argmin(np.abs(coordinates[2] - middle)))])
            elif member_times.shape != times.shape:
                raise DigitsError("%s holds %d output times, the first member %d"
                                  % (path, member_times.size, times.size))
    return {name: np.stack(stack) for name, stack in stacks.items()}, times, coordinates, zone_reference


# The suffix of the digits grid of a result grid: "t 2.grd" -> "t 2 digits.grd".
DIGITS_GRID_SUFFIX = " digits"


def digits_grid_name(name):
    """The name of the digits grid of result grid `name`."""
    stem, extension = os.path.splitext(name)
    return stem + DIGITS_GRID_SUFFIX + extension


def result_grid_of(name):
    """(declared result file, output pass) of the result grid whose digits
    grid is `name`; None for any other name."""
    stem, extension = os.path.splitext(name)
    if not stem.endswith(DIGITS_GRID_SUFFIX):
        return None
    return vocabulary.numbered_file_of(stem[:-len(DIGITS_GRID_SUFFIX)] + extension)


def grid_names(output_count):
    names = []
    for number in range(1, output_count + 1):
        names += [results.temperature_map_name(number), results.concentration_map_name(number),
                  results.concentration_section_name(number)]
    return names + [results.PRESSURE_GRID_NAME]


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
    with files.replacing_by_name(path) as temporary:
        dataset.to_netcdf(temporary)


def write_temper_band(out_dir, member_dirs):
    """The members' "temper.dat" series: mean, smallest and largest, digits."""
    series = np.stack([results.read_time_series(os.path.join(d, results.TIME_SERIES_NAME)) for d in member_dirs])
    times = series[0, :, 0]
    temperature = series[:, :, 1]
    normal, bernoulli, spread, _ = estimate(temperature - temperature[:, :1], fraction=0.0)
    mean, low, high = temperature.mean(axis=0), temperature.min(axis=0), temperature.max(axis=0)
    with files.replacing(os.path.join(out_dir, BAND_CSV), "w", newline="") as stream:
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
    with files.replacing(os.path.join(out_dir, BAND_PNG)) as stream:
        figure.savefig(stream, format="png", dpi=110)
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
        numbered = vocabulary.numbered_file_of(name)
        if numbered is not None and numbered[0].name == "temperature_map_file":
            samples = samples - zone_reference     # the rise above the undisturbed column
        normal, bernoulli, _, _ = estimate(samples)
        # A grid prints five significant digits: members that print alike
        # share those, and no more can be seen there.
        normal, bernoulli = np.minimum(normal, GRID_DIGITS), np.minimum(bernoulli, GRID_DIGITS)
        results.write_dsaa_grid(os.path.join(out_dir, digits_grid_name(name)), grids[0], normal)
        number = numbered[1] if numbered is not None else output_count   # "press.grd": the last pass
        add_rows(name, times[number - 1] if number <= len(times) else math.nan, normal, bernoulli)
    normal, bernoulli = write_temper_band(out_dir, member_dirs)
    add_rows(results.TIME_SERIES_NAME + ":rise", times[-1] if len(times) else math.nan, normal[1:], bernoulli[1:])

    with files.replacing(os.path.join(out_dir, DIGITS_CSV), "w", newline="") as stream:
        writer = csv.writer(stream)
        writer.writerow(["file", "time", "estimator", "median", "p5", "minimum", "share_3_digits"])
        writer.writerows(rows)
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
    rows = list(csv.DictReader(io.StringIO(files.read_regular_text(csv_path, MAX_TABLE_BYTES), newline="")))
    band_text = files.read_regular_text(os.path.join(out_dir, BAND_CSV), MAX_TABLE_BYTES)
    band = [{key: float(value) for key, value in row.items()}
            for row in csv.DictReader(io.StringIO(band_text, newline=""))]
    parts = ["<h2>Meaningful digits under random rounding</h2>"]
    members = len(ensemble_members.member_directories(out_dir))
    # The peak of the members' mean series, as the run's peak temperature is found.
    mean_series = np.array([[row["time"], row["mean"]] for row in band]).reshape(-1, 2)
    found = figures.peak_temperature(mean_series)
    if found is not None:
        peak = band[found[2]]
        parts.append("<p>Peak temperature at the first well: <b>%s</b> °C (model time %.6g years; normal "
                     "estimate %.1f digits of the rise, %.1f shared by all %d members).</p>"
                     % (rounded_to_digits(peak["mean"], peak["spread"],
                                          figures.digits_of_value(peak["digits_normal"], peak["mean"],
                                                                  band[0]["mean"])),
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
    # The digits maps of the temperature and concentration maps of the last output time.
    maps = {name: result_grid_of(name) for name in os.listdir(out_dir)}
    maps = {name: number for name, (declared, number) in
            ((name, found) for name, found in maps.items() if found is not None)
            if declared.name in ("temperature_map_file", "concentration_map_file")}
    last_number = max(maps.values(), default=0)
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    for name in sorted(maps):
        if maps[name] != last_number:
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
