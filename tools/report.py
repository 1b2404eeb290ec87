#!/usr/bin/python3
"""A one-page report of a finished boreholesim run, to read in any browser or print.

    tools/report.py RUN_DIR [--console CONSOLE] [--fields FILE.nc] [--out FILE]
                    [--digits DIR] [--grid-study DIR]

Writes RUN_DIR/report.html (or FILE): one self-contained HTML file, its pictures
embedded as data URIs, no script and nothing fetched from elsewhere. It holds

  - the run's headline figures: the peak temperature at the first well and when
    it occurs, the heat output of the waste, the largest Darcy speed and the
    plume's reach at every output time;
  - the model's limits that apply to this run (temperatures at the bound of the
    water property tables, output grids reaching beyond the block, output
    times the clock cannot meet, flow updates that stopped on their count, ...);
  - with --console (the saved standard output of the run, "boreholesim >
    console.txt"), a table of the flow updates: for the march, sweeps, the
    last solver iteration count, the final relative change and whether the
    update met the tolerance or stopped on its count; for a steady run
    (--flow=steady), the iterations and final relative residual of every
    solve, each at most the tolerance on the console's note. A console whose
    updates or steps differ from the run's, or that mixes the lines of both
    flows, is said not to match the run;
  - when RUN_DIR holds "flow_check.csv" (boreholesim --flow-check), how far
    the reported flow is from the steady flow of the model: a plot of the
    relative distances over time and one sentence;
  - with a grid study (tools/grid_study.py; RUN_DIR/grid_study or --grid-study)
    the grid convergence index of every figure and map; and with any of a
    digits study, a grid study or a flow check, the numerical-error budget
    of every figure (boreholesim_numerics.error_budget), also written to
    budget.csv beside the report;
  - the input values (name, value, unit, meaning);
  - every picture of tools/plot_results.py.

The figures are those of boreholesim_io.figures, the same that the ensemble
summary gives (see the README for their definitions). The field file of the
run ("boreholesim --fields FILE.nc") gives the largest Darcy speed over the
whole block to every digit; without one the speed is taken from the velocity
list of the section through the first well row (which lists each node's speed
relative to the block's largest). A field file is found on its own when
RUN_DIR holds one written from the same "Initdat".

The run is read by boreholesim_io.runs.load_run; a missing or malformed file
ends the tool with a message naming it and exit status 1.
"""

import argparse
import base64
import datetime
import html
import math
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from boreholesim_io import InitdatError, commands, derived, figures, files, output_time_name  # noqa: E402
from boreholesim_io.flow_check import FILE_NAME as FLOW_CHECK_FILE, FlowCheckError, read_flow_check  # noqa: E402
from boreholesim_io.input_records import FLOW_PERIOD, ITEMS, TABLE_MAX_TEMPERATURE  # noqa: E402
from boreholesim_io.console import MARCH, MIN_SWEEPS, MIXED, STEADY, STOPPED_ON_COUNT, read_console  # noqa: E402
from boreholesim_io.real32 import format_float32  # noqa: E402
from boreholesim_io.results import ResultFileError  # noqa: E402
from boreholesim_io.runs import load_run  # noqa: E402
from boreholesim_io.html_page import card, number, table, write_page  # noqa: E402
from boreholesim_io.pictures import draw_run  # noqa: E402
from boreholesim_ensemble.digits import report_section as digits_section  # noqa: E402

from boreholesim_numerics import error_budget, grid_study  # noqa: E402

REPORT_NAME = "report.html"

# The water property tables reach from the surface temperature up to
# TABLE_MAX_TEMPERATURE (deg C); beyond them the properties are those of the
# nearest edge.
# A temperature this close to a table bound (deg C) is reported as near it.
TABLE_MARGIN = 10.0
# A warming at the block's outer face above this (deg C) means the heat has
# reached the boundary, whose temperature the model does not hold.
EDGE_WARMING = 0.01

# ---------------------------------------------------------------------------
# Numbers as text

def input_value_text(value):
    """An input value as the shortest text that reads back as the program's value."""
    if isinstance(value, int):
        return str(value)
    return html.escape(format_float32(value))


# ---------------------------------------------------------------------------
# The run's figures

class Run:
    """Everything the report shows, read from the run directory."""

    def __init__(self, run_dir, console_path=None, fields_path=None):
        self.run_dir = run_dir
        self.results = load_run(run_dir, fields_path)
        self.values = self.results.values
        self.step_counts = self.results.step_counts
        self.end_times = self.results.end_times
        self.fields_path = self.results.fields_path
        self.console = read_console(console_path) if console_path else None
        self.updates = self.console.updates if self.console else None
        check_path = os.path.join(run_dir, FLOW_CHECK_FILE)
        self.flow_check = read_flow_check(check_path) if os.path.isfile(check_path) else None


# ---------------------------------------------------------------------------
# Limits of the model that apply to the run

def table_bound_limit(what, temperature, near_top, consequence, otherwise):
    """(applies, text) of a temperature against the water property tables'
    upper bound: at or near it, what that means for the run; else `otherwise`."""
    applies = temperature >= near_top
    return applies, (f"{what} {number(temperature)} °C: "
                     + (f"at or near the tables' bound of {TABLE_MAX_TEMPERATURE:.0f} °C; {consequence}"
                        if applies else otherwise))


def table_limits(run):
    """The surface temperature, the bottom of the undisturbed column and the
    peak at the first well against the water property tables."""
    values = run.values
    surface = values["surface_temperature"]
    near_top = TABLE_MAX_TEMPERATURE - TABLE_MARGIN
    limits = [(
        surface >= near_top,
        f"Surface temperature {number(surface)} °C against the water property tables, which span "
        f"{number(surface)} to {TABLE_MAX_TEMPERATURE:.0f} °C: "
        + ("so narrow a span puts most of the block at the tables' upper bound, where density and "
           "viscosity stop changing with temperature." if surface >= near_top
           else "the tables have room above it."))]
    limits.append(table_bound_limit(
        "Undisturbed temperature at the bottom of the block", figures.undisturbed_bottom_temperature(values),
        near_top, "above it the water properties are those of the bound.",
        f"below the tables' bound of {TABLE_MAX_TEMPERATURE:.0f} °C."))
    found = figures.peak_temperature(run.results.time_series)
    if found is not None:
        limits.append(table_bound_limit(
            "Peak temperature at the first well", found[0], near_top,
            "hotter water keeps the density and viscosity of the bound, so buoyancy there is underestimated.",
            f"within the water property tables (up to {TABLE_MAX_TEMPERATURE:.0f} °C)."))
    return limits


def output_grid_limits(values):
    """How far the output grids reach beyond the block, along x and y."""
    limits = []
    for axis, length_name in (("x", "domain_length_x"), ("y", "domain_length_y")):
        extent = figures.output_extent(figures.axis_spacing(values, axis))
        length = values[length_name]
        beyond = extent - length
        applies = beyond > 1e-4 * length
        limits.append((
            applies,
            f"The output grids reach {number(extent)} m along {axis}, the block {number(length)} m: "
            + (f"their last {number(beyond)} m ({number(100.0 * beyond / length, 2)} %) lie outside the block and "
               "hold values extrapolated from the last node interval (the pictures are clipped at the "
               "block's edge)." if applies else "they end at the block's edge.")))
    return limits


def output_time_limits(run):
    """The output times the one-year steps cannot meet."""
    times = run.values["output_times"]
    if not times:
        return []
    drift = [(n + 1, t, run.end_times[n]) for n, t in enumerate(times) if abs(run.end_times[n] - t) > 0.05]
    return [(
        bool(drift),
        "Output times: the clock runs in whole one-year steps (a pass runs the whole years between "
        "output times, at least one) and adds 0.05 year twenty times a step in single precision. "
        + ("Output times it does not meet: "
           + "; ".join(f"number {n} asked for {number(t, 6)} years, written at {number(r, 7)} years"
                       for n, t, r in drift) + "."
           if drift else "Every output time is met to within 0.05 year."))]


def flow_update_limits(run):
    """The flow updates of the console: the sweep bound, and whether each
    update met its tolerance (march) or how the steady solves went."""
    values = run.values
    limits = []
    flow = console_flow(run)
    if values["max_flow_iterations"] < MIN_SWEEPS and flow != STEADY:
        limits.append((True, f"max_flow_iterations is {values['max_flow_iterations']}, but every flow update "
                             f"runs at least {MIN_SWEEPS} sweeps."))
    if run.updates is None or flow == MIXED:
        pass   # no console, or one that cannot be this run's (the flow updates section says why)
    elif not run.updates:
        limits.append((False, "Flow updates: the console shows none."))
    elif flow == STEADY:
        iterations = sorted(u.iterations for u in run.updates)
        spread = (f"{iterations[0]}" if iterations[0] == iterations[-1]
                  else f"{iterations[0]} to {iterations[-1]}")
        limits.append((
            False,
            f"Flow updates: all {len(run.updates)} solved the steady pressure (--flow=steady) to a relative "
            f"residual of at most {number(run.console.steady_tolerance, 2)}, in {spread} iterations."))
    else:
        stopped = [u for u in run.updates
                   if u.outcome(values["max_flow_iterations"], values["flow_tolerance"]) == STOPPED_ON_COUNT]
        limits.append((
            bool(stopped),
            f"Flow updates: {len(stopped)} of {len(run.updates)} stopped on their sweep count before the "
            f"relative change fell below flow_tolerance ({number(values['flow_tolerance'])}); their "
            "pressures and velocities are the last iterate." if stopped else
            f"Flow updates: all {len(run.updates)} met flow_tolerance ({number(values['flow_tolerance'])})."))
    return limits


def waste_zone_limit(run):
    """How many layers the waste zone covers."""
    values = run.values
    first, last, _ = derived.waste_zone_layers(values)
    zone_layers = min(last, values["nz"]) - max(first, 1) + 1
    return (
        zone_layers <= 2,
        f"The waste zone covers {zone_layers} layer{'s' if zone_layers != 1 else ''} of {number(run.results.dz)} m"
        + (": its heat and release are resolved coarsely in the vertical." if zone_layers <= 2 else "."))


def waste_zone_length_limits(run):
    """The zone is chosen in whole layers: the length the grid holds, against
    the one Initdat asks for (its control length within the block: half a
    layer beyond its end layers, cut at the bottom and surface)."""
    values = run.values
    first, last, _ = derived.waste_zone_layers(values)
    held = max(min(last + 0.5, values["nz"]) - max(first - 0.5, 1), 0.0) * float(run.results.dz)
    asked = float(values["zone_length"])
    if not asked > 0.0:
        return []
    factor = held / asked
    return [(
        abs(factor - 1.0) > 0.01,
        f"Waste-zone length: the grid holds {number(held)} m of the {number(asked)} m Initdat asks for "
        f"(layers {first} to {last} with their control intervals), so the waste's heat and inventory are "
        f"{factor:.4g} times those asked for ({100.0 * (factor - 1.0):+.3g} %). The heated area the grid holds "
        "is stated on the console of a run with --refine or --refine-time.")]


def boundary_limits(run):
    """The warming of the block's outer face at the last output time, and the
    output times whose velocity list holds no node."""
    if not run.results.passes:
        return []
    warming = figures.outer_face_warming(run.results.time_series, run.results.passes[-1].profile)
    limits = [(
        warming > EDGE_WARMING,
        f"Warming at the block's outer face x = {number(run.values['domain_length_x'])} m (middle layer of the "
        f"waste zone) at the last output time: {number(warming, 3)} °C"
        + ("; the heat has reached the boundary, so the size of the block affects the result."
           if warming > EDGE_WARMING else "."))]
    empty = [p.number for p in run.results.passes if len(p.velocities) == 0]
    if empty:
        limits.append((True, "No flow vector is listed for output time"
                             f"{'s' if len(empty) > 1 else ''} {', '.join(map(str, empty))}: every node of "
                             "the section is slower than 1e-5 of the block's largest speed (or there is "
                             "no flow yet)."))
    return limits


def model_limits(run):
    """[(applies, text)] of the limits checked for this run, in the report's order."""
    return (table_limits(run) + output_grid_limits(run.values) + output_time_limits(run) + flow_update_limits(run)
            + [waste_zone_limit(run)] + waste_zone_length_limits(run) + boundary_limits(run))


# ---------------------------------------------------------------------------
# HTML

def block_speed_text(speed, velocities):
    """The block's largest speed, or why the velocity list does not give it."""
    if speed is not None:
        return number(speed, 3)
    if len(velocities):
        return f"below {number(figures.LISTED_SPEED_FLOOR)}"
    return "none listed"


def headline_section(run):
    values = run.values
    series = run.results.time_series
    parts = ["<h2>Headline figures</h2>"]
    cards = []
    peak = figures.peak_temperature(series)
    if peak is not None:
        peak_temperature, peak_time, peak_index = peak
        when = ("in the initial state" if peak_index == 0 and run.step_counts and run.step_counts[0] > 0
                else f"after the step that starts at model time {number(peak_time, 5)} years")
        cards.append(card("Peak temperature at the first well", f"{number(peak_temperature, 5)} °C",
                          f"{when}; initial {number(series[0, 1], 5)} °C"))
    if len(series):
        volume = math.pi * values["well_radius"] ** 2 * values["zone_length"]
        first_heat, last_heat = float(series[0, 2]), float(series[-1, 2])
        cards.append(card("Heat output of the waste", f"{number(first_heat * volume)} W per well",
                          f"at the start ({number(first_heat)} W/m³ over a {number(values['zone_length'])} m "
                          f"zone of radius {number(values['well_radius'])} m); "
                          f"{number(last_heat * volume)} W ({number(last_heat)} W/m³) in the last step"))
    cards.append(card("Output times", str(len(run.results.passes)),
                      f"last at model time {number(run.end_times[-1], 6)} years" if run.end_times else ""))
    parts.append(f'<div class="cards">{"".join(cards)}</div>')

    rows = []
    for results in run.results.passes:
        figure = figures.pass_figures(run.results, results)
        source = "field file, all nodes" if figure.block_speed_source == "field file" else figure.block_speed_source
        rows.append([str(results.number), number(results.model_time, 6),
                     block_speed_text(figure.block_max_speed, results.velocities)
                     + f' <span class="muted">({source})</span>',
                     number(figure.section_max_speed, 3) if figure.section_max_speed is not None else "none listed",
                     number(figure.max_concentration, 3), number(figure.plume_reach, 3),
                     number(figure.plume_above, 3), number(figure.plume_below, 3)])
    parts.append("<h3>Every output time</h3>")
    parts.append(table(["Output", "Model time (years)", "Largest Darcy speed in the block (m/s)",
                        "in the section (m/s)", "Largest concentration, middle layer",
                        "Plume reach from the nearest well (m)", "above the waste zone (m)", "below it (m)"],
                       rows, numeric=(0, 1, 3, 4, 5, 6, 7)))
    parts.append(f'<p class="muted">The largest Darcy speed in the block is over every node; in the section, '
                 f'over the nodes of the velocity list "veloc NN.dat" (the section through the first well row). '
                 f'The plume is where the concentration, relative to the source, is at least '
                 f'{number(figures.PLUME_THRESHOLD)}: its reach from the nearest well in the waste zone\'s middle '
                 f'layer (map "w NN.grd") and above and below the waste zone in the section through the first '
                 f'well row ("c NN.grd"), within the block; 0 where it reaches no further. Concentrations are '
                 f'relative to the source.</p>')
    return "".join(parts)


def limits_section(run):
    limits = model_limits(run)
    applying = [text for applies, text in limits if applies]
    others = [text for applies, text in limits if not applies]
    parts = ["<h2>Model limits that apply to this run</h2>"]
    if applying:
        parts.append('<ul class="limits">' + "".join(f'<li class="applies">{text}</li>' for text in applying)
                     + "</ul>")
    else:
        parts.append("<p>None of the checked limits applies.</p>")
    if others:
        parts.append('<p class="muted">Checked and not applying:</p><ul class="limits muted">'
                     + "".join(f"<li>{text}</li>" for text in others) + "</ul>")
    return "".join(parts)


def console_flow(run):
    """The flow of the run's console: MARCH (also for a console without any
    update), STEADY, MIXED for one that no run writes (lines of both flows,
    or steady lines without the note a steady run starts with), or None
    without a console."""
    if run.console is None:
        return None
    flow = run.console.flow
    if flow == STEADY and run.console.steady_tolerance is None:
        return MIXED
    return flow or MARCH


def console_mismatch(run):
    """Why the console cannot be this run's (HTML), or None."""
    console = run.console
    if console_flow(run) == MIXED:
        if console.flow == MIXED:
            return ("it holds lines of both the march (sweep progress) and the steady flow (--flow=steady), "
                    "which no run writes together")
        return "its steady flow lines lack the note with which a steady run (--flow=steady) starts"
    expected_updates = sum(-(-steps // FLOW_PERIOD) for steps in run.step_counts)
    expected_steps = sum(run.step_counts)
    if len(console.updates) != expected_updates or len(console.step_times) != expected_steps:
        shown = (f"{len(console.updates)} flow updates" if console.flow else
                 "no flow update (no sweep line of the march, no line of the steady flow)")
        return (f"it shows {shown} and {len(console.step_times)} time steps, the output times of Initdat make "
                f"{expected_updates} and {expected_steps}")
    return None


def flow_section(run):
    parts = ["<h2>Flow updates</h2>"]
    mismatch = console_mismatch(run)
    if mismatch:
        parts.append(f"<p><strong>The console does not match this run:</strong> {mismatch}.</p>")
    flow = console_flow(run)
    if flow == STEADY:
        parts.append(steady_updates(run))
    elif flow == MARCH and not (mismatch and run.console.flow is None):
        parts.append(march_updates(run))
    return "".join(parts)


def steady_updates(run):
    """The table of a steady run's updates and how each was solved."""
    console = run.console
    rows = [[str(number_), number(update.step_time, 5) if update.step_time is not None else "–",
             str(update.iterations), number(update.relative_residual, 3)]
            for number_, update in enumerate(console.updates, start=1)]
    return (table(["Update", "Step starting at (years)", "Solver iterations", "Final relative residual"], rows,
                  numeric=(0, 1, 2, 3))
            + f'<p class="muted">Each flow update solves the steady pressure by conjugate gradients with '
              f'{html.escape(console.steady_preconditioner)} multigrid, started from the pressure it replaces, '
              f'until the relative residual is at most {number(console.steady_tolerance, 2)} '
              f'(--steady-tolerance); a solve that does not get there stops the run, so every update shown met '
              f'it. No sweeps: flow_tolerance and max_flow_iterations, which end the march, do not apply.</p>')


def march_updates(run):
    """The table of the march's updates: sweeps and whether each met the tolerance."""
    values = run.values
    updates = run.updates
    parts = []
    rows, classes = [], []
    for number_, update in enumerate(updates, start=1):
        outcome = update.outcome(values["max_flow_iterations"], values["flow_tolerance"])
        rows.append([str(number_), number(update.step_time, 5) if update.step_time is not None else "–",
                     str(update.sweeps), str(update.solver_iterations), number(update.relative_change, 4),
                     outcome])
        classes.append("stopped" if outcome == STOPPED_ON_COUNT else "")
    parts.append(table(["Update", "Step starting at (years)", "Sweeps", "Last solver iterations",
                        "Final relative change", "Outcome"], rows, numeric=(0, 1, 2, 3, 4), row_classes=classes))
    parts.append(f'<p class="muted">Each flow update runs at least {MIN_SWEEPS} sweeps and at most '
                 f'max(100, max_flow_iterations) = {max(MIN_SWEEPS, values["max_flow_iterations"])}; it ends '
                 f'early once the relative change falls below flow_tolerance = '
                 f'{number(values["flow_tolerance"])}.</p>')
    return "".join(parts)


def input_section(run):
    values = run.values
    rows = []
    for item in ITEMS:
        if item.kind == "list":
            for n, time in enumerate(values[item.name], start=1):
                rows.append([str(item.record), html.escape(output_time_name(n)), input_value_text(time),
                             html.escape(item.unit), f"model time of output {n}"])
        else:
            rows.append([str(item.record), html.escape(item.name), input_value_text(values[item.name]),
                         html.escape(item.unit), html.escape(item.meaning)])
    return ("<h2>Input values</h2>"
            + table(["Record", "Name", "Value", "Unit", "Meaning"], rows, numeric=(0, 2)))


PICTURE_CAPTIONS = {
    "temperature_map": "Temperature in the waste zone's middle layer",
    "concentration_section": "Concentration in the vertical section through the first well row, with the "
                             "flow vectors",
    "concentration_map": "Concentration in the waste zone's middle layer",
    "temperature_profile": "Temperature along x through the first well row",
    "pressure_section": "Pressure deviation from hydrostatic in the section through the first well row "
                        "(last output time)",
    "time_series": "Temperature at the first well and heat production of the waste",
}


def steady_flow_section(run):
    """How far the march's flow is from the steady flow (flow_check.csv)."""
    import io
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = [r for r in run.flow_check if r["steady_iterations"] > 0]
    parts = ["<h2>Distance from the steady flow</h2>"]
    if not rows:
        parts.append("<p>No flow update had any buoyancy to drive a flow: the march and the steady flow "
                     "are both at rest.</p>")
        return "".join(parts)
    times = [r["time_years"] for r in rows]
    figure, axes = plt.subplots(figsize=(8, 4.5), dpi=100)
    for key, label in (("pressure_rel_l2", "pressure"), ("velocity_x_rel_l2", "Darcy velocity x"),
                       ("velocity_y_rel_l2", "Darcy velocity y"), ("velocity_z_rel_l2", "Darcy velocity z")):
        axes.semilogy(times, [max(r[key], 1e-12) for r in rows], marker="o", label=label)
    axes.set_xlabel("model time (years)")
    axes.set_ylabel("relative L2 distance, march from steady")
    axes.grid(True, which="both", alpha=0.3)
    axes.legend()
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", bbox_inches="tight")
    plt.close(figure)
    encoded = base64.b64encode(buffer.getvalue()).decode("ascii")
    last = rows[-1]
    horizontal = max(last["velocity_x_rel_l2"], last["velocity_y_rel_l2"])
    parts.append(f"<p>At the last flow update ({number(last['time_years'], 5)} years) the reported pressure is "
                 f"{number(100 * last['pressure_rel_l2'], 2)} % (L2) from the steady pressure of the model, the "
                 f"horizontal Darcy velocities {number(100 * horizontal, 2)} %, the vertical one "
                 f"{number(100 * last['velocity_z_rel_l2'], 2)} %; the largest speed is "
                 f"{number(last['march_max_speed_m_s'], 3)} m/s against {number(last['steady_max_speed_m_s'], 3)}"
                 f" m/s (the march stopped after {int(last['sweeps'])} sweeps; --flow=steady runs the converged "
                 f"flow).</p>")
    parts.append(f'<figure><img src="data:image/png;base64,{encoded}" alt="distance from the steady flow" '
                 f'width="800" height="450"><figcaption>Relative L2 distance of the march\'s pressure and '
                 f'Darcy velocities from the steady flow at every flow update</figcaption></figure>')
    return "".join(parts)


def picture_caption(run, path):
    stem = os.path.splitext(os.path.basename(path))[0]
    kind, _, suffix = stem.rpartition("_")
    if kind in PICTURE_CAPTIONS and suffix.isdigit():
        n = int(suffix)
        return f"{PICTURE_CAPTIONS[kind]}, output {n} (model time {number(run.end_times[n - 1], 6)} years)"
    return PICTURE_CAPTIONS.get(stem, stem.replace("_", " "))


def pictures_section(run):
    parts = ["<h2>Pictures</h2>"]
    with tempfile.TemporaryDirectory(prefix="report_") as scratch:
        paths = draw_run(run.results, scratch)
        figures = []
        for path in paths:
            with open(path, "rb") as stream:
                encoded = base64.b64encode(stream.read()).decode("ascii")
            caption = html.escape(picture_caption(run, path))
            figures.append(f'<figure><img src="data:image/png;base64,{encoded}" alt="{caption}" '
                           f'width="1200" height="900"><figcaption>{caption}</figcaption></figure>')
    if not figures:
        parts.append("<p>The run has no output time: nothing to draw.</p>")
    parts.append(f'<div class="gallery">{"".join(figures)}</div>')
    return "".join(parts)


# ---------------------------------------------------------------------------
# Numerical errors: the grid study and the budget

def numerical_error_sections(run, digits_dir, study_dir):
    """The grid study's section and the numerical-error budget (HTML) and the
    budget's rows; nothing (and no rows) where the run has no digits study,
    no grid study and no flow check."""
    has_study = os.path.isfile(os.path.join(study_dir, grid_study.GCI_CSV))
    if not (os.path.isdir(digits_dir) or has_study or run.flow_check is not None):
        return [], None
    rows, sources, reasons = error_budget.budget(run.run_dir, run.values, run.fields_path, digits_dir,
                                                 study_dir, run.flow_check)
    return ([grid_study.report_section(study_dir, run.run_dir), error_budget.budget_section(rows, sources, reasons)],
            rows)


def write_report(run, out_path, digits_dir=None, study_dir=None):
    title = f"boreholesim run {os.path.basename(os.path.abspath(run.run_dir))}"
    generated = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    values = run.values
    summary = (f"{values['nx']} × {values['ny']} × {values['nz']} nodes, block "
               f"{number(values['domain_length_x'])} × {number(values['domain_length_y'])} m and "
               f"{number(values['domain_depth'])} m deep; {len(run.results.passes)} output time"
               f"{'s' if len(run.results.passes) != 1 else ''}")
    sources = [f'run directory "{html.escape(os.path.abspath(run.run_dir))}"']
    if run.fields_path:
        sources.append(f'field file "{html.escape(os.path.basename(run.fields_path))}"')
    body = [f"<h1>{html.escape(title)}</h1>",
            f'<p class="meta">{summary}. Report of {generated} from the {", ".join(sources)}.</p>',
            headline_section(run), limits_section(run)]
    if run.updates is not None:
        body.append(flow_section(run))
    if run.flow_check is not None:
        body.append(steady_flow_section(run))
    body += [input_section(run), pictures_section(run)]
    # The digits of tools/digits.py, when it has been run for this run.
    digits_dir = digits_dir or os.path.join(run.run_dir, "digits")
    body.append(digits_section(run.run_dir, digits_dir))
    sections, budget_rows = numerical_error_sections(run, digits_dir,
                                                     study_dir or os.path.join(run.run_dir, "grid_study"))
    body += sections
    if budget_rows is not None:
        error_budget.write_budget_csv(os.path.join(os.path.dirname(os.path.abspath(out_path)),
                                                   error_budget.BUDGET_CSV), budget_rows)
    write_page(out_path, title, body)


def main(arguments=None):
    parser = argparse.ArgumentParser(
        prog="report.py",
        description="Write a self-contained HTML report of a finished boreholesim run.")
    parser.add_argument("run_dir", metavar="RUN_DIR", help="directory holding Initdat and the run's result files")
    parser.add_argument("--console", metavar="CONSOLE",
                        help="the run's saved console (boreholesim > console.txt): adds the flow updates")
    parser.add_argument("--fields", metavar="FILE.nc",
                        help="the run's field file (default: one in RUN_DIR written from the same Initdat)")
    parser.add_argument("--out", metavar="FILE", help=f"the report (default: RUN_DIR/{REPORT_NAME})")
    parser.add_argument("--digits", metavar="DIR", help="the run's digits study (default: RUN_DIR/digits)")
    parser.add_argument("--grid-study", metavar="DIR",
                        help="the run's grid study, tools/grid_study.py (default: RUN_DIR/grid_study)")
    options = parser.parse_args(arguments)
    out_path = options.out or os.path.join(options.run_dir, REPORT_NAME)
    try:
        # A report that could not replace its target is refused before the work.
        files.check_writable_target(out_path)
        run = Run(options.run_dir, options.console, options.fields)
        write_report(run, out_path, options.digits, options.grid_study)
    except (ResultFileError, InitdatError, FlowCheckError, grid_study.GridStudyError) as error:
        print(f"report.py: error: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"report.py: error: {error.filename or out_path}: {error.strerror}", file=sys.stderr)
        return 1
    print(f"report.py: {out_path}")
    return 0


if __name__ == "__main__":
    commands.run_command(main, "report.py")
