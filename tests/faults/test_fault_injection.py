#!/usr/bin/python3
"""Faults injected at every write the run makes: a full disk (ENOSPC), an I/O
error (EIO) and a kill (SIGKILL).

The run itself reports its write points: the shim write_fault.so
(BOREHOLESIM_WRITE_FAULT), loaded with LD_PRELOAD, numbers every write to a
file and lists it. The table of cases is that list, so it follows the code: a
write added anywhere becomes a new case. For each point and fault, in a
directory holding the complete files of an earlier run of another input:
  - an ENOSPC or EIO run ends with status 1 and a message naming the file and
    the cause in words, never a crash; a killed run ends by SIGKILL;
  - afterwards every file is the earlier complete version or the new complete
    one ("temper.dat", written in place, holds whole records of the new run),
    no temporary file is left by a run that ended on its own, and the field
    file reads whole and lists only output times whose fields are all
    written, equal to the uninterrupted run's;
  - "--resume" (or a fresh run where no checkpoint of this input was written
    yet) ends with every file byte for byte as an uninterrupted run.

The field file's library writes many small blocks per output time; every
`FIELD_STRIDE`-th of them is a case (all with BOREHOLESIM_FAULTS_ALL=1), every
other write point always is.

BOREHOLESIM_FAULTS_OPTIONS adds options to every run ("--fields f.nc" by
default; "--flow-check", "--flow=steady", "--perturb 7"). The continuation
repeats them: a run with a field file resumes it, and its field file then holds
every output time of the uninterrupted run. The library's diagnostics on reading a field
file are kept out of the log, and nothing is left in the temporary folder.
"""

import contextlib

import concurrent.futures
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import netCDF4
import numpy as np

EXECUTABLE = os.environ["BOREHOLESIM_EXECUTABLE"]
SHIM = os.environ["BOREHOLESIM_WRITE_FAULT"]
FIELD_STRIDE = 1 if os.environ.get("BOREHOLESIM_FAULTS_ALL") else 4
FIELD_FILE = "f.nc"
FIELD_NAMES = ("temperature", "concentration", "pressure_deviation", "density", "viscosity",
               "velocity_x", "velocity_y", "velocity_z")

# 11 x 11 x 6 nodes, passes of 2 and 1 steps: a checkpoint after every step.
CASE = """0.2 1500.0 600.0
50.0 250.0 11
50.0 250.0 11
2000.0 6
10.0 0.03
1.0e-14 0.1 2.5 2650.0 900.0
0.001 1.0 500.0 30.0 1.0
10.0
0.001 1.0e-9
1 1.0
20 1.0e-4
2 2.0 3.0
"""
# The earlier run in the directory: another input, so its files differ.
EARLIER = CASE.replace("10.0 0.03", "12.0 0.03")
EXTRA_OPTIONS = tuple(shlex.split(os.environ.get("BOREHOLESIM_FAULTS_OPTIONS", "--fields " + FIELD_FILE)))
OPTIONS = ("--checkpoint=0",) + EXTRA_OPTIONS
WITH_FIELDS = FIELD_FILE in EXTRA_OPTIONS
# The options a continuation repeats: all of them, the field file included.
CONTINUED = EXTRA_OPTIONS
# Result files of fixed layout written anew at every output pass.
REWRITTEN_EVERY_PASS = ("press.grd", "pressure")


def run(directory, arguments, environment=None):
    # Each run has a temporary directory of its own: the MPI library under the
    # steady flow keeps a session directory there, and concurrent runs that
    # share one remove it under each other's start.
    with tempfile.TemporaryDirectory(prefix="faults_session_") as session:
        env = dict(os.environ, OMP_NUM_THREADS="1", TMPDIR=session)
        env.update(environment or {})
        completed = subprocess.run([EXECUTABLE, *arguments], cwd=directory, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)
    return completed.returncode, completed.stderr.decode(errors="replace")


def files_of(directory):
    files = {}
    for name in os.listdir(directory):
        with open(os.path.join(directory, name), "rb") as handle:
            files[name] = handle.read()
    return files


# The NetCDF library is not safe for threads: one reader at a time.
NETCDF_LOCK = threading.Lock()


@contextlib.contextmanager
def library_diagnostics_discarded():
    """Standard error of the process goes nowhere meanwhile: the HDF5 layer
    prints its error stack there when a read fails, which the test reports
    in its own words."""
    saved = os.dup(2)
    with open(os.devnull, "wb") as nothing:
        os.dup2(nothing.fileno(), 2)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def field_times(path):
    """The output times of a field file and their fields, read whole."""
    with NETCDF_LOCK, library_diagnostics_discarded(), netCDF4.Dataset(path) as data:
        times = [float(t) for t in data["time"][:]]
        fields = {name: np.array(data[name][:]) for name in FIELD_NAMES}
    return times, fields


def made_run(initdat, arguments=OPTIONS):
    directory = tempfile.mkdtemp(prefix="faults_")
    with open(os.path.join(directory, "Initdat"), "w") as handle:
        handle.write(initdat)
    status, message = run(directory, arguments)
    assert status == 0, message
    return directory


class FaultInjection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.earlier = made_run(EARLIER)
        cls.earlier_files = files_of(cls.earlier)
        cls.reference = made_run(CASE)
        cls.reference_files = files_of(cls.reference)
        if WITH_FIELDS:
            cls.reference_times, cls.reference_fields = field_times(os.path.join(cls.reference, FIELD_FILE))
        # The write points of the run, as it reports them.
        directory = cls.fresh_directory()
        points_directory = tempfile.mkdtemp(prefix="faults_")
        points = os.path.join(points_directory, "points")
        try:
            status, message = run(directory, OPTIONS, {"LD_PRELOAD": SHIM, "BHS_WRITE_POINTS": points})
            assert status == 0, message
            with open(points) as handle:
                cls.points = [line.rstrip("\n").split("\t") for line in handle]
        finally:
            shutil.rmtree(points_directory)
            shutil.rmtree(directory)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.earlier)
        shutil.rmtree(cls.reference)

    @classmethod
    def fresh_directory(cls):
        directory = tempfile.mkdtemp(prefix="faults_")
        for name, data in cls.earlier_files.items():
            with open(os.path.join(directory, name), "wb") as handle:
                handle.write(data)
        with open(os.path.join(directory, "Initdat"), "w") as handle:
            handle.write(CASE)
        return directory

    def cases(self):
        field_points = 0
        for number, name in self.points:
            in_field_file = FIELD_FILE in name
            field_points += in_field_file
            if in_field_file and (field_points - 1) % FIELD_STRIDE != 0:
                continue
            for fault in ("ENOSPC", "EIO", "KILL"):
                # An I/O error takes the path of a full disk; inside the
                # library's many blocks the full disk and the kill suffice.
                if fault == "EIO" and in_field_file:
                    continue
                yield int(number), name, fault

    def check_field_file(self, path):
        times, fields = field_times(path)
        self.assertEqual(times, self.reference_times[:len(times)])
        for name in FIELD_NAMES:
            np.testing.assert_array_equal(fields[name], self.reference_fields[name][:len(times)], err_msg=name)

    def check_case(self, number, name, fault):
        label = "%s at write point %d (%s)" % (fault, number, name)
        directory = self.fresh_directory()
        try:
            status, message = run(directory, OPTIONS,
                                  {"LD_PRELOAD": SHIM, "BHS_FAULT_AT": str(number), "BHS_FAULT": fault})
            if fault == "KILL":
                self.assertEqual(status, -9, label + ": " + message)
            else:
                self.assertEqual(status, 1, label + ": " + message)
                cause = "the disk is full" if fault == "ENOSPC" else "input/output error"
                self.assertIn(cause, message, label)
                self.assertEqual(message.count("\n"), 1, label + ": " + message)
                self.assertNotIn('""', message, label + ": a name quoted twice")

            # Every file the earlier version or the new one.
            for file_name, data in files_of(directory).items():
                where = "%s: %s" % (label, file_name)
                if file_name.endswith((".part", ".writing")) or file_name == ".boreholesim.lock":
                    self.assertEqual(fault, "KILL", where + " left behind")
                elif file_name == "temper.dat":
                    new = self.reference_files[file_name]
                    self.assertTrue(data == self.earlier_files[file_name] or
                                    (new.startswith(data) and (data == b"" or data.endswith(b"\r\n"))), where)
                elif file_name == FIELD_FILE:
                    if data != self.earlier_files[file_name]:
                        self.check_field_file(os.path.join(directory, file_name))
                elif file_name == "flow_check.csv":
                    # Rewritten whole at every flow update: the rows of the new run so far.
                    new = self.reference_files[file_name]
                    self.assertTrue(data == self.earlier_files[file_name] or
                                    (new.startswith(data) and data.endswith(b"\n")), where)
                elif file_name == "checkpoint.bhs":
                    pass  # whole or refused with a reason: the continuation below tells
                elif file_name in REWRITTEN_EVERY_PASS:
                    # An earlier pass's version is whole too: fixed layout, the reference's size.
                    self.assertTrue(data == self.earlier_files[file_name] or
                                    len(data) == len(self.reference_files[file_name]), where)
                elif file_name in self.earlier_files:
                    self.assertIn(data, (self.earlier_files[file_name], self.reference_files[file_name]), where)
                else:
                    self.assertEqual(data, self.reference_files.get(file_name), where)

            # The continuation ends with the files of an uninterrupted run.
            status, message = run(directory, ("--resume",) + CONTINUED)
            if status != 0:
                self.assertIn("cannot resume", message, label)
                self.assertNotIn("corrupt", message, label)
                self.assertNotIn("truncated", message, label)
                # No other run wrote the directory: the checkpoint's files are as it left them.
                self.assertNotIn("another run has written", message, label)
                status, message = run(directory, ("--checkpoint=0",) + CONTINUED)
                self.assertEqual(status, 0, label + ": " + message)
            after = files_of(directory)
            for file_name, data in self.reference_files.items():
                # The field file carries the time it was made: its values are compared.
                if file_name != FIELD_FILE:
                    self.assertEqual(after.get(file_name), data, "%s: %s after continuing" % (label, file_name))
            if WITH_FIELDS:
                times, _fields = field_times(os.path.join(directory, FIELD_FILE))
                self.assertEqual(times, self.reference_times, label + ": the field file after continuing")
                self.check_field_file(os.path.join(directory, FIELD_FILE))
        finally:
            shutil.rmtree(directory)

    def test_every_write_point(self):
        cases = list(self.cases())
        self.assertGreater(len(cases), 3 * 20)
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
            futures = {pool.submit(self.check_case, *case): case for case in cases}
            failures = []
            for future in concurrent.futures.as_completed(futures):
                try:
                    future.result()
                except Exception as error:  # a reader's error on a damaged file counts as a failure too
                    failures.append("%s at write point %d (%s): %r" % (futures[future][2], futures[future][0],
                                                                      futures[future][1], error))
        self.assertEqual(failures, [], "\n".join(sorted(failures)[:20]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
