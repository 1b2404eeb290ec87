"""A grid-convergence study of a run: its "Initdat" run at several
refinements R (boreholesim --refine R divides every grid interval into R and
the time step by R, so the grid spacing of member R is proportional to 1/R),
and the grid convergence index (Celik et al. 2008, see grid_convergence) of
every headline figure and of every point of the last output maps, from the
three finest members.

  study_members       the members: member-NNNN holds the run at the NNth
                      smallest refinement, its command line in run.arguments
  headline_figures    the figures of one member's files; the files of a
                      refined run have more layers and profile nodes, so the
                      section's layer spacing is read from its own header
  analyse             gci.csv and the index maps "<map> gci.grd"
  report_section      the HTML section: the table, one picture per figure
                      (value against grid spacing, with its extrapolation),
                      and the index maps

gci.csv holds one row per figure with the columns of GCI_COLUMNS: the values
on the coarse, medium and fine grid, the ratios r21 and r32 of their
spacings, the apparent order, the extrapolated value, the approximate
relative error e_a21 and the index GCI_fine21 (fractions of the fine value),
and how the values converge. Numbers are written to every digit (repr), so
that the order, extrapolation and index follow from the three values by the
formulas; a value that cannot be given is an empty cell.

The index maps hold, per point of the last temperature map ("t NN.grd") and
concentration map ("w NN.grd"), the index in the map's own unit,
1.25 |f1 - f2| / (r21^p - 1) (K, or relative to the source): relative to a
temperature in deg C or to a concentration of nearly zero the index would
say little. Points where no index can be given (divergent, no order) are
blanked.
"""

import csv
import glob
import math
import os

import numpy as np

from boreholesim_ensemble import members as ensemble_members
from boreholesim_io import figures, files, results, runs, vocabulary
from boreholesim_io.initdat import read_initdat

from . import grid_convergence

GCI_CSV = "gci.csv"
GCI_COLUMNS = ("figure", "coarse", "medium", "fine", "r21", "r32", "order", "extrapolated", "relative_error",
               "gci_fine", "convergence")
REFINE_OPTION = vocabulary.option("refine")
STEADY_FLOW = vocabulary.option("flow") + "=steady"
MAP_SUFFIX = " gci.grd"
MAX_CSV_BYTES = 1 << 20
MIN_LEVELS = 3

# The headline figures of a run: (name, meaning, unit). The first six are the
# columns of the ensemble summary.
FIGURES = (
    ("peak_temperature", "peak temperature at the first well", "°C"),
    ("peak_temperature_time", "model time of the peak", "years"),
    ("max_speed", "largest Darcy speed in the block", "m/s"),
    ("max_section_speed", "largest Darcy speed in the section", "m/s"),
    ("max_concentration", "largest concentration, middle layer", "1"),
    ("plume_distance", "plume reach from the nearest well", "m"),
    ("plume_above", "plume reach above the waste zone", "m"),
    ("plume_below", "plume reach below the waste zone", "m"),
    ("peak_temperature_rise", "peak temperature rise above the initial", "K"),
)
FIGURE_UNITS = {name: unit for name, _, unit in FIGURES}
FIGURE_MEANINGS = {name: meaning for name, meaning, _ in FIGURES}
# Every member's figures against its grid spacing, for the pictures (which show all refinements).
LEVELS_CSV = "gci_levels.csv"
LEVELS_COLUMNS = ("refine", "spacing") + tuple(name for name, _, _ in FIGURES)


class GridStudyError(Exception):
    """A study directory, member or file that cannot be used."""


# ---------------------------------------------------------------------------
# Members

# The largest refinement the program's whole-number option takes.
MAX_REFINEMENT = 2 ** 31 - 1


def parse_refine_levels(text):
    """The refinements of "1,2,3": distinct whole numbers >= 1, at least
    three, in increasing order; ValueError saying what is wrong."""
    try:
        levels = [int(word) for word in text.split(",")]
    except ValueError:
        raise ValueError("--refine takes whole numbers separated by commas, e.g. 1,2,3: '%s'" % text) from None
    if min(levels) < 1:
        raise ValueError("--refine: every refinement is at least 1: '%s'" % text)
    if max(levels) > MAX_REFINEMENT:
        raise ValueError("--refine: a refinement above %d divides a grid beyond what the program holds: '%s'"
                         % (MAX_REFINEMENT, text))
    if len(set(levels)) != len(levels):
        raise ValueError("--refine: a refinement appears twice: '%s'" % text)
    if len(levels) < MIN_LEVELS:
        raise ValueError("--refine: the grid convergence index needs at least %d refinements: '%s'"
                         % (MIN_LEVELS, text))
    return sorted(levels)


def member_arguments(refine, flow):
    """The program's options of the member at refinement `refine`; R = 1 is
    the run its "Initdat" describes and is run without --refine."""
    arguments = [REFINE_OPTION, "%d" % refine] if refine != 1 else []
    return arguments + ([STEADY_FLOW] if flow == "steady" else [])


def refine_of(arguments):
    """The refinement of a member's options (1 without --refine)."""
    for index, word in enumerate(arguments):
        if word == REFINE_OPTION and index + 1 < len(arguments):
            return int(arguments[index + 1])
    return 1


def study_members(initdat_bytes, levels, flow):
    """The members (boreholesim_ensemble Member), one per refinement."""
    return [ensemble_members.Member(index, {}, {}, initdat_bytes, member_arguments(refine, flow))
            for index, refine in enumerate(levels)]


def members_to_run(out_dir, members):
    """(members still to run as (member, directory), names of those another
    run holds). A complete member of the same input and options is kept; one
    that holds a checkpoint of them goes on from it."""
    to_run, locked = [], []
    for member in members:
        member_dir = os.path.join(out_dir, member.name)
        if ensemble_members.member_is_current_and_complete(member_dir, member):
            continue
        if ensemble_members.prepare_member(member_dir, member):
            to_run.append((member, member_dir))
        else:
            locked.append(member.name)
    return to_run, locked


def same_initdat(run_dir, member_dir):
    """Whether a member ran the run's own "Initdat", byte for byte."""
    contents = []
    for directory in (run_dir, member_dir):
        try:
            contents.append(results.read_bounded(os.path.join(directory, runs.INITDAT_NAME), 1 << 20))
        except results.ResultFileError:
            return False
    return contents[0] == contents[1]


def member_directories(study_dir):
    """The member directories of a study (member-NNNN), in their order."""
    return sorted(glob.glob(os.path.join(study_dir, "member-[0-9][0-9][0-9][0-9]")))


def read_member_arguments(member_dir):
    """The options a member ran with (run.arguments), [] without the file."""
    path = os.path.join(member_dir, ensemble_members.ARGUMENTS_FILE)
    try:
        return files.read_regular_text(path, 1 << 16).splitlines()
    except FileNotFoundError:
        return []


# ---------------------------------------------------------------------------
# The figures of one run, refined or not

def headline_figures(run_dir, values, fields_path=None):
    """{figure name: value or None} of the last output time of the run in
    run_dir (FIGURES). The block's largest speed comes from the field file
    when one is named, else from the velocity list."""
    output_count = values["output_count"]
    found = {name: None for name, _, _ in FIGURES}
    series = results.read_time_series(os.path.join(run_dir, results.TIME_SERIES_NAME))
    peak = figures.peak_temperature(series)
    if peak is not None:
        found["peak_temperature"], found["peak_temperature_time"], _ = peak
        found["peak_temperature_rise"] = peak[0] - float(series[0, 1])
    if output_count <= 0:
        return found
    spacing_x, spacing_y = figures.axis_spacing(values, "x"), figures.axis_spacing(values, "y")
    xs, ys = figures.output_coordinates(spacing_x), figures.output_coordinates(spacing_y)
    concentration_map = runs.read_output_grid(
        os.path.join(run_dir, results.concentration_map_name(output_count)), spacing_x, spacing_y)
    section = runs.read_output_grid(os.path.join(run_dir, results.concentration_section_name(output_count)),
                                    spacing_x)
    velocities = results.read_velocity_list(os.path.join(run_dir, results.velocity_name(output_count)))
    if fields_path:
        found["max_speed"] = runs.read_block_speeds(fields_path)[output_count - 1]
    else:
        found["max_speed"] = figures.block_max_speed_from_list(velocities)
    found["max_section_speed"] = figures.section_max_speed(velocities)
    found["max_concentration"] = figures.max_concentration(concentration_map)
    found["plume_distance"] = figures.plume_reach(concentration_map, xs, ys, values)
    # The section's rows are the layers, from the bottom (0) to the top of the block.
    layer_spacing = (section.y_range[1] - section.y_range[0]) / max(section.rows - 1, 1)
    found["plume_above"], found["plume_below"] = figures.plume_vertical_reach(section, xs, values, layer_spacing)
    return found


def last_map_names(output_count):
    """The 101 x 101 maps of the last output time, which refined runs write
    at the same points: the temperature and the concentration map."""
    return [results.temperature_map_name(output_count), results.concentration_map_name(output_count)]


def map_gci_name(map_name):
    return map_name[:-len(".grd")] + MAP_SUFFIX


# ---------------------------------------------------------------------------
# The index of the figures and of the maps

def finest_three(levels):
    """(coarse, medium, fine) refinements and the ratios (r21, r32) of their
    spacings h ~ 1/R: r21 = R_fine / R_medium, r32 = R_medium / R_coarse."""
    coarse, medium, fine = levels[-3:]
    return (coarse, medium, fine), (fine / medium, medium / coarse)


def text(value):
    """A number to every digit, "" for None or NaN."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return ""
    return repr(float(value))


def figure_rows(values_by_level, levels):
    """The gci.csv rows (dicts of texts) of every figure from
    {refinement: {figure: value}}."""
    (coarse, medium, fine), (r21, r32) = finest_three(levels)
    rows = []
    for name, _, _ in FIGURES:
        f3, f2, f1 = (values_by_level[level][name] for level in (coarse, medium, fine))
        row = {"figure": name, "coarse": text(f3), "medium": text(f2), "fine": text(f1), "r21": text(r21),
               "r32": text(r32)}
        if None in (f1, f2, f3):
            row.update({"order": "", "extrapolated": "", "relative_error": "", "gci_fine": "",
                        "convergence": "not measured"})
        else:
            result = grid_convergence.celik_gci(f1, f2, f3, r21, r32)
            row.update({"order": text(result.order), "extrapolated": text(result.extrapolated),
                        "relative_error": text(result.relative_error), "gci_fine": text(result.gci_fine),
                        "convergence": result.convergence})
        rows.append(row)
    return rows


def write_csv(path, columns, rows):
    """A CSV file of dict rows, written under a temporary name and renamed when whole."""
    with files.replacing(path, "w", encoding="utf-8", newline="") as stream:
        writer = csv.DictWriter(stream, fieldnames=columns, lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)


def read_csv(path, columns, numeric=()):
    """The rows of a CSV file written by write_csv, checked for its header
    and for a number (or nothing) in every column of `numeric`;
    GridStudyError when it is larger than any study writes or malformed."""
    try:
        content = files.read_regular_text(path, MAX_CSV_BYTES)
    except files.FileTooLargeError:
        raise GridStudyError("%s is larger than %d bytes" % (path, MAX_CSV_BYTES)) from None
    reader = csv.DictReader(content.splitlines())
    if tuple(reader.fieldnames or ()) != tuple(columns):
        raise GridStudyError("%s: the header is not %s" % (path, ",".join(columns)))
    rows = list(reader)
    if any(None in row.values() or None in row for row in rows):
        raise GridStudyError("%s: a line with a number of cells other than the header's" % path)
    for line, row in enumerate(rows, start=2):
        for column in numeric:
            try:
                cell(row, column)
            except ValueError:
                raise GridStudyError("%s, line %d: %s is not a number: '%s'"
                                     % (path, line, column, row[column][:40])) from None
    return rows


def read_gci_csv(path):
    return read_csv(path, GCI_COLUMNS, GCI_COLUMNS[1:-1])


def read_levels_csv(path):
    return read_csv(path, LEVELS_COLUMNS, LEVELS_COLUMNS)


def cell(row, column):
    """A number of a CSV row, NaN for an empty cell."""
    return float(row[column]) if row[column] != "" else math.nan


def map_indices(member_dirs, map_name, r21, r32):
    """(grid of the fine member, absolute index, names) of one map of the
    (coarse, medium, fine) members."""
    grids = [results.read_dsaa_grid(os.path.join(member_dir, map_name)) for member_dir in member_dirs]
    shapes = {grid.values.shape for grid in grids}
    if len(shapes) != 1:
        raise GridStudyError("the members' %s differ in size (%s): not maps of the same points"
                             % (map_name, ", ".join("%d x %d" % shape for shape in sorted(shapes))))
    f3, f2, f1 = (grid.values for grid in grids)
    order, _, _, _, convergence = grid_convergence.celik_gci_arrays(f1, f2, f3, r21, r32)
    flat = np.isin(convergence, (grid_convergence.UNCHANGED, grid_convergence.FINE_EQUALS_MEDIUM))
    with np.errstate(over="ignore", invalid="ignore"):
        index = grid_convergence.SAFETY_FACTOR * np.abs(f1 - f2) / (r21 ** order - 1.0)
    index = np.where(flat, 0.0, index)
    return grids[2], index, convergence


def analyse(out_dir, levels, member_dirs):
    """Writes gci.csv and the index maps of the members (one directory per
    refinement, in the order of `levels`); returns (figure rows, {map name:
    {convergence: point count}})."""
    values = read_initdat(os.path.join(member_dirs[0], runs.INITDAT_NAME))
    values_by_level = {level: headline_figures(member_dir, values) for level, member_dir in zip(levels, member_dirs)}
    rows = figure_rows(values_by_level, levels)
    _, (r21, r32) = finest_three(levels)
    three = member_dirs[-3:]
    behaviour = {}
    maps = []
    if values["output_count"] > 0:
        for map_name in last_map_names(values["output_count"]):
            grid, index, convergence = map_indices(three, map_name, r21, r32)
            maps.append((map_name, grid, index))
            names, counts = np.unique(convergence.astype(str), return_counts=True)
            behaviour[map_name] = dict(zip(names.tolist(), counts.tolist()))
    # Everything is computed before the first file is written.
    write_csv(os.path.join(out_dir, GCI_CSV), GCI_COLUMNS, rows)
    for map_name, grid, index in maps:
        results.write_dsaa_grid(os.path.join(out_dir, map_gci_name(map_name)), grid, index)
    write_csv(os.path.join(out_dir, LEVELS_CSV), LEVELS_COLUMNS,
              [dict({"refine": "%d" % level, "spacing": text(1.0 / level)},
                    **{name: text(values_by_level[level][name]) for name, _, _ in FIGURES}) for level in levels])
    return rows, behaviour



# ---------------------------------------------------------------------------
# Report section

def figure_picture(name, level_rows, gci_row):
    """A PNG (bytes) of one figure against the grid spacing h = 1/R, with the
    extrapolation f_ext + (f1 - f_ext) (h / h1)^p through the finest member."""
    import io
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    points = [(cell(row, "spacing"), cell(row, name)) for row in level_rows]
    points = [(h, f) for h, f in points if math.isfinite(f)]
    figure, axes = plt.subplots(figsize=(5.5, 3.8), dpi=90)
    if points:
        axes.plot(*zip(*points), "o", color="tab:blue", label="members (h = 1/R)")
    extrapolated, order = cell(gci_row, "extrapolated"), cell(gci_row, "order")
    if points and math.isfinite(extrapolated) and math.isfinite(order):
        finest_h, finest_f = min(points)
        h = np.linspace(0.0, max(p[0] for p in points), 100)
        axes.plot(h, extrapolated + (finest_f - extrapolated) * (h / finest_h) ** order, "-", color="tab:orange",
                  label="order %.3g" % order)
        axes.plot([0.0], [extrapolated], "s", color="tab:red", label="extrapolated")
    axes.set_xlim(left=0.0)
    axes.set_xlabel("grid spacing h (base grid = 1)")
    axes.set_ylabel("%s (%s)" % (FIGURE_MEANINGS[name], FIGURE_UNITS[name]))
    axes.set_title("%s: %s" % (name, gci_row["convergence"]), fontsize=10)
    axes.grid(True, alpha=0.3)
    axes.legend(fontsize=8, loc="best")
    buffer = io.BytesIO()
    figure.tight_layout()
    figure.savefig(buffer, format="png")
    plt.close(figure)
    return buffer.getvalue()


def map_picture(path):
    """A PNG (bytes) of an index map."""
    import io
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    grid = results.read_dsaa_grid(path)
    values = np.where(grid.values > 1e30, np.nan, grid.values)
    figure, axes = plt.subplots(figsize=(5.5, 4.6), dpi=90)
    image = axes.pcolormesh(grid.column_coordinates(), grid.row_coordinates(), values, cmap="magma_r",
                            shading="nearest")
    figure.colorbar(image, ax=axes, label="grid convergence index (unit of the map)")
    axes.set_xlabel("x (m)")
    axes.set_ylabel("y (m)")
    axes.set_title(os.path.basename(path))
    axes.set_aspect("equal")
    buffer = io.BytesIO()
    figure.tight_layout()
    figure.savefig(buffer, format="png")
    plt.close(figure)
    return buffer.getvalue()


def embedded(png, caption):
    import base64
    import html
    return ('<figure><img src="data:image/png;base64,%s" alt="%s"><figcaption>%s</figcaption></figure>'
            % (base64.b64encode(png).decode("ascii"), html.escape(caption), html.escape(caption)))


def shown(value, digits=5):
    return "%.*g" % (digits, value) if math.isfinite(value) else "–"


def report_section(out_dir, run_dir=None):
    """The HTML section of a grid study in out_dir; "" where it has no
    gci.csv. With run_dir, a study whose members ran another "Initdat" than
    the run's is said to be one."""
    import html
    gci_path = os.path.join(out_dir, GCI_CSV)
    if not os.path.isfile(gci_path):
        return ""
    rows = read_gci_csv(gci_path)
    level_rows = read_levels_csv(os.path.join(out_dir, LEVELS_CSV))
    refinements = ", ".join(row["refine"] for row in level_rows)
    parts = ["<h2>Grid convergence</h2>",
             "<p>The run's Initdat at the refinements R = %s (boreholesim --refine R: every grid interval and "
             "the time step divided by R; grid spacing h = 1/R of the base grid's). The grid convergence index "
             "of Celik et al. (2008) from the three finest: apparent order, extrapolated value, approximate "
             "relative error e<sub>a</sub><sup>21</sup> and index GCI<sub>fine</sub><sup>21</sup> (fractions of "
             "the finest value), and how the values converge.</p>" % html.escape(refinements)]
    members = member_directories(out_dir)
    if run_dir and not (members and same_initdat(run_dir, members[0])):
        parts.append("<p><strong>This grid study ran another Initdat than the run's</strong> (%s): its figures "
                     "are not the run's, and the budget does not use them.</p>" % html.escape(out_dir))
    head = ("Figure", "Coarse", "Medium", "Fine", "Order", "Extrapolated", "e<sub>a</sub>", "GCI<sub>fine</sub>",
            "Convergence")
    cells = ["<tr>%s</tr>" % "".join("<th>%s</th>" % h for h in head)]
    for row in rows:
        numbers = [shown(cell(row, column)) for column in ("coarse", "medium", "fine", "order", "extrapolated")]
        fractions = ["%.3g %%" % (100.0 * cell(row, column)) if row[column] else "–"
                     for column in ("relative_error", "gci_fine")]
        cells.append("<tr><td>%s (%s)</td>%s<td>%s</td></tr>" % (
            html.escape(row["figure"]), html.escape(FIGURE_UNITS.get(row["figure"], "")),
            "".join('<td class="number">%s</td>' % value for value in numbers + fractions),
            html.escape(row["convergence"])))
    parts.append('<div class="scroll"><table>%s</table></div>' % "".join(cells))
    parts.append('<p class="muted">Oscillatory: the changes alternate in sign (order and index less reliable); '
                 'divergent: the changes do not shrink with refinement, so no order, extrapolation or index is '
                 'given; unchanged: the value is the same on all three grids to the digits the files hold.</p>')
    pictures = [embedded(figure_picture(row["figure"], level_rows, row), "%s against the grid spacing"
                         % FIGURE_MEANINGS.get(row["figure"], row["figure"])) for row in rows]
    for name in sorted(os.listdir(out_dir)):
        if name.endswith(MAP_SUFFIX):
            pictures.append(embedded(map_picture(os.path.join(out_dir, name)), "%s: grid convergence index of "
                                     "every point of the map, in its unit" % name))
    parts.append('<div class="gallery">%s</div>' % "".join(pictures))
    return "".join(parts)
