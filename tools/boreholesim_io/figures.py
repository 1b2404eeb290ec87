"""The headline figures of a run, defined once for every tool that shows them
(tools/report.py, the ensemble summary, verify/).

  output_spacing, output_coordinates, output_extent
                        where the columns and rows of the 101 x 101 output grids lie
  peak_temperature      the largest temperature of "temper.dat" and the model
                        time of its first record
  digits_of_value       the significant digits of a temperature from those of
                        its rise (the peak's meaningful digits)
  undisturbed_bottom_temperature
                        the undisturbed temperature at the block's bottom
  outer_face_warming    how far the heat has warmed the block's outer face
  block_max_speed       the largest Darcy speed over the whole block
  section_max_speed     the largest Darcy speed in the section of the velocity list
  max_concentration     the largest concentration of the waste zone's middle layer
  plume_reach           how far the plume reaches from the nearest well, and
  plume_vertical_reach  above and below the waste zone
  pass_figures          all the figures of one output pass of a loaded run

The plume is where the concentration, relative to the source, is at least
PLUME_THRESHOLD: a fixed dilution of the source, so that members of an
ensemble and output times compare on one scale. Distances and heights are in
metres, speeds in m/s. A figure that the files cannot give is None; a plume
that reaches no point beyond the well centres has the reach 0.
"""

import math

import numpy as np

from . import derived, field_file
from .initdat import InitdatError, record_place
from .real32 import float32
from .vocabulary import CONSTANTS

OUTPUT_POINTS = CONSTANTS["output_points"]   # columns (and rows) of the output grids
PLUME_THRESHOLD = 1.0e-6     # concentration relative to the source that marks the plume's edge
# The velocity list gives each node's speed relative to the block's largest
# speed or to this speed (m/s), whichever is larger: the program's largest
# speed starts from it.
LISTED_SPEED_FLOOR = CONSTANTS["initial_max_speed"]
# Largest difference between a grid header's extent, written with one
# decimal, and the extent of the output grid it was written from (m).
EXTENT_TOLERANCE = 0.051


# ---------------------------------------------------------------------------
# The output grids

def output_spacing(well_spacing, domain_length, record=2, spacing_name="well_spacing_x",
                   length_name="domain_length_x"):
    """The spacing (m) of the output grid along one direction, in the program's
    single precision: the grid steps to the second well column in a whole number
    of steps, steps = INT(well_spacing / domain_length x 100) and spacing =
    well_spacing / steps. Raises InitdatError where the program refuses the
    input (fewer than 1 or more than 100 steps)."""
    spacing = float32(well_spacing)
    share = float32(float32(spacing / float32(domain_length)) * 100.0)
    if not 1.0 <= share <= 100.0:
        raise InitdatError(f"{record_place(record)}: {spacing_name} ({well_spacing}) must be at least a "
                           f"hundredth of {length_name} ({domain_length}): the output grid steps to the "
                           "second well")
    return float32(spacing / float(int(share)))


def axis_spacing(values, axis):
    """output_spacing of the direction "x" or "y" of a run's input values."""
    record = 2 if axis == "x" else 3
    spacing_name, length_name = f"well_spacing_{axis}", f"domain_length_{axis}"
    return output_spacing(values[spacing_name], values[length_name], record, spacing_name, length_name)


def output_coordinates(spacing, count=OUTPUT_POINTS):
    """Positions (m) of the output columns 0 .. count - 1: n x spacing in single precision."""
    return np.array([float32(n * spacing) for n in range(count)])


def output_extent(spacing):
    """Position (m) of the last output column, 100 x spacing in single precision,
    as the grid headers give it (to one decimal)."""
    return float32(100.0 * spacing)


def extent_matches(header_extent, spacing):
    """Whether a grid header's extent is the one written for an output grid of this spacing."""
    extent = output_extent(spacing)
    return abs(header_extent - extent) <= EXTENT_TOLERANCE + 1e-6 * abs(extent)


# ---------------------------------------------------------------------------
# The figures

def peak_temperature(time_series):
    """(largest temperature in deg C, model time in years of its first record,
    record index) of the records [model time, temperature, heat] of "temper.dat"
    (centre of the first well, middle layer of the waste zone); None without a
    finite temperature."""
    best = None
    for index, (model_time, temperature) in enumerate(np.asarray(time_series)[:, :2].tolist()):
        if math.isfinite(temperature) and (best is None or temperature > best[0]):
            best = (temperature, model_time, index)
    return best


def digits_of_value(rise_digits, value, reference):
    """The significant digits of `value` (deg C) when its rise above
    `reference` has `rise_digits` of them: the rise's digits plus the digits
    the reference holds in front of it, log10(|value| / |value - reference|)."""
    return rise_digits + math.log10(max(abs(value), 1e-30) / max(abs(value - reference), 1e-30))


def undisturbed_bottom_temperature(values):
    """The undisturbed temperature at the bottom of the block (deg C): the
    surface temperature plus the geothermal gradient over the block's depth."""
    return values["surface_temperature"] + values["geothermal_gradient"] * values["domain_depth"]


def outer_face_warming(time_series, profile):
    """How far the middle layer of the waste zone has warmed at the block's
    outer face x = domain_length_x (deg C): the last point of the temperature
    profile `profile` (rows x, temperature) less the first record of "temper.dat"
    (the layer starts uniform at that temperature); 0 without a record."""
    if not len(time_series):
        return 0.0
    return float(profile[-1, 1]) - float(time_series[0, 1])


def block_max_speeds(field_path):
    """The largest Darcy speed sqrt(vx^2 + vy^2 + vz^2) over every node of the
    block at every output time of a field file ("boreholesim --fields"), in m/s."""
    with field_file.open_field_file(field_path) as data:
        return [float(field_file.darcy_speed(data, t).max()) for t in range(field_file.output_time_count(data))]


def block_max_speed_from_list(velocities):
    """The block's largest Darcy speed from a velocity list [x, height, angle,
    relative speed, vx, vz]: the speed of its fastest node divided by that
    node's speed relative to the block's largest (to the four digits the list
    holds). None when the list has no node (no node of the section is faster
    than 1e-5 of the largest, or there is no flow yet), and None when the
    block's largest speed is below LISTED_SPEED_FLOOR: the list then measures
    against the floor and tells only that the largest lies below it."""
    if len(velocities) == 0:
        return None
    relative = velocities[:, 3]
    if not np.any(np.isfinite(relative)):
        return None
    fastest = int(np.nanargmax(relative))
    if not relative[fastest] > 0.0:
        return None
    speed = float(math.hypot(velocities[fastest, 4], velocities[fastest, 5]) / relative[fastest])
    # Four digits in the speed components and the relative speed.
    if speed <= LISTED_SPEED_FLOOR * (1.0 + 1.0e-3):
        return None
    return speed


def section_max_speed(velocities):
    """The largest sqrt(vx^2 + vz^2) of a velocity list (the vertical section
    through the first well row), None when the list is empty."""
    if len(velocities) == 0:
        return None
    return float(np.max(np.hypot(velocities[:, 4], velocities[:, 5])))


def max_concentration(concentration_map):
    """The largest node concentration of the waste zone's middle layer,
    relative to the source: the upper end of the range in the header of the
    concentration map "w NN.grd" (the range of the model nodes, not of the
    resampled points)."""
    return concentration_map.value_range[1]


def plume_reach(concentration_map, xs, ys, values):
    """The largest distance (m) from the nearest of the four wells of a point
    of the concentration map inside the block (x <= domain_length_x,
    y <= domain_length_y; the map reaches beyond the block with extrapolated
    values) whose concentration is at least PLUME_THRESHOLD; 0 when none is."""
    grid_x, grid_y = np.meshgrid(xs, ys)
    inside = (grid_x <= values["domain_length_x"]) & (grid_y <= values["domain_length_y"])
    marked = inside & (concentration_map.values >= PLUME_THRESHOLD)
    if not marked.any():
        return 0.0
    distance = np.min([np.hypot(grid_x - wx, grid_y - wy) for wx, wy in derived.well_positions(values)], axis=0)
    return float(distance[marked].max())


def plume_vertical_reach(concentration_section, xs, values, dz):
    """(reach above the waste zone's top, reach below its bottom) in metres of
    the points of the section through the first well row ("c NN.grd", layer k
    at height (k - 1) dz) inside the block whose concentration is at least
    PLUME_THRESHOLD; 0 where the plume stays within the zone or no point reaches
    the threshold."""
    marked = (concentration_section.values >= PLUME_THRESHOLD) & (np.asarray(xs) <= values["domain_length_x"])
    if not marked.any():
        return 0.0, 0.0
    heights = np.arange(concentration_section.rows) * float(dz)
    rows = np.nonzero(marked.any(axis=1))[0]
    zone_bottom = values["domain_depth"] - values["zone_bottom_depth"]
    zone_top = zone_bottom + values["zone_length"]
    return max(float(heights[rows.max()]) - zone_top, 0.0), max(zone_bottom - float(heights[rows.min()]), 0.0)


class PassFigures:
    """The figures of one output pass (see the functions of the same names)."""

    def __init__(self, block_max_speed, block_speed_source, section_max_speed, max_concentration,
                 plume_reach, plume_above, plume_below):
        self.block_max_speed = block_max_speed          # m/s, or None
        self.block_speed_source = block_speed_source    # "field file" or "velocity list"
        self.section_max_speed = section_max_speed      # m/s, or None
        self.max_concentration = max_concentration      # relative to the source
        self.plume_reach = plume_reach                  # m from the nearest well
        self.plume_above = plume_above                  # m above the waste zone
        self.plume_below = plume_below                  # m below the waste zone


def pass_figures(run, results):
    """The figures of output pass `results` of a run loaded by
    boreholesim_io.runs.load_run. The block's largest speed comes from the
    run's field file when it has one, else from the velocity list."""
    if run.block_speeds is not None and results.number <= len(run.block_speeds):
        speed, source = run.block_speeds[results.number - 1], "field file"
    else:
        speed, source = block_max_speed_from_list(results.velocities), "velocity list"
    above, below = plume_vertical_reach(results.concentration_section, run.map_x, run.values, run.dz)
    return PassFigures(speed, source, section_max_speed(results.velocities),
                       max_concentration(results.concentration_map),
                       plume_reach(results.concentration_map, run.map_x, run.map_y, run.values), above, below)
