"""A convergence study of a run: its "Initdat" refined in each direction
apart (Direction: a name, and levels each with its spacing h relative to the
base and the program's options that make it), every headline figure's
uncertainty at every level, and the grid convergence index of every point
of the last output maps.

  grid_direction      --refine R: every grid interval and the time step by R, h = 1/R
  time_direction      --refine-time K: the time step alone by K, h = 1/K
                      (another scheme's time tolerance is one more Direction
                      whose levels carry its options)
  study_members       the members: one per distinct set of options (the base
                      level of every direction is the plain run), and the
                      perturbed twins of every level that measure its rounding
  headline_figures    the figures of one member's files; the files of a
                      refined run have more layers and profile nodes, so the
                      section's layer spacing is read from its own header
  analyse             gci.csv, uncertainty.csv, gci_levels.csv and the index
                      maps "<map> gci.grd"
  report_section      the HTML section: the tables, one picture per figure and
                      direction (value +- U against the spacing), the index maps

Each figure with a formal order (FORMAL_ORDERS) gets the uncertainty of
grid_convergence.level_uncertainties: least squares (Eca and Hoekstra 2014)
from four levels on, Celik et al. (2008) with Roache's rule for three; an
extrapolation below the figure's physical minimum is flagged and gives none.
Figures that move in whole steps, layers or output points (QUANTA) get a
resolution of half of that quantum at each level instead. The standard
uncertainty is U / 1.15 (V&V 20's coverage factor of a 95 % band), and
q / (2 sqrt 3) for a resolution of +-q/2.

The index maps hold, per point of the last temperature map ("t NN.grd") and
concentration map ("w NN.grd"), the index in the map's own unit from the
three finest grid levels, 1.25 |f1 - f2| / (r21^p - 1) (K, or relative to the
source), Roache's 3 |f1 - f2| / (r21^p_formal - 1) where the point's order is
far from the formal one; points where no index can be given are blanked.
"""

import csv
import glob
import math
import os

import numpy as np

from boreholesim_ensemble import members as ensemble_members
from boreholesim_io import derived, figures, files, results, runs, vocabulary
from boreholesim_io.initdat import read_initdat

from . import grid_convergence

GCI_CSV = "gci.csv"
GCI_COLUMNS = ("direction", "figure", "formal_order", "method", "convergence", "observed_order", "order",
               "safety_factor", "extrapolated", "fit_deviation", "note")
UNCERTAINTY_CSV = "uncertainty.csv"
UNCERTAINTY_COLUMNS = ("direction", "figure", "level", "spacing", "value", "uncertainty", "standard_uncertainty",
                       "rounding", "basis")
REFINE_OPTION = vocabulary.option("refine")
REFINE_TIME_OPTION = vocabulary.option("refine_time")
STEADY_FLOW = vocabulary.option("flow") + "=steady"
PERTURB_OPTION = vocabulary.option("perturb")
MAP_SUFFIX = " gci.grd"
MAX_CSV_BYTES = 1 << 20
MIN_LEVELS = 3
# V&V 20's coverage factor of an index or least-squares uncertainty read as a
# 95 % band: the standard uncertainty is U / 1.15 (used for the factor of
# safety 3 as well, which keeps it conservative); a resolution of +-q/2 is a
# uniform distribution, of standard uncertainty q / (2 sqrt 3).
COVERAGE_FACTOR = 1.15
UNIFORM_FACTOR = math.sqrt(3.0)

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
# The formal order of each figure that varies smoothly with the spacing: 2
# for what conduction and the pressure equation decide (central differences,
# the heat sweeps' half-weighted steps), 1 for what the upwinded advection of
# the solute decides.
FORMAL_ORDERS = {"peak_temperature": 2, "peak_temperature_rise": 2, "max_speed": 2, "max_section_speed": 2,
                 "max_concentration": 1}
FORMAL_ORDER_REASONS = {2: "diffusion-dominated (central differences)", 1: "upwinded advection"}
# Figures that move in whole steps, layers or output points: no order, a
# resolution of half of that quantum instead.
QUANTA = {"peak_temperature_time": "step", "plume_distance": "output point", "plume_above": "layer",
          "plume_below": "layer"}
# The smallest value of each figure that is physical (the extrapolation of a
# study below it is flagged and gives no uncertainty).
PHYSICAL_MINIMA = {"peak_temperature": -273.15, "max_speed": 0.0, "max_section_speed": 0.0,
                   "max_concentration": 0.0}
RESOLUTION = "resolution"
OUTSIDE_PHYSICAL_RANGE = "extrapolation outside the physical range"
NOT_MEASURED = "not measured"
# Every member's figures against its spacing, for the pictures (which show all levels).
LEVELS_CSV = "gci_levels.csv"
LEVELS_COLUMNS = ("direction", "level", "refine", "refine_time", "spacing") + tuple(name for name, _, _ in FIGURES)


class GridStudyError(Exception):
    """A study directory, member or file that cannot be used."""


# ---------------------------------------------------------------------------
# Directions and members

# The largest refinement the program's whole-number option takes.
MAX_REFINEMENT = 2 ** 31 - 1


class Level:
    """One level of a refinement direction: its value (R, K, ...), its
    spacing h relative to the base (1 at the base level), the program's
    options that make it, and the grid refinement R and time refinement K
    of the run (which decide the layer and step of its quantized figures)."""

    def __init__(self, value, spacing, arguments, refine=1, refine_time=1):
        self.value = value
        self.spacing = spacing
        self.arguments = list(arguments)
        self.refine = refine
        self.refine_time = refine_time


class Direction:
    """A direction of refinement: a name, the symbol of its level values and
    its levels, from the base (spacing 1) to the finest. A study refines each
    direction apart; the base level of every direction is the plain run."""

    def __init__(self, name, symbol, levels):
        self.name = name
        self.symbol = symbol
        self.levels = levels


def parse_levels(text, option=REFINE_OPTION, minimum=MIN_LEVELS):
    """The levels of "1,2,3": distinct whole numbers >= 1, at least
    `minimum`, in increasing order; ValueError saying what is wrong."""
    try:
        levels = [int(word) for word in text.split(",")]
    except ValueError:
        raise ValueError("%s takes whole numbers separated by commas, e.g. 1,2,3: '%s'" % (option, text)) from None
    if min(levels) < 1:
        raise ValueError("%s: every refinement is at least 1: '%s'" % (option, text))
    if max(levels) > MAX_REFINEMENT:
        raise ValueError("%s: a refinement above %d divides a grid beyond what the program holds: '%s'"
                         % (option, MAX_REFINEMENT, text))
    if len(set(levels)) != len(levels):
        raise ValueError("%s: a refinement appears twice: '%s'" % (option, text))
    if len(levels) < minimum:
        raise ValueError("%s: an uncertainty needs at least %d refinements: '%s'" % (option, minimum, text))
    return sorted(levels)


def parse_refine_levels(text):
    """The grid refinements of "1,2,3" (see parse_levels)."""
    return parse_levels(text, REFINE_OPTION)


def grid_direction(levels):
    """The grid direction: --refine R divides every interval and the time step by R, h = 1/R."""
    return Direction("grid", "R", [Level(R, 1.0 / R, [REFINE_OPTION, "%d" % R] if R != 1 else [], refine=R)
                                   for R in levels])


def time_direction(levels):
    """The time direction of the faithful scheme: --refine-time K divides the
    time step alone by K on the grid of Initdat, h = 1/K."""
    return Direction("time", "K", [Level(K, 1.0 / K, [REFINE_TIME_OPTION, "%d" % K] if K != 1 else [],
                                         refine_time=K) for K in levels])


def member_arguments(refine, flow):
    """The program's options of the member at grid refinement `refine`; R = 1
    is the run its "Initdat" describes and is run without --refine."""
    return grid_direction([refine]).levels[0].arguments + ([STEADY_FLOW] if flow == "steady" else [])


def level_arguments(level, flow):
    """The program's options of the member of a level."""
    return level.arguments + ([STEADY_FLOW] if flow == "steady" else [])


def option_value(arguments, option):
    """The whole number after `option` in a member's options, 1 without it."""
    for index, word in enumerate(arguments):
        if word == option and index + 1 < len(arguments):
            return int(arguments[index + 1])
    return 1


def refine_of(arguments):
    """The grid refinement of a member's options (1 without --refine)."""
    return option_value(arguments, REFINE_OPTION)


def study_members(initdat_bytes, directions, flow, rounding_seeds=0):
    """(members, {(direction name, level value): member index}, {member index:
    [indices of its perturbed twins]}): one member per distinct set of
    options (the base level of every direction is one member), and
    `rounding_seeds` members under --perturb at every level, whose spread is
    the rounding of that level."""
    arguments, place = [], {}
    for direction in directions:
        for level in direction.levels:
            words = level_arguments(level, flow)
            if words not in arguments:
                arguments.append(words)
            place[(direction.name, level.value)] = arguments.index(words)
    twins = {}
    for index in range(len(arguments)):
        twins[index] = []
        for seed in range(1, rounding_seeds + 1):
            twins[index].append(len(arguments))
            arguments.append(arguments[index] + [PERTURB_OPTION, "%d" % seed])
    members = [ensemble_members.Member(index, {}, {}, initdat_bytes, words) for index, words in enumerate(arguments)]
    return members, place, twins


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
# The uncertainty of the figures and the index of the maps

def text(value):
    """A number to every digit, "" for None or NaN."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return ""
    return repr(float(value))


def figure_quantum(name, values, level):
    """The step in which a quantized figure moves at a level: the time step
    1/(R K) years, the section's layer dz/R, or the output map's point spacing."""
    kind = QUANTA[name]
    if kind == "step":
        return 1.0 / (level.refine * level.refine_time)
    if kind == "layer":
        return float(derived.layer_spacing(values)) / level.refine
    return max(figures.axis_spacing(values, "x"), figures.axis_spacing(values, "y"))


def outside_physical_range(name, extrapolated):
    minimum = PHYSICAL_MINIMA.get(name)
    return minimum is not None and math.isfinite(extrapolated) and extrapolated < minimum


def direction_rows(direction, figures_by_value, values, rounding_by_value):
    """(gci rows, uncertainty rows) of one direction: per figure its method,
    orders, factor of safety and extrapolation, and per level its value,
    uncertainty U (a 95 % band, or the resolution of a quantized figure) and
    standard uncertainty, all as texts."""
    gci_rows, level_rows = [], []
    for name, _, _ in FIGURES:
        found = [(level, figures_by_value[level.value][name]) for level in direction.levels]
        row = dict.fromkeys(GCI_COLUMNS, "")
        row.update({"direction": direction.name, "figure": name})
        uncertainties, standard, basis = [None] * len(found), [None] * len(found), [""] * len(found)
        if name in QUANTA:
            row.update({"method": RESOLUTION, "convergence": RESOLUTION,
                        "note": "moves in whole %ss: +-1/2 %s instead of an order" % (QUANTA[name], QUANTA[name])})
            for index, (level, value) in enumerate(found):
                if value is None:
                    continue
                half = 0.5 * figure_quantum(name, values, level)
                uncertainties[index], standard[index] = half, half / UNIFORM_FACTOR
                basis[index] = "resolution +-1/2 %s" % QUANTA[name]
        elif any(value is None for _, value in found):
            row.update({"method": NOT_MEASURED, "convergence": NOT_MEASURED,
                        "note": "the figure is missing at a level"})
        else:
            formal = FORMAL_ORDERS[name]
            result = grid_convergence.level_uncertainties([level.spacing for level, _ in found],
                                                          [value for _, value in found], formal)
            row.update({"formal_order": "%d" % formal, "method": result.method,
                        "convergence": result.convergence, "observed_order": text(result.observed_order),
                        "order": text(result.order), "safety_factor": text(result.safety_factor),
                        "extrapolated": text(result.extrapolated), "fit_deviation": text(result.fit_deviation),
                        "note": "%s; %s" % (FORMAL_ORDER_REASONS[formal], result.note)})
            if outside_physical_range(name, result.extrapolated):
                row.update({"convergence": OUTSIDE_PHYSICAL_RANGE,
                            "note": "extrapolated %.4g, below the physical %g: no uncertainty"
                                    % (result.extrapolated, PHYSICAL_MINIMA[name])})
                basis = [OUTSIDE_PHYSICAL_RANGE] * len(found)
            else:
                for index, u in enumerate(result.uncertainties):
                    if math.isfinite(u):
                        uncertainties[index], standard[index] = u, u / COVERAGE_FACTOR
                        basis[index] = "%s, factor of safety %g, U / %g" % (result.method, result.safety_factor,
                                                                            COVERAGE_FACTOR)
                    else:
                        basis[index] = result.convergence
        gci_rows.append(row)
        for index, (level, value) in enumerate(found):
            rounding = rounding_by_value.get(level.value, {}).get(name)
            level_rows.append({"direction": direction.name, "figure": name, "level": "%s=%d" % (
                direction.symbol, level.value), "spacing": text(level.spacing), "value": text(value),
                "uncertainty": text(uncertainties[index]), "standard_uncertainty": text(standard[index]),
                "rounding": text(rounding), "basis": basis[index] or NOT_MEASURED})
    return gci_rows, level_rows


# The formal order of the temperature and the concentration map.
MAP_FORMAL_ORDERS = (2, 1)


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
    return read_csv(path, GCI_COLUMNS, ("formal_order", "observed_order", "order", "safety_factor", "extrapolated",
                                        "fit_deviation"))


def read_uncertainty_csv(path):
    return read_csv(path, UNCERTAINTY_COLUMNS, ("spacing", "value", "uncertainty", "standard_uncertainty",
                                                "rounding"))


def read_levels_csv(path):
    return read_csv(path, LEVELS_COLUMNS, LEVELS_COLUMNS[2:])


def cell(row, column):
    """A number of a CSV row, NaN for an empty cell."""
    return float(row[column]) if row[column] != "" else math.nan


def map_indices(member_dirs, map_name, r21, r32, formal_order):
    """(grid of the fine member, absolute index, names) of one map of the
    (coarse, medium, fine) members: Celik's index, and at points whose order
    lies outside the band about the formal order Roache's fall-back
    3 |f1 - f2| / (r21^p_formal - 1)."""
    grids = [results.read_dsaa_grid(os.path.join(member_dir, map_name)) for member_dir in member_dirs]
    shapes = {grid.values.shape for grid in grids}
    if len(shapes) != 1:
        raise GridStudyError("the members' %s differ in size (%s): not maps of the same points"
                             % (map_name, ", ".join("%d x %d" % shape for shape in sorted(shapes))))
    f3, f2, f1 = (grid.values for grid in grids)
    order, _, _, _, convergence = grid_convergence.celik_gci_arrays(f1, f2, f3, r21, r32)
    flat = np.isin(convergence, (grid_convergence.UNCHANGED, grid_convergence.FINE_EQUALS_MEDIUM))
    with np.errstate(invalid="ignore"):
        in_band = ((order >= grid_convergence.LOW_ORDER_FACTOR * formal_order)
                   & (order <= grid_convergence.HIGH_ORDER_FACTOR * formal_order))
    used = np.where(in_band, order, float(formal_order))
    factor = np.where(in_band, 1.25, grid_convergence.ROACHE_FACTOR)
    with np.errstate(over="ignore", invalid="ignore"):
        index = factor * np.abs(f1 - f2) / (r21 ** used - 1.0)
    index = np.where(flat, 0.0, index)
    return grids[2], index, convergence


def level_figures(member_dirs, values):
    """{member index: figures} of the members."""
    return {index: headline_figures(member_dir, values) for index, member_dir in enumerate(member_dirs)}


def rounding_spreads(figures_of, members):
    """{figure: standard deviation} over a member and its perturbed twins (two at least)."""
    spreads = {}
    for name, _, _ in FIGURES:
        samples = [figures_of[index][name] for index in members if figures_of[index][name] is not None]
        if len(samples) >= 2:
            spreads[name] = float(np.std(samples, ddof=1))
    return spreads


def analyse(out_dir, directions, member_dirs, place, twins):
    """Writes gci.csv, uncertainty.csv, gci_levels.csv and the index maps of
    the grid direction's three finest members; returns (gci rows, {map name:
    {convergence: point count}})."""
    values = read_initdat(os.path.join(member_dirs[0], runs.INITDAT_NAME))
    figures_of = level_figures(member_dirs, values)
    gci_rows, uncertainty_rows, level_rows = [], [], []
    for direction in directions:
        by_value = {level.value: figures_of[place[(direction.name, level.value)]] for level in direction.levels}
        rounding = {}
        for level in direction.levels:
            member = place[(direction.name, level.value)]
            rounding[level.value] = rounding_spreads(figures_of, [member] + twins.get(member, []))
        rows, per_level = direction_rows(direction, by_value, values, rounding)
        gci_rows += rows
        uncertainty_rows += per_level
        for level in direction.levels:
            level_rows.append(dict({"direction": direction.name, "level": "%d" % level.value,
                                    "refine": "%d" % level.refine, "refine_time": "%d" % level.refine_time,
                                    "spacing": text(level.spacing)},
                                   **{name: text(by_value[level.value][name]) for name, _, _ in FIGURES}))
    behaviour, maps = {}, []
    grid = next((d for d in directions if d.name == "grid"), None)
    if grid is not None and len(grid.levels) >= 3 and values["output_count"] > 0:
        three = grid.levels[-3:]
        dirs = [member_dirs[place[("grid", level.value)]] for level in three]
        r21, r32 = three[1].spacing / three[2].spacing, three[0].spacing / three[1].spacing
        for map_name, formal in zip(last_map_names(values["output_count"]), MAP_FORMAL_ORDERS):
            fine_grid, index, convergence = map_indices(dirs, map_name, r21, r32, formal)
            maps.append((map_name, fine_grid, index))
            names, counts = np.unique(convergence.astype(str), return_counts=True)
            behaviour[map_name] = dict(zip(names.tolist(), counts.tolist()))
    # Everything is computed before the first file is written.
    write_csv(os.path.join(out_dir, GCI_CSV), GCI_COLUMNS, gci_rows)
    write_csv(os.path.join(out_dir, UNCERTAINTY_CSV), UNCERTAINTY_COLUMNS, uncertainty_rows)
    for map_name, fine_grid, index in maps:
        results.write_dsaa_grid(os.path.join(out_dir, map_gci_name(map_name)), fine_grid, index)
    write_csv(os.path.join(out_dir, LEVELS_CSV), LEVELS_COLUMNS, level_rows)
    return gci_rows, behaviour


# ---------------------------------------------------------------------------
# Report section

def figure_picture(name, direction, points, gci_row):
    """A PNG (bytes) of one figure against the spacing of a direction: every
    level's value with its uncertainty as an error bar, and the extrapolated
    value at h = 0."""
    import io
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    figure, axes = plt.subplots(figsize=(5.5, 3.8), dpi=90)
    shown_points = [(h, f, u) for h, f, u in points if math.isfinite(f)]
    if shown_points:
        hs, fs, us = zip(*shown_points)
        axes.errorbar(hs, fs, yerr=[u if math.isfinite(u) else 0.0 for u in us], fmt="o", color="tab:blue",
                      capsize=3, label="levels, value +- U")
    extrapolated = cell(gci_row, "extrapolated")
    if math.isfinite(extrapolated):
        axes.plot([0.0], [extrapolated], "s", color="tab:red", label="extrapolated")
    axes.set_xlim(left=0.0)
    axes.set_xlabel("%s spacing h (base = 1)" % direction)
    axes.set_ylabel("%s (%s)" % (FIGURE_MEANINGS[name], FIGURE_UNITS[name]))
    axes.set_title("%s, %s: %s" % (name, direction, gci_row["convergence"]), fontsize=10)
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


def base_errors(gci_rows, uncertainty_rows):
    """{(direction, figure): |base value - extrapolated|}: the error each
    direction attributes to the base run."""
    bases = {}
    for row in uncertainty_rows:
        key = (row["direction"], row["figure"])
        if key not in bases and math.isfinite(cell(row, "spacing")) and cell(row, "spacing") == 1.0:
            bases[key] = cell(row, "value")
    errors = {}
    for row in gci_rows:
        key = (row["direction"], row["figure"])
        if key in bases and row["convergence"] not in (OUTSIDE_PHYSICAL_RANGE, RESOLUTION):
            error = abs(bases[key] - cell(row, "extrapolated"))
            if math.isfinite(error):
                errors[key] = error
    return errors


def report_section(out_dir, run_dir=None):
    """The HTML section of a grid study in out_dir; "" where it has no
    gci.csv. With run_dir, a study whose members ran another "Initdat" than
    the run's is said to be one."""
    import html
    gci_path = os.path.join(out_dir, GCI_CSV)
    if not os.path.isfile(gci_path):
        return ""
    rows = read_gci_csv(gci_path)
    per_level = read_uncertainty_csv(os.path.join(out_dir, UNCERTAINTY_CSV))
    directions = list(dict.fromkeys(row["direction"] for row in rows))
    level_names = {d: ", ".join(dict.fromkeys(r["level"] for r in per_level if r["direction"] == d))
                   for d in directions}
    parts = ["<h2>Grid convergence</h2>",
             "<p>The run's Initdat refined in each direction apart: %s. grid: boreholesim --refine R divides every "
             "grid interval and the time step by R (h = 1/R); time: --refine-time K divides the time step alone "
             "by K on the grid of Initdat (h = 1/K). With four or more levels the least-squares procedure of Eça "
             "and Hoekstra (2014); with three, Celik et al. (2008) with Roache's rule. Each figure has a formal "
             "order (2 where diffusion decides it, 1 where the upwinded advection does); an observed order from "
             "half of it to 1.1 times it keeps the factor of safety 1.25, any other falls back to the formal "
             "order (three levels) or the smaller error of the formal-order fit (four or more) with the factor "
             "3. Figures that move in whole steps, layers or output points get a resolution of half of that "
             "instead; an extrapolation outside the physical range gives no uncertainty.</p>"
             % html.escape("; ".join("%s %s" % (d, level_names[d]) for d in directions))]
    members = member_directories(out_dir)
    if run_dir and not (members and same_initdat(run_dir, members[0])):
        parts.append("<p><strong>This grid study ran another Initdat than the run's</strong> (%s): its figures "
                     "are not the run's, and the budget does not use them.</p>" % html.escape(out_dir))
    zone = held_zone_lines(out_dir)
    if zone:
        parts.append("<p>The waste zone of the members' grids, as their consoles state it:</p><ul>%s</ul>"
                     % "".join("<li>%s</li>" % html.escape(line) for line in zone))
    errors = base_errors(rows, per_level)
    head = ("Direction", "Figure", "Formal order", "Method", "Observed order", "Order used", "F<sub>s</sub>",
            "Extrapolated", "U of the base run", "U of the finest", "Note")
    cells = ["<tr>%s</tr>" % "".join("<th>%s</th>" % h for h in head)]
    for row in rows:
        mine = [r for r in per_level if r["direction"] == row["direction"] and r["figure"] == row["figure"]]
        base_u = shown(cell(mine[0], "uncertainty"), 3) if mine else "–"
        fine_u = shown(cell(mine[-1], "uncertainty"), 3) if mine else "–"
        numbers = [shown(cell(row, c), 4) for c in ("formal_order", "observed_order", "order", "safety_factor")]
        cells.append("<tr><td>%s</td><td>%s (%s)</td><td class=\"number\">%s</td><td>%s</td>%s"
                     "<td class=\"number\">%s</td><td class=\"number\">%s</td><td class=\"number\">%s</td>"
                     "<td>%s</td></tr>" % (
                         html.escape(row["direction"]), html.escape(row["figure"]),
                         html.escape(FIGURE_UNITS.get(row["figure"], "")), numbers[0],
                         html.escape(row["method"] + (" – " + row["convergence"]
                                                      if row["convergence"] != row["method"] else "")),
                         "".join('<td class="number">%s</td>' % n for n in numbers[1:]),
                         shown(cell(row, "extrapolated"), 6), base_u, fine_u, html.escape(row["note"])))
    parts.append('<div class="scroll"><table>%s</table></div>' % "".join(cells))
    if len(directions) > 1:
        shares = []
        for name, _, _ in FIGURES:
            if ("grid", name) in errors and ("time", name) in errors and errors[("grid", name)] > 0.0:
                shares.append("<li>%s: base run − extrapolation %.3g (grid and step refined together), %.3g "
                              "(time step alone): the time step's share %.0f %%</li>" % (
                                  html.escape(name), errors[("grid", name)], errors[("time", name)],
                                  100.0 * errors[("time", name)] / errors[("grid", name)]))
        if shares:
            parts.append("<p>The two errors apart, at the base run:</p><ul>%s</ul>" % "".join(shares))
    pictures = []
    for row in rows:
        mine = [r for r in per_level if r["direction"] == row["direction"] and r["figure"] == row["figure"]]
        points = [(cell(r, "spacing"), cell(r, "value"), cell(r, "uncertainty")) for r in mine]
        pictures.append(embedded(figure_picture(row["figure"], row["direction"], points, row),
                                 "%s against the %s spacing, with the uncertainty of every level"
                                 % (FIGURE_MEANINGS.get(row["figure"], row["figure"]), row["direction"])))
    for name in sorted(os.listdir(out_dir)):
        if name.endswith(MAP_SUFFIX):
            pictures.append(embedded(map_picture(os.path.join(out_dir, name)), "%s: grid convergence index of "
                                     "every point of the map, in its unit (Roache's fall-back where the order "
                                     "is far from the formal one)" % name))
    parts.append('<div class="gallery">%s</div>' % "".join(pictures))
    return "".join(parts)


ZONE_LINE = "Waste zone:"


def held_zone_lines(out_dir):
    """The members' console lines on the waste zone their grid holds ("Waste
    zone: ..."), each once, with the member's options."""
    lines = []
    for member_dir in member_directories(out_dir):
        try:
            console = files.read_regular_text(os.path.join(member_dir, ensemble_members.STDOUT_FILE), 1 << 20,
                                              errors="replace")
        except (OSError, files.FileTooLargeError):
            continue
        for line in console.splitlines():
            if line.strip().startswith(ZONE_LINE):
                options = " ".join(read_member_arguments(member_dir)) or "the grid of Initdat"
                lines.append("%s (%s)" % (line.strip(), options))
                break
    return lines
