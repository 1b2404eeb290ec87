"""A finished run read whole: its "Initdat", the files of every output pass
(or of the last one only), the pressure section and "temper.dat", checked
against each other before any tool uses them; and the run's field file when
the directory holds one written from the same "Initdat".

    run = load_run(RUN_DIR)                     # every output pass
    run = load_run(RUN_DIR, last_pass_only=True)

No result file holds the model time; it is recomputed from the output times
the way the program's clock runs (boreholesim_io.derived) and checked against
the number of "temper.dat" records. The positions of the output grids' columns
and rows come from "Initdat" by the program's rule (boreholesim_io.figures);
a grid whose header extent differs belongs to another run. A missing,
malformed or mismatched file raises ResultFileError naming it; input the
program refuses raises InitdatError.
"""

import glob
import os

import numpy as np

from . import derived, field_file, figures, vocabulary
from .initdat import read_initdat
from .results import (PRESSURE_GRID_NAME, TIME_SERIES_NAME, ResultFileError, concentration_map_name,
                      concentration_section_name, profile_name, read_dsaa_grid, read_profile, read_text,
                      read_time_series, read_velocity_list, require_regular_file, temperature_map_name, velocity_name)

INITDAT_NAME = vocabulary.run_file("input_file_name")


class PassResults:
    """The files of one output pass."""

    def __init__(self, number, model_time, temperature_map, concentration_section,
                 concentration_map, profile, velocities):
        self.number = number                                  # output pass 1 .. output_count
        self.model_time = model_time                          # model time at the end of the pass (years)
        self.temperature_map = temperature_map                # "t NN.grd" (deg C)
        self.concentration_section = concentration_section    # "c NN.grd" (relative to the source)
        self.concentration_map = concentration_map            # "w NN.grd" (relative to the source)
        self.profile = profile                                # "tprofile NN.dat": [x (m), temperature]
        self.velocities = velocities                          # "veloc NN.dat" records


class RunResults:
    def __init__(self, values, passes, pressure_section, time_series, fields_path=None, block_speeds=None):
        self.values = values                        # the Initdat
        self.passes = passes                        # PassResults of the passes read
        self.pressure_section = pressure_section    # "press.grd" of the last pass, None without passes
        self.time_series = time_series              # "temper.dat": [model time, temperature, heat]
        self.fields_path = fields_path              # the run's field file, or None
        self.block_speeds = block_speeds            # largest Darcy speed of each output time from it (m/s)
        self.dz = derived.layer_spacing(values)
        self.zone_first_layer, self.zone_last_layer, self.zone_mid_layer = derived.waste_zone_layers(values)
        self.step_counts = derived.steps_per_pass(values)
        self.end_times = derived.pass_end_times(self.step_counts)
        self.map_x = figures.output_coordinates(figures.axis_spacing(values, "x"))   # output columns (m)
        self.map_y = figures.output_coordinates(figures.axis_spacing(values, "y"))   # output rows (m)

    @property
    def mid_layer_height(self):
        return (self.zone_mid_layer - 1) * self.dz


def find_field_file(run_dir):
    """A NetCDF field file in run_dir written from the run's "Initdat" (its
    attribute Initdat holds the same text), or None; None as well where
    python3-netcdf4 is missing."""
    candidates = sorted(glob.glob(os.path.join(run_dir, "*.nc")))
    if not candidates:
        return None
    if not field_file.reader_available():
        return None
    initdat_text = read_text(os.path.join(run_dir, INITDAT_NAME))
    for path in candidates:
        if not os.path.isfile(path):
            continue
        require_regular_file(path)
        try:
            with field_file.open_field_file(path) as data:
                if getattr(data, field_file.INITDAT_ATTRIBUTE, None) == initdat_text:
                    return path
        except (OSError, RuntimeError) as error:
            # A damaged or truncated file may be this run's: no figure is
            # shown rather than figures without the block's.
            raise ResultFileError(path, f"a damaged or truncated NetCDF file ({error}); "
                                        "remove it or name the field file with --fields") from None
    return None


def read_block_speeds(path):
    """figures.block_max_speeds of a field file; ResultFileError when it cannot be read."""
    require_regular_file(path)
    try:
        return figures.block_max_speeds(path)
    except ImportError:
        raise ResultFileError(path, "reading a field file needs python3-netcdf4") from None
    except (OSError, RuntimeError, KeyError, IndexError) as error:
        raise ResultFileError(path, f"not a readable field file of boreholesim ({error})") from None


def read_output_grid(path, spacing_x, spacing_y=None):
    """A DSAA grid of the output grid, checked against the extents the
    program writes for it (along y only for a horizontal map)."""
    grid = read_dsaa_grid(path)
    checks = [("x", grid.x_range[1], spacing_x)] + ([("y", grid.y_range[1], spacing_y)] if spacing_y else [])
    for axis, extent, spacing in checks:
        if not figures.extent_matches(extent, spacing):
            raise ResultFileError(path, f"its {axis} extent {extent} differs from the output grid of Initdat "
                                        f"({figures.output_extent(spacing):.1f} m): the file belongs to another run")
    return grid


def adaptive_series_complete(time_series, output_times):
    """Whether a time series is a complete one of the implicit scheme
    (--scheme=implicit), whose steps are its own: the initial record at time
    0, then one record per step at the step's end time, the times increasing
    and every output time of Initdat among them."""
    if len(time_series) < 2 or time_series[0, 0] != 0.0:
        return False
    times = time_series[:, 0]
    if not np.all(np.diff(times) > 0.0):
        return False
    return all(np.any(np.isclose(times, float(np.float32(end)), rtol=1e-6, atol=0.0)) for end in output_times)


def load_run(run_dir, fields_path=None, last_pass_only=False):
    """Reads and checks every file of a finished run (of the last output pass
    only with last_pass_only); fields_path names the run's field file (default:
    one that find_field_file finds)."""
    values = read_initdat(os.path.join(run_dir, INITDAT_NAME))
    # The same quantities the simulator derives; they fail here on input it rejects.
    derived.layer_spacing(values)
    derived.waste_zone_layers(values)
    spacing_x, spacing_y = figures.axis_spacing(values, "x"), figures.axis_spacing(values, "y")
    step_counts = derived.steps_per_pass(values)
    output_count = max(values["output_count"], 0)
    end_times = derived.pass_end_times(step_counts)

    series_path = os.path.join(run_dir, TIME_SERIES_NAME)
    time_series = read_time_series(series_path) if output_count > 0 else np.empty((0, 3))
    expected = derived.expected_time_series_records(step_counts)
    if len(time_series) != expected and not adaptive_series_complete(
            time_series, [float(t) for t in values["output_times"][:output_count]]):
        raise ResultFileError(series_path, f"{len(time_series)} records, but the output times of Initdat "
                                           f"make {expected}: the run is unfinished or had another Initdat")

    passes = []
    first = output_count if last_pass_only else 1
    for number in range(max(first, 1), output_count + 1):
        temperature_map = read_output_grid(os.path.join(run_dir, temperature_map_name(number)), spacing_x, spacing_y)
        section_path = os.path.join(run_dir, concentration_section_name(number))
        section = read_output_grid(section_path, spacing_x)
        if section.rows != values["nz"]:
            raise ResultFileError(section_path, f"{section.rows} rows, but Initdat has nz = {values['nz']}: "
                                                "the file belongs to another run")
        concentration_map = read_output_grid(os.path.join(run_dir, concentration_map_name(number)),
                                             spacing_x, spacing_y)
        profile_path = os.path.join(run_dir, profile_name(number))
        profile = read_profile(profile_path)
        if len(profile) != values["nx"]:
            raise ResultFileError(profile_path, f"{len(profile)} records, but Initdat has nx = {values['nx']}: "
                                                "the file is truncated or belongs to another run")
        velocities = read_velocity_list(os.path.join(run_dir, velocity_name(number)))
        passes.append(PassResults(number, end_times[number - 1], temperature_map, section,
                                  concentration_map, profile, velocities))

    pressure_section = None
    if output_count > 0:
        pressure_path = os.path.join(run_dir, PRESSURE_GRID_NAME)
        pressure_section = read_output_grid(pressure_path, spacing_x)
        if pressure_section.rows < values["nz"]:
            raise ResultFileError(pressure_path, f"{pressure_section.rows} rows, fewer than the "
                                                 f"nz = {values['nz']} layers of Initdat")
    fields_path = fields_path or find_field_file(run_dir)
    block_speeds = read_block_speeds(fields_path) if fields_path else None
    return RunResults(values, passes, pressure_section, time_series, fields_path, block_speeds)
