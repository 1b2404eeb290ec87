#!/usr/bin/python3
"""The text grids of a run open in a GIS client: GDAL's `gdalinfo` reads
"t 1.grd", "c 1.grd" and "press.grd" of the small example and reports the
grid size and the value range of each file's own header (the range of the
model nodes, which may differ from the range of the resampled values)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest


def header_range(path):
    with open(path, "rb") as grid:
        lines = grid.read().split(b"\r\n")
    columns, rows = (int(v) for v in lines[1].split())
    low, high = (float(v) for v in lines[4].split())
    return columns, rows, low, high


@unittest.skipIf(shutil.which("gdalinfo") is None, "gdalinfo is not installed (Debian package gdal-bin)")
class GridFilesOpenInGdal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        program = os.environ.get("BOREHOLESIM_EXECUTABLE", "")
        source = os.environ.get("BOREHOLESIM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
        if not os.access(program, os.X_OK):
            raise unittest.SkipTest("the program is not built")
        cls.directory = tempfile.mkdtemp(prefix="boreholesim-gdal-")
        shutil.copy(os.path.join(source, "examples", "small", "Initdat"), cls.directory)
        subprocess.run([program], cwd=cls.directory, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory, ignore_errors=True)

    def test_size_and_header_range(self):
        for name in ("t 1.grd", "c 1.grd", "w 2.grd", "press.grd"):
            with self.subTest(name=name):
                path = os.path.join(self.directory, name)
                report = subprocess.run(["gdalinfo", path], capture_output=True, text=True, check=True).stdout
                columns, rows, low, high = header_range(path)
                self.assertIn("Size is %d, %d" % (columns, rows), report)
                found = re.search(r"Min=(\S+) Max=(\S+)", report)
                self.assertIsNotNone(found, report)
                # gdalinfo prints the range with three decimals.
                self.assertAlmostEqual(float(found.group(1)), low, delta=5e-4 + abs(low) * 1e-6)
                self.assertAlmostEqual(float(found.group(2)), high, delta=5e-4 + abs(high) * 1e-6)


if __name__ == "__main__":
    unittest.main(verbosity=2)
