"""The summary of an ensemble: summary.csv with one row per member (its varied
values, its status and the figures of its run) and summary.png, each figure
against each varied value.
"""

import csv
import math
import os

from boreholesim_io import derived, results

from .members import judge_member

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
