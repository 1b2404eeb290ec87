#!/usr/bin/python3
"""A one-page report of a finished boreholesim run, to read in any browser or print.

    tools/report.py RUN_DIR [--console CONSOLE] [--fields FILE.nc] [--out FILE]

Writes RUN_DIR/report.html (or FILE): one self-contained HTML file, its pictures
embedded as data URIs, no script and nothing fetched from elsewhere. It holds

  - the run's headline figures: the peak temperature at the first well and when
    it occurs, the heat output of the waste, the largest Darcy speed and the
    plume's reach at every output time;
  - the model's limits that apply to this run (temperatures at the bound of the
    water property tables, output grids reaching beyond the block, output
    times the clock cannot meet, flow updates that stopped on their count, ...);
  - with --console (the saved standard output of the run, "boreholesim >
    console.txt"), a table of the flow updates: sweeps, the last solver
    iteration count, the final relative change and whether the update met
    the tolerance or stopped on its count;
  - the input values (name, value, unit, meaning);
  - every picture of tools/plot_results.py.

The field file of the run ("boreholesim --fields FILE.nc") gives the largest
Darcy speed over the whole block; without one the speed is taken from the
velocity list of the section through the first well row (which lists each
node's speed relative to the block's largest). A field file is found on its
own when RUN_DIR holds one written from the same "Initdat".

Every file is read with the readers of the package boreholesim_io; a missing or
malformed file ends the tool with a message naming it and exit status 1.
"""

import argparse
import base64
import datetime
import glob
import html
import math
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from boreholesim_io import RECORDS, InitdatError, derived, output_time_name  # noqa: E402
from boreholesim_io.console import MIN_SWEEPS, STOPPED_ON_COUNT, read_console  # noqa: E402
from boreholesim_io.real32 import float32, format_float32  # noqa: E402
from boreholesim_io.results import ResultFileError  # noqa: E402

import numpy as np  # noqa: E402

import plot_results  # noqa: E402

REPORT_NAME = "report.html"

# Upper temperature bound of the water property tables (deg C); their lower
# bound is the surface temperature. Beyond the tables the properties are those
# of the nearest edge.
TABLE_MAX_TEMPERATURE = 300.0
# A temperature this close to a table bound (deg C) is reported as near it.
TABLE_MARGIN = 10.0
# Concentration (relative to the source) that marks the edge of the plume.
PLUME_THRESHOLD = 1.0e-6
# A warming at the block's outer face above this (deg C) means the heat has
# reached the boundary, whose temperature the model does not hold.
EDGE_WARMING = 0.01
# The flow is solved on steps 1, 6, 11, ... of every pass.
FLOW_PERIOD = 5

# Unit and meaning of every input value, in file order.
INPUT_DESCRIPTIONS = {
    "well_radius": ("m", "radius of each of the four wells"),
    "zone_bottom_depth": ("m", "depth of the lower end of the waste zone"),
    "zone_length": ("m", "vertical length of the waste zone"),
    "well_spacing_x": ("m", "x distance between the two well columns"),
    "domain_length_x": ("m", "x extent of the block"),
    "nx": ("", "nodes along x"),
    "well_spacing_y": ("m", "y distance between the two well rows"),
    "domain_length_y": ("m", "y extent of the block"),
    "ny": ("", "nodes along y"),
    "domain_depth": ("m", "depth of the block below the surface"),
    "nz": ("", "layers"),
    "surface_temperature": ("°C", "temperature of the ground surface (top layer)"),
    "geothermal_gradient": ("°C/m", "increase of the undisturbed temperature with depth"),
    "permeability": ("m²", "permeability of the rock"),
    "porosity": ("", "pore fraction of the rock"),
    "thermal_conductivity": ("W/(m K)", "bulk thermal conductivity"),
    "rock_density": ("kg/m³", "density of the rock grains"),
    "rock_heat_capacity": ("J/(kg K)", "specific heat of the rock grains"),
    "chain_fraction_a": ("", "first factor of the mass fraction of the decay-chain parents"),
    "chain_fraction_b": ("", "second factor of that mass fraction"),
    "waste_density": ("kg/m³", "mass of waste per volume of the waste zone"),
    "waste_age": ("years", "age of the waste at model time 0"),
    "release_area_factor": ("", "multiplier of the release of the tracked nuclide"),
    "dispersivity": ("m", "dispersion length"),
    "distribution_coefficient": ("m³/kg", "sorption coefficient"),
    "diffusion_coefficient": ("m²/s", "molecular diffusion coefficient"),
    "tracked_chain": ("", "decay chain (1 or 2) whose parent the concentration follows"),
    "release_divisor": ("", "divisor of the release of the tracked nuclide"),
    "max_flow_iterations": ("", "largest number of sweeps of a flow update (at least 100 are run)"),
    "flow_tolerance": ("", "relative pressure change at which a flow update ends"),
    "output_count": ("", "number of output times"),
}

STYLE = """
:root { color-scheme: light; --ink: #1b1f24; --muted: #57606a; --line: #d0d7de; --band: #f3f5f7;
        --warn: #9a6700; --warn-band: #fff8c5; --ok: #1a7f37; }
* { box-sizing: border-box; }
body { margin: 0 auto; max-width: 64rem; padding: 1rem 1.25rem 3rem; color: var(--ink);
       font: 16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", sans-serif; }
h1 { font-size: 1.6rem; margin: 0.5rem 0 0.25rem; }
h2 { font-size: 1.25rem; margin: 2rem 0 0.5rem; border-bottom: 1px solid var(--line); padding-bottom: 0.25rem; }
p.meta { color: var(--muted); margin: 0 0 1rem; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(14rem, 1fr)); gap: 0.75rem; }
.card { border: 1px solid var(--line); border-radius: 0.5rem; padding: 0.75rem 1rem; background: var(--band); }
.card .label { color: var(--muted); font-size: 0.85rem; }
.card .value { font-size: 1.35rem; font-weight: 600; }
.card .note { font-size: 0.85rem; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; margin: 0.5rem 0; font-size: 0.92rem; }
th, td { text-align: left; padding: 0.3rem 0.5rem; border-bottom: 1px solid var(--line); vertical-align: top; }
th { background: var(--band); }
td.number { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
tr.stopped td { background: var(--warn-band); }
ul.limits li { margin: 0.4rem 0; }
ul.limits li.applies { border-left: 4px solid var(--warn); padding-left: 0.5rem; }
.muted { color: var(--muted); }
figure { margin: 1rem 0; break-inside: avoid; page-break-inside: avoid; }
figure img { display: block; width: 100%; height: auto; border: 1px solid var(--line); }
figcaption { color: var(--muted); font-size: 0.9rem; margin-top: 0.25rem; }
.gallery { display: grid; grid-template-columns: repeat(auto-fit, minmax(22rem, 1fr)); gap: 0.75rem; }
@media (max-width: 40rem) {
  body { padding: 0.5rem 0.75rem 2rem; font-size: 15px; }
  h1 { font-size: 1.3rem; }
  .gallery { grid-template-columns: 1fr; }
  th, td { padding: 0.25rem 0.35rem; }
}
@media print {
  body { max-width: none; padding: 0; font-size: 10pt; }
  h2 { break-after: avoid; page-break-after: avoid; }
  .scroll { overflow: visible; }
  table, tr { break-inside: avoid; page-break-inside: avoid; }
  .card { background: none; }
  .gallery { display: block; }
  figure { max-width: 14cm; margin: 0.4cm auto; }
  th { background: none; }
}
"""


class ReportError(Exception):
    pass


# ---------------------------------------------------------------------------
# Numbers as text

def number(value, digits=4):
    """A value with `digits` significant digits, in plain or scientific form."""
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return "–"
    value = float(value)
    if value == 0.0:
        return "0"
    exponent = math.floor(math.log10(abs(value)))
    if -3 <= exponent < 6:
        decimals = max(digits - 1 - exponent, 0)
        return f"{value:.{decimals}f}"
    mantissa, power = f"{value:.{digits - 1}e}".split("e")
    return f"{mantissa}×10<sup>{int(power)}</sup>"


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
        self.results = plot_results.load_run(run_dir)
        self.values = self.results.values
        self.step_counts = derived.steps_per_pass(self.values)
        self.end_times = derived.pass_end_times(self.step_counts)
        self.updates = None
        self.console_step_times = None
        if console_path:
            self.updates, self.console_step_times = read_console(console_path)
        self.fields_path = fields_path or find_field_file(run_dir)
        self.block_speeds = read_block_speeds(self.fields_path) if self.fields_path else None

    # Geometry of the output maps (the program's single-precision arithmetic).
    def output_extent(self, spacing_name, length_name):
        spacing = float32(self.values[spacing_name])
        length = float32(self.values[length_name])
        steps_to_well = int(float32(float32(spacing / length) * 100.0))
        return float32(float32(spacing / float32(steps_to_well)) * 100.0)


def find_field_file(run_dir):
    """A NetCDF field file in run_dir written from the run's Initdat, or None."""
    try:
        import netCDF4
    except ImportError:
        return None
    with open(os.path.join(run_dir, "Initdat"), "rb") as stream:
        initdat_text = stream.read().decode("latin-1")
    for path in sorted(glob.glob(os.path.join(run_dir, "*.nc"))):
        if not os.path.isfile(path):
            continue
        try:
            with netCDF4.Dataset(path) as data:
                if getattr(data, "Initdat", None) == initdat_text:
                    return path
        except (OSError, RuntimeError) as error:
            # A damaged or truncated file may be this run's: no figure is
            # shown rather than one without the block's figures.
            raise ReportError(f'"{path}": a damaged or truncated NetCDF file ({error}); '
                              'remove it or name the field file with --fields') from None
    return None


def read_block_speeds(path):
    """The largest Darcy speed over all nodes at every output time of a field file (m/s)."""
    try:
        import netCDF4
    except ImportError:
        raise ReportError(f'"{path}": reading a field file needs python3-netcdf4') from None
    try:
        with netCDF4.Dataset(path) as data:
            speeds = []
            for t in range(data.dimensions["time"].size):
                squared = np.zeros(data["velocity_x"].shape[1:], dtype=np.float64)
                for name in ("velocity_x", "velocity_y", "velocity_z"):
                    component = np.asarray(data[name][t], dtype=np.float64)
                    squared += component * component
                speeds.append(float(np.sqrt(squared.max())))
            return speeds
    except (OSError, RuntimeError, KeyError, IndexError) as error:
        raise ReportError(f'"{path}": not a readable field file of boreholesim ({error})') from None


def section_speed(velocities):
    """The block's largest speed from a velocity list: speed / (relative speed) of its fastest node."""
    if len(velocities) == 0:
        return None
    relative = velocities[:, 3]
    if not np.any(np.isfinite(relative)):
        return None
    fastest = int(np.nanargmax(relative))
    vx, vz = velocities[fastest, 4], velocities[fastest, 5]
    if relative[fastest] <= 0.0:
        return None
    return math.hypot(vx, vz) / relative[fastest]


def plume_reach(run, results):
    """(horizontal reach from the nearest well in the middle layer, reach above the
    waste zone's top, reach below its bottom) in metres of the points at or above
    PLUME_THRESHOLD within the block; None where no point reaches it."""
    values = run.values
    wells = derived.well_positions(values)
    inside_x = values["domain_length_x"]
    inside_y = values["domain_length_y"]

    plan = results.concentration_map
    xs, ys = plan.column_coordinates(), plan.row_coordinates()
    grid_x, grid_y = np.meshgrid(xs, ys)
    inside = (grid_x <= inside_x) & (grid_y <= inside_y)
    distance = np.min([np.hypot(grid_x - wx, grid_y - wy) for wx, wy in wells], axis=0)
    marked = inside & (plan.values >= PLUME_THRESHOLD)
    horizontal = float(distance[marked].max()) if marked.any() else None

    section = results.concentration_section
    heights = np.arange(section.rows) * float(run.results.dz)
    section_x = section.column_coordinates()
    marked = (section.values >= PLUME_THRESHOLD) & (section_x[np.newaxis, :] <= inside_x)
    zone_bottom = values["domain_depth"] - values["zone_bottom_depth"]
    zone_top = zone_bottom + values["zone_length"]
    if marked.any():
        rows = np.nonzero(marked.any(axis=1))[0]
        above = max(heights[rows.max()] - zone_top, 0.0)
        below = max(zone_bottom - heights[rows.min()], 0.0)
    else:
        above = below = None
    return horizontal, above, below


# ---------------------------------------------------------------------------
# Limits of the model that apply to the run

def model_limits(run):
    """[(applies, text)] of the limits checked for this run."""
    values = run.values
    limits = []
    series = run.results.time_series
    surface = values["surface_temperature"]
    bottom_temperature = surface + values["geothermal_gradient"] * values["domain_depth"]
    peak = float(series[:, 1].max()) if len(series) else None

    near_top = TABLE_MAX_TEMPERATURE - TABLE_MARGIN
    limits.append((
        surface >= near_top,
        f"Surface temperature {number(surface)} °C against the water property tables, which span "
        f"{number(surface)} to {TABLE_MAX_TEMPERATURE:.0f} °C: "
        + ("so narrow a span puts most of the block at the tables' upper bound, where density and "
           "viscosity stop changing with temperature." if surface >= near_top
           else "the tables have room above it.")))
    limits.append((
        bottom_temperature >= near_top,
        f"Undisturbed temperature at the bottom of the block {number(bottom_temperature)} °C: "
        + (f"at or near the tables' bound of {TABLE_MAX_TEMPERATURE:.0f} °C; above it the water "
           "properties are those of the bound." if bottom_temperature >= near_top
           else f"below the tables' bound of {TABLE_MAX_TEMPERATURE:.0f} °C.")))
    if peak is not None:
        limits.append((
            peak >= near_top,
            f"Peak temperature at the first well {number(peak)} °C: "
            + (f"at or near the tables' bound of {TABLE_MAX_TEMPERATURE:.0f} °C; hotter water keeps the "
               "density and viscosity of the bound, so buoyancy there is underestimated." if peak >= near_top
               else f"within the water property tables (up to {TABLE_MAX_TEMPERATURE:.0f} °C).")))

    for axis, spacing_name, length_name in (("x", "well_spacing_x", "domain_length_x"),
                                            ("y", "well_spacing_y", "domain_length_y")):
        extent = run.output_extent(spacing_name, length_name)
        length = values[length_name]
        beyond = extent - length
        applies = beyond > 1e-4 * length
        limits.append((
            applies,
            f"The output grids reach {number(extent)} m along {axis}, the block {number(length)} m: "
            + (f"their last {number(beyond)} m ({number(100.0 * beyond / length, 2)} %) lie outside the block and "
               "hold values extrapolated from the last node interval (the pictures are clipped at the "
               "block's edge)." if applies else "they end at the block's edge.")))

    times = values["output_times"]
    drift = [(n + 1, t, run.end_times[n]) for n, t in enumerate(times) if abs(run.end_times[n] - t) > 0.05]
    if times:
        limits.append((
            bool(drift),
            "Output times: the clock runs in whole one-year steps (a pass runs the whole years between "
            "output times, at least one) and adds 0.05 year twenty times a step in single precision. "
            + ("Output times it does not meet: "
               + "; ".join(f"number {n} asked for {number(t, 6)} years, written at {number(r, 7)} years"
                           for n, t, r in drift) + "."
               if drift else "Every output time is met to within 0.05 year.")))

    if values["max_flow_iterations"] < MIN_SWEEPS:
        limits.append((True, f"max_flow_iterations is {values['max_flow_iterations']}, but every flow update "
                             f"runs at least {MIN_SWEEPS} sweeps."))
    if run.updates is not None and not run.updates:
        limits.append((False, "Flow updates: the console shows none."))
    elif run.updates is not None:
        stopped = [u for u in run.updates
                   if u.outcome(values["max_flow_iterations"], values["flow_tolerance"]) == STOPPED_ON_COUNT]
        limits.append((
            bool(stopped),
            f"Flow updates: {len(stopped)} of {len(run.updates)} stopped on their sweep count before the "
            f"relative change fell below flow_tolerance ({number(values['flow_tolerance'])}); their "
            "pressures and velocities are the last iterate." if stopped else
            f"Flow updates: all {len(run.updates)} met flow_tolerance ({number(values['flow_tolerance'])})."))

    first, last, _ = derived.waste_zone_layers(values)
    zone_layers = min(last, values["nz"]) - max(first, 1) + 1
    limits.append((
        zone_layers <= 2,
        f"The waste zone covers {zone_layers} layer{'s' if zone_layers != 1 else ''} of {number(run.results.dz)} m"
        + (": its heat and release are resolved coarsely in the vertical." if zone_layers <= 2 else ".")))

    if run.results.passes:
        last_pass = run.results.passes[-1]
        initial = float(series[0, 1]) if len(series) else None
        warming = float(last_pass.profile[-1, 1]) - initial if initial is not None else 0.0
        # Temperatures of the middle layer start uniform, at the first time-series record.
        limits.append((
            warming > EDGE_WARMING,
            f"Warming at the block's outer face x = {number(values['domain_length_x'])} m (middle layer of the "
            f"waste zone) at the last output time: {number(warming, 3)} °C"
            + ("; the heat has reached the boundary, so the size of the block affects the result."
               if warming > EDGE_WARMING else ".")))
        empty = [p.number for p in run.results.passes if len(p.velocities) == 0]
        if empty:
            limits.append((True, "No flow vector is listed for output time"
                                 f"{'s' if len(empty) > 1 else ''} {', '.join(map(str, empty))}: every node of "
                                 "the section is slower than 1e-5 of the block's largest speed (or there is "
                                 "no flow yet)."))
    return limits


# ---------------------------------------------------------------------------
# HTML

def table(headers, rows, numeric=(), row_classes=None):
    """An HTML table; cells are HTML already; columns in `numeric` are right-aligned."""
    out = ['<div class="scroll"><table><thead><tr>']
    out += [f"<th>{h}</th>" for h in headers]
    out.append("</tr></thead><tbody>")
    for index, row in enumerate(rows):
        css = row_classes[index] if row_classes else ""
        out.append(f'<tr class="{css}">' if css else "<tr>")
        for column, cell in enumerate(row):
            out.append(f'<td class="number">{cell}</td>' if column in numeric else f"<td>{cell}</td>")
        out.append("</tr>")
    out.append("</tbody></table></div>")
    return "".join(out)


def card(label, value, note=""):
    note_html = f'<div class="note">{note}</div>' if note else ""
    return f'<div class="card"><div class="label">{label}</div><div class="value">{value}</div>{note_html}</div>'


def headline_section(run):
    values = run.values
    series = run.results.time_series
    parts = ["<h2>Headline figures</h2>"]
    cards = []
    if len(series):
        peak_index = int(np.argmax(series[:, 1]))
        step_start = series[peak_index, 0]
        when = ("in the initial state" if peak_index == 0 and run.step_counts and run.step_counts[0] > 0
                else f"after the step that starts at model time {number(step_start, 5)} years")
        cards.append(card("Peak temperature at the first well", f"{number(series[peak_index, 1], 5)} °C",
                          f"{when}; initial {number(series[0, 1], 5)} °C"))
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
    for index, results in enumerate(run.results.passes):
        if run.block_speeds is not None and index < len(run.block_speeds):
            speed, source = run.block_speeds[index], "field file, all nodes"
        else:
            speed, source = section_speed(results.velocities), "velocity list"
        horizontal, above, below = plume_reach(run, results)
        plan_max = results.concentration_map.value_range[1]
        rows.append([str(results.number), number(results.model_time, 6),
                     (number(speed, 3) if speed is not None else "none listed") + f' <span class="muted">({source})</span>',
                     number(plan_max, 3),
                     number(horizontal, 3) if horizontal is not None else "–",
                     number(above, 3) if above is not None else "–",
                     number(below, 3) if below is not None else "–"])
    parts.append("<h3>Every output time</h3>")
    parts.append(table(["Output", "Model time (years)", "Largest Darcy speed (m/s)",
                        "Largest concentration, middle layer", "Plume reach from the nearest well (m)",
                        "above the waste zone (m)", "below it (m)"],
                       rows, numeric=(0, 1, 3, 4, 5, 6)))
    parts.append(f'<p class="muted">The plume is where the concentration, relative to the source, is at least '
                 f'{number(PLUME_THRESHOLD)}: its reach from the nearest well in the waste zone\'s middle layer '
                 f'(map "w NN.grd") and above and below the waste zone in the section through the first well '
                 f'row ("c NN.grd"), within the block. Concentrations are relative to the source.</p>')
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


def flow_section(run):
    values = run.values
    updates = run.updates
    parts = ["<h2>Flow updates</h2>"]
    expected_updates = sum(-(-steps // FLOW_PERIOD) for steps in run.step_counts)
    expected_steps = sum(run.step_counts)
    if len(updates) != expected_updates or len(run.console_step_times) != expected_steps:
        parts.append(f'<p><strong>The console does not match this run:</strong> it shows {len(updates)} flow '
                     f'updates and {len(run.console_step_times)} time steps, the output times of Initdat make '
                     f'{expected_updates} and {expected_steps}.</p>')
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
    for record_number, record in enumerate(RECORDS, start=1):
        for name, _kind in record:
            unit, meaning = INPUT_DESCRIPTIONS.get(name, ("", ""))
            rows.append([str(record_number), html.escape(name), input_value_text(values[name]),
                         html.escape(unit), html.escape(meaning)])
    for n, time in enumerate(values["output_times"], start=1):
        rows.append(["12", html.escape(output_time_name(n)), input_value_text(time), "years",
                     f"model time of output {n}"])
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
        paths = plot_results.draw_run(run.results, scratch)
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


def write_report(run, out_path):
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
    body += [input_section(run), pictures_section(run)]
    document = ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                f"<title>{html.escape(title)}</title>\n<style>{STYLE}</style>\n</head>\n<body>\n"
                + "\n".join(body) + "\n</body>\n</html>\n")
    temporary = out_path + ".part"
    with open(temporary, "w", encoding="utf-8") as stream:
        stream.write(document)
    os.replace(temporary, out_path)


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
    options = parser.parse_args(arguments)
    out_path = options.out or os.path.join(options.run_dir, REPORT_NAME)
    try:
        run = Run(options.run_dir, options.console, options.fields)
        write_report(run, out_path)
    except (ResultFileError, InitdatError, ReportError) as error:
        print(f"report.py: error: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"report.py: error: {error.filename or out_path}: {error.strerror}", file=sys.stderr)
        return 1
    print(f"report.py: {out_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
