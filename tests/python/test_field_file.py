#!/usr/bin/python3
"""The field file of "boreholesim --fields FILE": structure, agreement with the
text result files of the same run, readers (xarray, ncdump, VTK), the command
line and the replacement of an older file.

Runs the built program (BOREHOLESIM_EXECUTABLE) on examples/small of the source
tree (BOREHOLESIM_SOURCE_DIR) in scratch directories.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

SOURCE_DIR = os.environ.get("BOREHOLESIM_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))

from boreholesim_io import derived, field_file, figures, files, read_initdat, results  # noqa: E402

EXECUTABLE = os.environ.get("BOREHOLESIM_EXECUTABLE", os.path.join(SOURCE_DIR, "build", "boreholesim"))
SMALL_INITDAT = os.path.join(SOURCE_DIR, "examples", "small", "Initdat")
FIELD_FILE = "fields.nc"
FIELD_NAMES = ("temperature", "concentration", "pressure_deviation", "density", "viscosity",
               "velocity_x", "velocity_y", "velocity_z")
UNITS = {"temperature": "degree_Celsius", "concentration": "1", "pressure_deviation": "Pa",
         "density": "kg m-3", "viscosity": "Pa s", "velocity_x": "m s-1", "velocity_y": "m s-1",
         "velocity_z": "m s-1", "x": "m", "y": "m", "z": "m"}


def run_program(directory, *arguments, timeout=300):
    with open(os.path.join(directory, "console.txt"), "wb") as console:
        completed = subprocess.run([EXECUTABLE, *arguments], cwd=directory, stdin=subprocess.DEVNULL,
                                   stdout=console, stderr=subprocess.PIPE, timeout=timeout)
    return completed.returncode, completed.stderr.decode(errors="replace")


def scratch_run(initdat_text=None):
    directory = tempfile.mkdtemp(prefix="fields_")
    if initdat_text is None:
        shutil.copy(SMALL_INITDAT, os.path.join(directory, "Initdat"))
    else:
        with open(os.path.join(directory, "Initdat"), "w") as handle:
            handle.write(initdat_text)
    return directory


def edited_small_initdat(output_record):
    with open(SMALL_INITDAT) as handle:
        lines = handle.read().splitlines(keepends=True)
    lines[11] = output_record + "\n"
    return "".join(lines)


def as_listed(value):
    """A 32-bit value with the seven significant digits of a list-directed record."""
    return float("%.6e" % float(value))


def as_gridded(value):
    """A 32-bit value with the four significant digits of a grid record (E11.4)."""
    return float("%.3e" % float(value))


def node_columns_of_output_map(coordinates, well_node, domain_length):
    """(output column, node) pairs where the output grid falls exactly on a node,
    so that the grid file holds the node's value itself (the map of the program,
    in its single-precision arithmetic)."""
    positions = figures.output_coordinates(figures.output_spacing(float(coordinates[well_node]), domain_length))
    pairs = []
    for column, position in enumerate(positions):
        matches = np.nonzero(coordinates == np.float32(position))[0]
        if matches.size:
            pairs.append((column, int(matches[0])))
    return pairs


class SmallExample(unittest.TestCase):
    """One run of examples/small with the field file and one without."""

    @classmethod
    def setUpClass(cls):
        cls.with_fields = scratch_run()
        cls.without_fields = scratch_run()
        status, error = run_program(cls.with_fields, "--fields", FIELD_FILE)
        assert status == 0, error
        status, error = run_program(cls.without_fields)
        assert status == 0, error
        cls.values = read_initdat(os.path.join(cls.with_fields, "Initdat"))
        cls.path = os.path.join(cls.with_fields, FIELD_FILE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.with_fields)
        shutil.rmtree(cls.without_fields)

    def open_dataset(self):
        import xarray
        return xarray.open_dataset(self.path, decode_times=False)

    def test_every_other_file_and_the_console_are_unchanged(self):
        names = sorted(os.listdir(self.without_fields))
        self.assertEqual(sorted(set(os.listdir(self.with_fields)) - {FIELD_FILE}), names)
        for name in names:
            with self.subTest(file=name):
                with open(os.path.join(self.with_fields, name), "rb") as a, \
                        open(os.path.join(self.without_fields, name), "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_dimensions_coordinates_and_units(self):
        values = self.values
        with self.open_dataset() as data:
            self.assertEqual(dict(data.sizes), {"time": values["output_count"], "z": values["nz"],
                                                "y": values["ny"], "x": values["nx"], "well": 4})
            for name in FIELD_NAMES:
                with self.subTest(field=name):
                    variable = data[name]
                    self.assertEqual(variable.dims, ("time", "z", "y", "x"))
                    self.assertEqual(variable.dtype, np.float32)
                    self.assertEqual(variable.attrs["units"], UNITS[name])
                    self.assertTrue(variable.attrs["long_name"])
                    self.assertEqual(variable.encoding["chunksizes"], (1, 1, values["ny"], values["nx"]))
                    self.assertTrue(variable.encoding["zlib"] and variable.encoding["shuffle"])
            for name in ("x", "y", "z"):
                self.assertEqual(data[name].attrs["units"], UNITS[name])
            self.assertEqual(data["z"].attrs["positive"], "up")

            # z: height above the bottom, (k - 1) dz in single precision.
            dz = derived.layer_spacing(values)
            heights = np.float32(np.arange(values["nz"], dtype=np.float32) * np.float32(dz))
            np.testing.assert_array_equal(data["z"].values, heights)
            # x: the node columns of the temperature profiles.
            profile = results.read_profile(os.path.join(self.with_fields, "tprofile 1.dat"))
            np.testing.assert_array_equal([as_listed(v) for v in data["x"].values], profile[:, 0])
            self.assertEqual(data["x"].values[0], 0.0)
            self.assertEqual(data["y"].values[0], 0.0)
            # time: the clock at the end of each pass.
            expected = derived.pass_end_times(derived.steps_per_pass(values))
            np.testing.assert_array_equal(data["time"].values, np.float32(expected))
            # The wells and the waste zone.
            np.testing.assert_array_equal(np.stack([data["well_x"].values, data["well_y"].values], axis=1),
                                          np.float32(derived.well_positions(values)))
            self.assertEqual(float(data["well_radius"]), values["well_radius"])
            bottom = np.float32(values["domain_depth"] - values["zone_bottom_depth"])
            self.assertEqual(float(data["waste_zone_bottom"]), bottom)
            self.assertEqual(float(data["waste_zone_top"]), np.float32(bottom + np.float32(values["zone_length"])))
            middle = derived.waste_zone_layers(values)[2]
            self.assertEqual(float(data["waste_zone_middle_layer"]), heights[middle - 1])

            self.assertEqual(data.attrs["Conventions"], "CF-1.8")
            self.assertTrue(data.attrs["source"].startswith("boreholesim "))
            with open(os.path.join(self.with_fields, "Initdat")) as handle:
                self.assertEqual(data.attrs["Initdat"], handle.read())

    def test_well_temperature_is_the_time_series_record_of_each_pass(self):
        values = self.values
        middle = derived.waste_zone_layers(values)[2]
        series = results.read_time_series(os.path.join(self.with_fields, "temper.dat"))
        steps = derived.steps_per_pass(values)
        last_records = np.cumsum(steps) + (1 if steps[0] > 0 else 0) - 1
        with self.open_dataset() as data:
            well_temperature = data["temperature"].values[:, middle - 1, 0, 0]
        for output, record in enumerate(last_records):
            with self.subTest(output_time=output + 1):
                self.assertEqual(as_listed(well_temperature[output]), series[record, 1])

    def test_middle_layer_and_section_are_the_grid_files_at_the_nodes(self):
        values = self.values
        middle = derived.waste_zone_layers(values)[2]
        with self.open_dataset() as data:
            x, y = data["x"].values, data["y"].values
            fields = {name: data[name].values for name in ("temperature", "concentration")}
        well_column = int(np.nonzero(x == np.float32(values["well_spacing_x"]))[0][0])
        well_row = int(np.nonzero(y == np.float32(values["well_spacing_y"]))[0][0])
        columns = node_columns_of_output_map(x, well_column, values["domain_length_x"])
        rows = node_columns_of_output_map(y, well_row, values["domain_length_y"])
        # At least the first well and the second well column and row.
        self.assertGreaterEqual(len(columns), 2)
        self.assertGreaterEqual(len(rows), 2)
        for output in range(values["output_count"]):
            number = "%2d" % (output + 1)
            maps = {"temperature": results.read_dsaa_grid(os.path.join(self.with_fields, f"t{number}.grd")),
                    "concentration": results.read_dsaa_grid(os.path.join(self.with_fields, f"w{number}.grd"))}
            for name, grid in maps.items():
                for row, j in rows:
                    for column, i in columns:
                        with self.subTest(output_time=output + 1, field=name, node=(i + 1, j + 1)):
                            self.assertEqual(as_gridded(fields[name][output, middle - 1, j, i]),
                                             grid.values[row, column])
            section = results.read_dsaa_grid(os.path.join(self.with_fields, f"c{number}.grd"))
            self.assertEqual(section.rows, values["nz"])
            for k in range(values["nz"]):
                for column, i in columns:
                    with self.subTest(output_time=output + 1, layer=k + 1, node=i + 1):
                        self.assertEqual(as_gridded(fields["concentration"][output, k, 0, i]),
                                         section.values[k, column])

    def test_ncdump_lists_the_cf_attributes(self):
        if shutil.which("ncdump") is None:
            self.skipTest("ncdump (netcdf-bin) is not installed")
        header = subprocess.run(["ncdump", "-h", self.path], capture_output=True, text=True, check=True).stdout
        for line in (':Conventions = "CF-1.8" ;', 'time = UNLIMITED ;', 'z:positive = "up" ;',
                     'temperature:units = "degree_Celsius" ;', 'temperature:standard_name = ',
                     'velocity_z:units = "m s-1" ;', 'pressure_deviation:long_name = ', ':title = ',
                     ':source = "boreholesim ', ':history = ', ':Initdat = '):
            with self.subTest(line=line):
                self.assertIn(line, header)

    def test_vtk_reader_sees_the_block_and_the_output_times(self):
        try:
            import vtk
        except ImportError:
            self.skipTest("VTK for Python (python3-vtk9) is not installed")
        reader = vtk.vtkNetCDFCFReader()
        reader.SetFileName(self.path)
        # Node values on a Cartesian block: points at the node coordinates.
        reader.SphericalCoordinatesOff()
        reader.UpdateMetaData()
        for index in range(reader.GetNumberOfVariableArrays()):
            name = reader.GetVariableArrayName(index)
            reader.SetVariableArrayStatus(name, 1 if name in FIELD_NAMES else 0)
        reader.UpdateInformation()
        information = reader.GetOutputInformation(0)
        times = information.Get(vtk.vtkStreamingDemandDrivenPipeline.TIME_STEPS())
        reader.Update()
        output = reader.GetOutput()
        with self.open_dataset() as data:
            np.testing.assert_allclose(times, data["time"].values, rtol=1e-6)
            self.assertEqual(output.GetDimensions(), (self.values["nx"], self.values["ny"], self.values["nz"]))
            bounds = output.GetBounds()
            np.testing.assert_allclose(bounds, [0.0, data["x"].values[-1], 0.0, data["y"].values[-1],
                                                0.0, data["z"].values[-1]], rtol=1e-6)
        arrays = {output.GetPointData().GetArrayName(n) for n in range(output.GetPointData().GetNumberOfArrays())}
        self.assertEqual(arrays, set(FIELD_NAMES))


    def test_the_tools_reader_finds_every_name_it_declares(self):
        # The names the tools read by, against the file the program writes:
        # a rename on either side fails here, not silently in a tool.
        with field_file.open_field_file(self.path) as data:
            declared = [field_file.TIME, field_file.X, field_file.Y, field_file.Z, field_file.TEMPERATURE,
                        field_file.REFERENCE_TEMPERATURE, field_file.CONCENTRATION, field_file.PRESSURE_DEVIATION,
                        *field_file.VELOCITY, field_file.WELL_X, field_file.WELL_Y, field_file.WELL_RADIUS,
                        field_file.WASTE_ZONE_BOTTOM, field_file.WASTE_ZONE_TOP, field_file.WASTE_ZONE_MIDDLE_LAYER]
            self.assertEqual([name for name in declared if name not in data.variables], [])
            self.assertIn(field_file.INITDAT_ATTRIBUTE, data.ncattrs())
            self.assertEqual(field_file.output_time_count(data), self.values["output_count"])
            speed = field_file.darcy_speed(data, 1)
            self.assertEqual(speed.shape, (self.values["nz"], self.values["ny"], self.values["nx"]))
            self.assertTrue(np.all(speed >= np.abs(field_file.node_values(data, field_file.VELOCITY[2], 1))))
        fifo = os.path.join(self.with_fields, "waiting.nc")
        os.mkfifo(fifo)
        self.addCleanup(os.unlink, fifo)
        with self.assertRaises(files.FileKindError):
            field_file.open_field_file(fifo)

    def test_plume_picture_is_drawn(self):
        out = os.path.join(self.with_fields, "plume.png")
        completed = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "plot_fields.py"), self.path,
                                    "--time", "2", "--out", out], capture_output=True, text=True, timeout=300)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        import matplotlib.image
        pixels = matplotlib.image.imread(out)
        self.assertEqual(pixels.shape[:2], (900, 1200))
        completed = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "plot_fields.py"), self.path,
                                    "--time", "3", "--out", out], capture_output=True, text=True, timeout=300)
        self.assertEqual(completed.returncode, 1)
        self.assertIn("not 3", completed.stderr)


class CommandLineAndReplacement(unittest.TestCase):
    """The option's errors, and when an older file of the name is replaced."""

    def setUp(self):
        self.directory = scratch_run()

    def tearDown(self):
        shutil.rmtree(self.directory)

    def test_missing_or_colliding_file_name_is_a_usage_error(self):
        for arguments in (["--fields"], ["--fields", ""], ["--fields", "temper.dat"],
                          ["--fields", os.path.join(self.directory, "t 1.grd")], ["--fields", "a.nc", "--fields", "b.nc"]):
            with self.subTest(arguments=arguments):
                status, error = run_program(self.directory, *arguments)
                self.assertEqual(status, 2)
                self.assertIn("--fields", error)
                self.assertFalse(os.path.exists(os.path.join(self.directory, "temper.dat")))

    def test_unwritable_file_is_a_run_error_naming_it(self):
        path = os.path.join(self.directory, "missing directory", "fields.nc")
        status, error = run_program(self.directory, "--fields", path)
        self.assertEqual(status, 1)
        self.assertIn(path, error)
        self.assertIn("does not exist", error)

    def test_older_file_is_kept_when_no_output_time_is_reached(self):
        older = os.path.join(self.directory, FIELD_FILE)
        with open(older, "wb") as handle:
            handle.write(b"an older field file")
        # No output time at all.
        with open(os.path.join(self.directory, "Initdat"), "w") as handle:
            handle.write(edited_small_initdat("0"))
        status, error = run_program(self.directory, "--fields", FIELD_FILE)
        self.assertEqual(status, 0, error)
        # Interrupted before its first output time.
        with open(os.path.join(self.directory, "Initdat"), "w") as handle:
            handle.write(edited_small_initdat("1 500.0"))
        process = subprocess.Popen([EXECUTABLE, "--fields", FIELD_FILE], cwd=self.directory,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        temporary = os.path.join(self.directory, "." + FIELD_FILE + ".writing")
        deadline = time.monotonic() + 60
        while not os.path.exists(temporary) and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.02)
        self.assertTrue(os.path.exists(temporary))
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=60)
        self.assertFalse(os.path.exists(temporary))
        with open(older, "rb") as handle:
            self.assertEqual(handle.read(), b"an older field file")

    def test_interrupted_run_leaves_a_valid_file_of_the_times_reached(self):
        import netCDF4
        with open(os.path.join(self.directory, "Initdat"), "w") as handle:
            handle.write(edited_small_initdat("3 1.0 2.0 500.0"))
        path = os.path.join(self.directory, FIELD_FILE)
        process = subprocess.Popen([EXECUTABLE, "--fields", FIELD_FILE], cwd=self.directory,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tprofile = os.path.join(self.directory, "tprofile 2.dat")
        deadline = time.monotonic() + 120
        while not os.path.exists(tprofile) and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.02)
        # The second output time is appended right after its text files.
        time.sleep(0.5)
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=60)
        self.assertEqual(process.returncode, -signal.SIGTERM)
        with netCDF4.Dataset(path) as data:
            times = list(data["time"][:])
            temperature = data["temperature"][:]
        # Normally both times reached; at least the first under a heavy load.
        expected = [np.float32(t) for t in derived.pass_end_times([1, 1])]
        self.assertIn(times, (expected, expected[:1]))
        self.assertEqual(temperature.shape[0], len(times))
        self.assertTrue(np.all(np.isfinite(temperature)))

    def test_a_completed_stop_ends_with_its_status_however_late_another_sigterm_comes(self):
        # A run with checkpoints and a field file stopped by SIGTERM; once it
        # says it stopped, SIGTERM follows SIGTERM until it has ended: the
        # status stays the stop's, 4, and the field file holds the times reached.
        import netCDF4
        with open(os.path.join(self.directory, "Initdat"), "w") as handle:
            handle.write(edited_small_initdat("3 1.0 2.0 500.0"))
        process = subprocess.Popen([EXECUTABLE, "--checkpoint", "--fields", FIELD_FILE], cwd=self.directory,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        tprofile = os.path.join(self.directory, "tprofile 2.dat")
        deadline = time.monotonic() + 120
        while not os.path.exists(tprofile) and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.02)
        process.send_signal(signal.SIGTERM)
        said = process.stderr.readline().decode()
        self.assertIn("stopped on SIGTERM", said)
        self.assertIn("continue with --resume", said)
        while process.poll() is None:
            try:
                process.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                break
            time.sleep(0.0005)
        process.stderr.close()
        self.assertEqual(process.wait(timeout=60), 4)
        with netCDF4.Dataset(os.path.join(self.directory, FIELD_FILE)) as data:
            self.assertGreaterEqual(len(data["time"][:]), 2)
        self.assertEqual([name for name in os.listdir(self.directory) if name.endswith((".part", ".writing"))], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
