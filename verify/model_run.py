"""Running the simulator on a case and reading what it writes.

A case is a directory holding an "Initdat". `run_case` copies it into a work
directory, runs the program there and returns a `Run` with the run parameters,
the time series "temper.dat", the temperature profiles "tprofile NN.dat" and
the temperature maps "t NN.grd" of every output time, read and checked by the
tools' run loader (boreholesim_io.runs).

The node coordinates come from the run itself: "tprofile NN.dat" lists x(i)
for every node column. The grid builder lays y by the same rule as x, so for a
case with the same well spacing, block length and node count along x and y,
y(j) = x(j); the verification cases are laid out that way and `Run` insists on
it. From x and y follow what the files do not show directly: the control
areas of the nodes, the share of each control area inside a well (sampled on
the same 10 x 10 points per control area as the grid builder) and the linear
maps from the nodes onto the 101 x 101 output grid of the temperature maps.
"""

import argparse
import os
import shutil
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))

from boreholesim_io import derived, figures, initdat, runs  # noqa: E402
from boreholesim_io.vocabulary import CONSTANTS, numbered_file_name, run_file  # noqa: E402
from boreholesim_io.real32 import float32  # noqa: E402

SKIP = 77  # exit status that CTest reports as a skipped test
SECONDS_PER_YEAR = CONSTANTS["seconds_per_year"]
WATER_HEAT_CAPACITY = CONSTANTS["water_heat_capacity"]  # J/(kg K)
GRAVITY = CONSTANTS["gravity"]
SURFACE_PRESSURE = CONSTANTS["surface_pressure"]
INITDAT = run_file("input_file_name")

def find_program(variable, name):
    """The program named by the environment variable, else build/<name> under
    the source directory; None if neither exists."""
    candidates = []
    if os.environ.get(variable):
        candidates.append(os.environ[variable])
    source = os.environ.get("BOREHOLESIM_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    candidates.append(os.path.join(source, "build", name))
    for path in candidates:
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def read_initdat(path):
    """Run parameters of an "Initdat" (names as in the README's input table,
    "output_times" the list of output times), the reals as written; also the
    derived quantities that the verification needs, in single precision as the
    program forms them."""
    values = initdat.read_initdat(path)
    # The closed-form solutions take the reals as written; the grid and the
    # layers below follow from the single-precision values the program holds.
    params = {name: values[name] if kind == initdat.INTEGER else values.decimal_value(name)
              for record in initdat.RECORDS for name, kind in record}
    params["output_times"] = [values.decimal_value(initdat.output_time_name(n))
                              for n in range(1, max(values["output_count"], 0) + 1)]
    params["dz"] = derived.layer_spacing(values)
    params["zone_first_layer"], params["zone_last_layer"], params["zone_mid_layer"] = derived.waste_zone_layers(values)
    params["solid_fraction"] = float32(1.0 - values["porosity"])
    params["rock_rho_c"] = float32(values["rock_heat_capacity"] * values["rock_density"])
    return params


def step_counts(output_times):
    """Time steps of one year that the run makes before each output time."""
    return derived.steps_before_outputs({"output_times": [float32(t) for t in output_times]})


def printed_resolution(values, significant=4):
    """Half a unit in the last digit of values printed with `significant`
    significant digits in E format (.dddd E+ee): the rounding of the maps."""
    values = np.abs(np.asarray(values, dtype=float))
    exponent = np.floor(np.log10(np.where(values > 0, values, 1.0))) + 1
    return 0.5 * 10.0 ** (exponent - significant)


def control_widths(coordinates):
    """Width of each node's control interval: node 1 from 0 to half way to
    node 2, inner nodes between the midpoints to their neighbours, the last
    node from the midpoint to its left neighbour to itself."""
    x = np.asarray(coordinates, dtype=float)
    mid = 0.5 * (x[1:] + x[:-1])
    left = np.concatenate(([x[0]], mid))
    right = np.concatenate((mid, [x[-1]]))
    return right - left


def well_coverage(x, y, well_radius, well_column, well_row):
    """Share of each node's control area inside a well, sampled on 10 x 10
    points per control area in single precision as the grid builder does,
    zero in the last column and row; and the number (1..4) of the well that
    covers it, 0 for none."""
    f32 = np.float32
    x = np.asarray(x, dtype=f32)
    y = np.asarray(y, dtype=f32)
    nx, ny = x.size, y.size
    centres = [(0, 0), (well_column - 1, 0), (0, well_row - 1), (well_column - 1, well_row - 1)]
    radius_squared = f32(well_radius) * f32(well_radius)

    def starts_and_widths(c):
        start = np.empty(c.size - 1, dtype=f32)
        width = np.empty(c.size - 1, dtype=f32)
        start[0] = f32(0.0)
        width[0] = c[1] / f32(20.0)
        start[1:] = (c[:-2] + c[1:-1]) / f32(2.0)
        width[1:] = (c[2:] - c[:-2]) / f32(20.0)
        return start, width

    x0, sx = starts_and_widths(x)
    y0, sy = starts_and_widths(y)
    offsets = (np.arange(1, 11, dtype=f32) - f32(0.5))
    xs = offsets[None, :] * sx[:, None] + x0[:, None]  # [i, p]
    ys = offsets[None, :] * sy[:, None] + y0[:, None]  # [j, q]
    inside = np.zeros((nx - 1, ny - 1, 10, 10), dtype=bool)
    index = np.zeros((nx, ny), dtype=int)
    for well, (ci, cj) in enumerate(centres, start=1):
        dx2 = (xs - x[ci]) * (xs - x[ci])
        dy2 = (ys - y[cj]) * (ys - y[cj])
        hit = (dy2[None, :, None, :] + dx2[:, None, :, None]) <= radius_squared
        inside |= hit
        index[:-1, :-1][hit.any(axis=(2, 3))] = well
    coverage = np.zeros((nx, ny))
    coverage[:-1, :-1] = inside.sum(axis=(2, 3)) / 100.0
    return coverage, index


def output_map(coordinates, spacing_node, domain_length):
    """Output-grid spacing and, for the 101 output columns, the node interval k
    (0-based) and weight w with which the maps interpolate between nodes k, k+1."""
    f32 = np.float32
    x = np.asarray(coordinates, dtype=f32)
    spacing = f32(figures.output_spacing(float(x[spacing_node]), domain_length))
    interval = np.empty(figures.OUTPUT_POINTS, dtype=int)
    weight = np.empty(figures.OUTPUT_POINTS)
    for io, output_x in enumerate(figures.output_coordinates(spacing)):
        xo = f32(output_x)
        k = x.size - 2
        for kk in range(x.size - 1):
            if x[kk] <= xo <= x[kk + 1]:
                k = kk
                break
        interval[io] = k
        weight[io] = float(f32(f32(xo - x[k]) / f32(x[k + 1] - x[k])))
    return float(spacing), interval, weight


def interpolation_matrix(nodes, interval, weight):
    """Matrix M with M @ node_values = the values at the output columns."""
    M = np.zeros((interval.size, nodes))
    M[np.arange(interval.size), interval] = 1.0 - weight
    M[np.arange(interval.size), interval + 1] += weight
    return M


class Run:
    """A finished run of a case: parameters, grid and result files."""

    def __init__(self, directory):
        self.directory = directory
        self.params = read_initdat(os.path.join(directory, INITDAT))
        p = self.params
        for a, b in (("well_spacing_x", "well_spacing_y"), ("domain_length_x", "domain_length_y"), ("nx", "ny")):
            if p[a] != p[b]:
                raise ValueError("the verification cases lay y like x: %s must equal %s" % (a, b))
        self.steps = step_counts(p["output_times"])
        loaded = runs.load_run(directory)
        # Model time (years), temperature at the centre of well 1 in the middle
        # layer of the waste zone (C), heat production (W/m^3).
        self.temper = loaded.time_series
        # Temperature (C) along y = 0 in the middle layer, and the map of that layer.
        self.profiles = [output.profile[:, 1] for output in loaded.passes]
        self.maps = [output.temperature_map.values for output in loaded.passes]
        self.x = loaded.passes[-1].profile[:, 0]
        self.y = self.x.copy()
        if self.x.size != p["nx"]:
            raise ValueError("the profile holds %d nodes, nx is %d" % (self.x.size, p["nx"]))
        self.well_column = int(np.argmin(np.abs(self.x - p["well_spacing_x"]))) + 1
        self.well_row = self.well_column
        self.coverage, self.well_index = well_coverage(self.x, self.y, p["well_radius"], self.well_column, self.well_row)
        spacing, interval, weight = output_map(self.x, self.well_column - 1, p["domain_length_x"])
        self.output_spacing = spacing
        self.output_interval = interval
        self.output_weight = weight
        self.output_matrix = interpolation_matrix(p["nx"], interval, weight)
        # Positions of the output columns (and rows: y is laid like x) (m).
        self.output_x = loaded.map_x
        self.initial_temperature = float(self.temper[0, 1])

    def map_of_nodes(self, node_values):
        """The bilinear resampling of node values [i, j] onto the 101 x 101
        output grid, as [row (y), column (x)]."""
        return self.output_matrix @ np.asarray(node_values).T @ self.output_matrix.T

    def step_powers(self):
        """Heat production (W/m^3) of every time step: the third item of the
        record written after the step (the first record is the extra one with
        the initial temperature)."""
        return self.temper[1:, 2]


def run_case(case_directory, work_directory, executable):
    """Runs the program on the case's "Initdat" in the work directory."""
    os.makedirs(work_directory, exist_ok=True)
    for name in os.listdir(work_directory):
        path = os.path.join(work_directory, name)
        if os.path.isfile(path):
            os.remove(path)
    shutil.copy(os.path.join(case_directory, INITDAT), os.path.join(work_directory, INITDAT))
    completed = subprocess.run([executable], cwd=work_directory, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if completed.returncode != 0:
        sys.stdout.write(completed.stdout.decode(errors="replace")[-2000:])
        sys.stdout.write(completed.stderr.decode(errors="replace")[-2000:])
        raise RuntimeError("%s ended with status %d" % (executable, completed.returncode))
    for name in (run_file("time_series_file_name"), numbered_file_name("temperature_profile_file", 1),
                 numbered_file_name("temperature_map_file", 1)):
        if not os.path.isfile(os.path.join(work_directory, name)):
            raise RuntimeError("%s ran on %s but wrote no \"%s\"" % (executable, case_directory, name))
    return Run(work_directory)


def prepare_run(args):
    """The run that a check works on: an existing run directory (--run), or a
    new run of the case (--case) in the work directory. None (with a message)
    when the program is not there."""
    if args.run:
        return Run(args.run)
    executable = find_program("BOREHOLESIM_EXECUTABLE", "boreholesim")
    if executable is None:
        print("SKIPPED: the program boreholesim is not built")
        return None
    work = os.path.abspath(args.work or os.path.join("verify_run", os.path.basename(os.path.normpath(args.case))))
    return run_case(args.case, work, executable)


def checked_run(description, run_help):
    """The command line of a check against a run (--case, --work, --run):
    (exit status, run, property printer), with the status None when the check
    can go on; SKIP where the program or the property printer is not built,
    1 (after a message) where the run fails or its files cannot be read."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--case", help="directory holding the case's Initdat")
    parser.add_argument("--work", help="directory to run the case in")
    parser.add_argument("--run", help=run_help)
    args = parser.parse_args()
    if not (args.case or args.run):
        parser.error("give --case or --run")
    property_program = find_program("BOREHOLESIM_PROPERTY_VALUES", "boreholesim_property_values")
    if property_program is None:
        print("SKIPPED: the property printer boreholesim_property_values is not built")
        return SKIP, None, None
    try:
        run = prepare_run(args)
    except (RuntimeError, ValueError, OSError) as error:
        print("FAILED: %s" % error)
        return 1, None, None
    if run is None:
        return SKIP, None, None
    return None, run, property_program


def model_density(property_program, pressures, temperatures):
    """liquid_density of the model (kg/m^3) at the given pressures (Pa) and
    temperatures (C), from the property printer."""
    lines = "".join("%.9g %.9g\n" % (p, t) for p, t in zip(np.ravel(pressures), np.ravel(temperatures)))
    result = subprocess.run([property_program], input=lines, capture_output=True, text=True, check=True)
    values = np.array([float(line.split()[2]) for line in result.stdout.splitlines()])
    return values.reshape(np.shape(temperatures))


def reference_column(params, property_program):
    """Undisturbed temperature (C), hydrostatic pressure (Pa) and water density
    (kg/m^3) of the layers k = 1..nz (index k - 1). The temperature is the
    program's single-precision sum of dz x gradient from the surface down;
    the pressure sums the density of the layer above times g dz, with the
    density from the model's correlation (the program reads it from its table,
    which differs by far less than the verification resolves)."""
    f32 = np.float32
    nz = params["nz"]
    dz = f32(params["dz"])
    temperature = np.empty(nz, dtype=f32)
    temperature[nz - 1] = f32(params["surface_temperature"])
    step = f32(dz * f32(params["geothermal_gradient"]))
    for k in range(nz - 2, -1, -1):
        temperature[k] = f32(temperature[k + 1] + step)
    temperature = temperature.astype(float)
    depth = (nz - 1 - np.arange(nz)) * float(dz)
    pressure = SURFACE_PRESSURE + 1000.0 * GRAVITY * depth
    pressure[nz - 1] = SURFACE_PRESSURE
    for _ in range(4):
        density = model_density(property_program, pressure, temperature)
        for k in range(nz - 2, -1, -1):
            pressure[k] = pressure[k + 1] + density[k + 1] * GRAVITY * float(dz)
    return temperature, pressure, density


def bulk_heat_capacity(params, water_density):
    """Cb = rock_rho_c (1 - porosity) + water density x 4200 x porosity (J/(m^3 K))."""
    return (params["rock_rho_c"] * params["solid_fraction"]
            + np.asarray(water_density) * WATER_HEAT_CAPACITY * params["porosity"])


def source_geometry(params):
    """The waste zone as the heat step places it: the layers zone_first_layer ..
    zone_last_layer, each a control interval dz thick around its node. Returns
    (half-length h of the heated interval, height of the middle layer above the
    interval's centre) in metres."""
    dz = params["dz"]
    first, last, mid = params["zone_first_layer"], params["zone_last_layer"], params["zone_mid_layer"]
    half_length = 0.5 * (last - first + 1) * dz
    offset = (mid - 0.5 * (first + last)) * dz
    return half_length, offset
