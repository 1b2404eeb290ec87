"""The summary of an ensemble: summary.csv with one row per member (its varied
values, its status and the figures of its run) and summary.png, each figure
against each varied value.

The figures are those of boreholesim_io.figures at the member's last output
time, the same that tools/report.py shows for a run: the report of a member's
directory gives the same numbers.
"""

import csv
import os

from boreholesim_io import InitdatError, figures, files
from boreholesim_io.results import ResultFileError
from boreholesim_io.runs import load_run

from .members import judge_member

SUMMARY_CSV = "summary.csv"
SUMMARY_PNG = "summary.png"

# Summary figures: (column name, axis label).
FIGURES = (
    ("peak_temperature", "peak waste-zone temperature (deg C)"),
    ("peak_temperature_time", "time of the peak (years)"),
    ("max_speed", "largest Darcy speed in the block (m/s)"),
    ("max_section_speed", "largest Darcy speed in the section (m/s)"),
    ("max_concentration", "largest concentration"),
    ("plume_distance", "plume reach from nearest well (m)"),
)


def member_figures(member_dir):
    """The summary figures of a complete member (its last output time), and a
    note naming the file that could not be read (then the figures are None)."""
    row = {name: None for name, _ in FIGURES}
    try:
        run = load_run(member_dir, last_pass_only=True)
    except (OSError, ResultFileError, InitdatError) as problem:
        return row, str(problem)
    peak = figures.peak_temperature(run.time_series)
    if peak is not None:
        row["peak_temperature"], row["peak_temperature_time"], _ = peak
    if run.passes:
        last = figures.pass_figures(run, run.passes[-1])
        row["max_speed"] = last.block_max_speed
        row["max_section_speed"] = last.section_max_speed
        row["max_concentration"] = last.max_concentration
        row["plume_distance"] = last.plume_reach
    return row, ""


def summarise(out_dir, members, columns):
    """Writes summary.csv and summary.png; returns the rows written."""
    rows = []
    for member in members:
        member_dir = os.path.join(out_dir, member.name)
        status, exit_status, message = judge_member(member_dir, member.parsed.output_count)
        figure_values = {name: None for name, _ in FIGURES}
        if status == "complete":
            figure_values, message = member_figures(member_dir)
        row = {"member": member.index, "status": status, "exit_status": exit_status, "message": message}
        row.update({column: member.texts[column] for column in columns})
        row.update(figure_values)
        rows.append(row)
    header = ["member"] + list(columns) + ["status", "exit_status", "message"] + [name for name, _ in FIGURES]
    with files.replacing(os.path.join(out_dir, SUMMARY_CSV), "w", encoding="utf-8", newline="") as stream:
        writer = csv.writer(stream, lineterminator="\n")
        writer.writerow(header)
        for row in rows:
            writer.writerow(["" if row[name] is None else (repr(row[name]) if isinstance(row[name], float)
                                                             else row[name]) for name in header])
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
    with files.replacing(path) as stream:
        figure.savefig(stream, format="png", dpi=100)
    pyplot.close(figure)
