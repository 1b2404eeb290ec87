#!/usr/bin/python3
"""A perturbed run (boreholesim --perturb SEED): the same seed gives the same
files, bit for bit, with one thread and with two and when the run is stopped
by SIGTERM and resumed; another seed or no perturbation gives other values;
the run says so on its console and in its field file; a resume with another
seed is refused and changes nothing.

Runs the built program (BOREHOLESIM_EXECUTABLE) on the small example of the
source tree (BOREHOLESIM_SOURCE_DIR) with output times 3 and 9 years.
"""

import filecmp
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("BOREHOLESIM_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
EXECUTABLE = os.environ.get("BOREHOLESIM_EXECUTABLE", os.path.join(SOURCE_DIR, "build", "boreholesim"))
SMALL_INITDAT = os.path.join(SOURCE_DIR, "examples", "small", "Initdat")
RESULT_NAMES = ("temper.dat", "t 1.grd", "t 2.grd", "c 2.grd", "w 2.grd", "press.grd", "tprofile 2.dat",
                "veloc 2.dat")


def initdat_text():
    with open(SMALL_INITDAT) as stream:
        lines = stream.read().splitlines(keepends=True)
    lines[11] = "2 3.0 9.0\n"
    return "".join(lines)


def fresh_directory(test):
    directory = tempfile.mkdtemp(prefix="perturbed_")
    test.addCleanup(shutil.rmtree, directory, True)
    with open(os.path.join(directory, "Initdat"), "w") as stream:
        stream.write(initdat_text())
    return directory


def run(directory, *arguments, threads=1):
    environment = dict(os.environ, OMP_NUM_THREADS=str(threads))
    completed = subprocess.run([EXECUTABLE, *arguments], cwd=directory, stdin=subprocess.DEVNULL,
                               capture_output=True, env=environment, timeout=600)
    return completed.returncode, completed.stdout.decode(errors="replace"), completed.stderr.decode(errors="replace")


def stopped_after_first_time_line(directory, *arguments):
    """Runs with checkpoints and sends SIGTERM once the first time line is on
    the console: the run writes its checkpoint at the end of that step and
    stops with status 4."""
    process = subprocess.Popen([EXECUTABLE, "--checkpoint", *arguments], cwd=directory, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               env=dict(os.environ, OMP_NUM_THREADS="1"))
    seen = b""
    while b"time:" not in seen:
        chunk = process.stdout.read1(4096)
        if not chunk:
            break
        seen += chunk
    process.send_signal(signal.SIGTERM)
    process.stdout.read()
    process.stdout.close()
    return process.wait()


def same_files(first, second, names=RESULT_NAMES):
    return [name for name in names if not filecmp.cmp(os.path.join(first, name), os.path.join(second, name),
                                                        shallow=False)]


class PerturbedRun(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.reference = tempfile.mkdtemp(prefix="perturbed_reference_")
        with open(os.path.join(cls.reference, "Initdat"), "w") as stream:
            stream.write(initdat_text())
        status, cls.console, error = run(cls.reference, "--perturb", "11", "--fields", "fields.nc")
        assert status == 0, error
        cls.plain = tempfile.mkdtemp(prefix="perturbed_plain_")
        shutil.copy(os.path.join(cls.reference, "Initdat"), cls.plain)
        status, _, error = run(cls.plain)
        assert status == 0, error

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.reference, True)
        shutil.rmtree(cls.plain, True)

    def test_same_seed_same_files_for_one_and_two_threads(self):
        directory = fresh_directory(self)
        status, console, error = run(directory, "--perturb", "11", threads=2)
        self.assertEqual(status, 0, error)
        self.assertEqual(same_files(self.reference, directory), [])
        self.assertEqual(console, self.console)

    def test_perturbation_changes_values_and_says_so(self):
        self.assertIn("Perturbed run:", self.console)
        self.assertIn("seed 11, scope all", self.console)
        self.assertIn("t 2.grd", same_files(self.reference, self.plain))
        other = fresh_directory(self)
        status, _, error = run(other, "--perturb", "12")
        self.assertEqual(status, 0, error)
        self.assertIn("t 2.grd", same_files(self.reference, other))
        # Only the heat scope: the temperatures move as with all scopes
        # (the same hash), the flow and solute fields otherwise.
        heat = fresh_directory(self)
        status, console, error = run(heat, "--perturb", "11,heat")
        self.assertEqual(status, 0, error)
        self.assertIn("seed 11, scope heat", console)
        self.assertIn("t 2.grd", same_files(self.plain, heat))
        self.assertIn("press.grd", same_files(self.reference, heat))
        import netCDF4
        with netCDF4.Dataset(os.path.join(self.reference, "fields.nc")) as fields:
            self.assertIn("seed 11, scope all", fields.getncattr("perturbation"))

    def test_resumed_run_ends_with_the_files_of_an_uninterrupted_one(self):
        directory = fresh_directory(self)
        status = stopped_after_first_time_line(directory, "--perturb", "11")
        if status == 0:
            self.skipTest("the run ended before SIGTERM reached it")
        self.assertEqual(status, 4)
        # Without --perturb the checkpoint's perturbation goes on; with
        # another seed the resume is refused and nothing changes.
        with open(os.path.join(directory, "temper.dat"), "rb") as stream:
            series = stream.read()
        status, _, error = run(directory, "--resume", "--perturb", "12")
        self.assertEqual(status, 1)
        self.assertIn("cannot resume:", error)
        self.assertIn("seed 11, scope all", error)
        with open(os.path.join(directory, "temper.dat"), "rb") as stream:
            self.assertEqual(stream.read(), series)
        status, console, error = run(directory, "--resume", threads=2)
        self.assertEqual(status, 0, error)
        self.assertIn("seed 11, scope all", console)
        self.assertEqual(same_files(self.reference, directory), [])

    def test_unperturbed_checkpoint_refuses_a_perturbed_resume(self):
        directory = fresh_directory(self)
        status = stopped_after_first_time_line(directory)
        if status == 0:
            self.skipTest("the run ended before SIGTERM reached it")
        status, _, error = run(directory, "--resume", "--perturb", "11")
        self.assertEqual(status, 1)
        self.assertIn("without --perturb", error)
        status, _, error = run(directory, "--resume")
        self.assertEqual(status, 0, error)
        self.assertEqual(same_files(self.plain, directory), [])

    def test_wrong_perturbation_is_a_usage_error(self):
        directory = fresh_directory(self)
        for arguments in (["--perturb"], ["--perturb", "x"], ["--perturb", "1,heat", "--perturb", "2"],
                          ["--perturb", "1,everything"]):
            status, _, error = run(directory, *arguments)
            self.assertEqual(status, 2, arguments)
            self.assertIn("--perturb needs SEED", error)
        self.assertEqual(os.listdir(directory), ["Initdat"])


if __name__ == "__main__":
    unittest.main()
