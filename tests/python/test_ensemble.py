#!/usr/bin/python3
"""Tests of the ensemble tool: the table checks, judging members by their
files, running a member, the Slurm job-array script, the program reading the
members' files, and whole ensembles on a local Dask cluster. Reading and
editing "Initdat" and the summary's figures are tested with the package
boreholesim_io (test_boreholesim_io.py, test_initdat_cases.py).

The tests that run boreholesim itself take the program from
$BOREHOLESIM_EXECUTABLE (set by CTest) or build/boreholesim, and are skipped
with a message when it is missing or cannot run a tiny case.
"""

import contextlib
import csv
import fcntl
import os
import shutil
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

SOURCE_DIR = os.environ.get("BOREHOLESIM_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS_DIR = os.path.join(SOURCE_DIR, "tools")
ENSEMBLE = os.path.join(TOOLS_DIR, "ensemble.py")
sys.path.insert(0, TOOLS_DIR)

from boreholesim_ensemble import members, runners, summary  # noqa: E402
from boreholesim_io import editor, initdat  # noqa: E402
from test_boreholesim_io import TINY_INITDAT, TRICKY_INITDAT, f32  # noqa: E402

# Files of a member directory besides those of a plain run: the tool's records
# and the checkpoint that members keep.
TOOL_FILES = {members.STATUS_FILE, members.STDOUT_FILE, members.STDERR_FILE, members.PID_FILE,
              members.CHECKPOINT_FILE, members.study_guard.MEMBER_RECORD}


def write(path, data):
    with open(path, "wb") as stream:
        stream.write(data if isinstance(data, bytes) else data.encode())


def read_bytes(path):
    with open(path, "rb") as stream:
        return stream.read()


# ---------------------------------------------------------------------------
# The program, when there is one that runs

_PROGRAM = {}


def program():
    """The path of a boreholesim that runs the tiny case to its end, or None;
    the reason for None is kept for the skip message."""
    if "path" in _PROGRAM:
        return _PROGRAM["path"]
    path = os.environ.get("BOREHOLESIM_EXECUTABLE") or os.path.join(SOURCE_DIR, "build", "boreholesim")
    _PROGRAM["path"], _PROGRAM["reason"] = None, "boreholesim not found at %s" % path
    if os.access(path, os.X_OK):
        with tempfile.TemporaryDirectory() as directory:
            write(os.path.join(directory, "Initdat"), TINY_INITDAT)
            completed = subprocess.run([path], cwd=directory, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
            if completed.returncode == 0 and os.path.isfile(os.path.join(directory, "w 2.grd")):
                _PROGRAM["path"] = path
            else:
                _PROGRAM["reason"] = ("boreholesim at %s does not run the tiny case yet (exit status %d, %s)"
                                      % (path, completed.returncode,
                                         completed.stderr.decode(errors="replace").strip() or "no result files"))
    return _PROGRAM["path"]


def require_program(test):
    if program() is None:
        test.skipTest(_PROGRAM["reason"])
    return program()


def run_by_hand(executable, initdat_bytes, directory):
    """Runs the program in a fresh directory holding only the given Initdat."""
    os.makedirs(directory)
    write(os.path.join(directory, "Initdat"), initdat_bytes)
    return subprocess.run([executable], cwd=directory, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


def program_files(directory):
    """Name -> bytes of every file in a run directory except the tool's own."""
    return {name: read_bytes(os.path.join(directory, name)) for name in sorted(os.listdir(directory))
            if name not in TOOL_FILES and os.path.isfile(os.path.join(directory, name))}


def run_tool(*arguments, timeout=300):
    return subprocess.run([sys.executable, ENSEMBLE] + [str(argument) for argument in arguments],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)


@contextlib.contextmanager
def running_tool(arguments):
    """A tool (a script and its arguments) running in a session of its own,
    killed on leaving the block if it still runs."""
    tool = subprocess.Popen([sys.executable, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        yield tool
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.communicate()


def interrupt_tool(tool, interrupt):
    """Interrupts a tool of running_tool, with "Ctrl-C" as a terminal does
    (SIGINT to its whole process group) or else with SIGTERM to the tool
    alone; returns its standard error once it has ended."""
    if interrupt == "Ctrl-C":
        os.killpg(tool.pid, signal.SIGINT)
    else:
        tool.send_signal(signal.SIGTERM)
    return tool.communicate(timeout=120)[1]


def read_summary(path):
    with open(path, newline="") as stream:
        return list(csv.DictReader(stream))


# ---------------------------------------------------------------------------
# The table and the command line

class TableCheckTest(unittest.TestCase):
    """A table that cannot be used stops the tool before anything runs."""

    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)
        self.base = os.path.join(self.directory, "Initdat")
        write(self.base, TINY_INITDAT)
        # A program that leaves a mark if it is ever started.
        self.marker = os.path.join(self.directory, "ran")
        self.fake = os.path.join(self.directory, "fake")
        write(self.fake, "#!/bin/sh\ntouch %s\n" % self.marker)
        os.chmod(self.fake, 0o755)

    def test_bad_tables_are_errors_before_anything_runs(self):
        cases = [
            ("unknown column", "permeabilty\n1e-14\n", "unknown column 'permeabilty'"),
            ("non-numeric value", "permeability,nx\n1e-14,11\nhigh,11\n", "line 3 \\(member 1\\): permeability: 'high' is not a number"),
            ("empty cell", "permeability,nx\n1e-14,\n", "nx: '' is not a number"),
            ("fraction for an integer", "nx\n11.5\n", "not a whole number"),
            ("missing cell", "permeability,nx\n1e-14\n", "1 cells for 2 columns"),
            ("repeated column", "nx,nx\n11,11\n", "appears twice"),
            ("no members", "permeability\n", "no member rows"),
            ("output time beyond the count", "output_times(3)\n5.0\n", "output_count is 2"),
        ]
        for label, table, message in cases:
            with self.subTest(label):
                table_path = os.path.join(self.directory, "table.csv")
                write(table_path, table)
                out = os.path.join(self.directory, "out")
                completed = run_tool(self.base, table_path, "--out", out, "--executable", self.fake)
                self.assertEqual(completed.returncode, 1, completed.stderr)
                self.assertRegex(completed.stderr, message)
                self.assertFalse(os.path.exists(out))
                self.assertFalse(os.path.exists(self.marker))

    def test_unreadable_base_file_is_an_error(self):
        write(self.base, TINY_INITDAT.replace(b"2000.0  5 ", b"2000.0  5.5"))
        table_path = os.path.join(self.directory, "table.csv")
        write(table_path, "permeability\n1e-14\n")
        completed = run_tool(self.base, table_path, "--out", os.path.join(self.directory, "out"),
                             "--executable", self.fake)
        self.assertEqual(completed.returncode, 1)
        self.assertIn("record 4", completed.stderr)
        self.assertFalse(os.path.exists(self.marker))

    def test_a_fifo_or_directory_for_an_input_is_named_without_waiting(self):
        # A FIFO without a writer would hold an ordinary open for ever.
        table_path = os.path.join(self.directory, "table.csv")
        write(table_path, "permeability\n1e-14\n")
        special = os.path.join(self.directory, "special")
        for make, kind in ((os.mkfifo, "a FIFO"), (os.mkdir, "a directory")):
            make(special)
            for label, arguments in (("base", (special, table_path)), ("table", (self.base, special))):
                with self.subTest(kind=kind, input=label):
                    out = os.path.join(self.directory, "out")
                    completed = run_tool(*arguments, "--out", out, "--executable", self.fake, timeout=60)
                    self.assertEqual(completed.returncode, 1, completed.stderr)
                    self.assertIn("it is %s, not a regular file" % kind, completed.stderr)
                    self.assertFalse(os.path.exists(out))
                    self.assertFalse(os.path.exists(self.marker))
            os.rmdir(special) if os.path.isdir(special) else os.unlink(special)

    def test_runner_options_out_of_range_are_refused(self):
        table_path = os.path.join(self.directory, "table.csv")
        write(table_path, "permeability\n1e-14\n")
        out = os.path.join(self.directory, "out")
        for option, value in (("--timeout", "-5"), ("--timeout", "0"), ("--timeout", "nan"), ("--timeout", "inf"),
                              ("--timeout", "soon"), ("--workers", "0")):
            with self.subTest(option=option, value=value):
                completed = run_tool(self.base, table_path, "--out", out, "--executable", self.fake,
                                     option + "=" + value)
                self.assertEqual(completed.returncode, 2, completed.stderr)
                self.assertIn("argument %s: must be" % option, completed.stderr)
                self.assertFalse(os.path.exists(out))


# ---------------------------------------------------------------------------
# Judging members by their files

class MemberJudgingTest(unittest.TestCase):

    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)

    def make_member(self, status=None, files=(), stderr="", stdout=""):
        member_dir = tempfile.mkdtemp(dir=self.directory)
        for name in files:
            write(os.path.join(member_dir, name), "")
        if status is not None:
            write(os.path.join(member_dir, members.STATUS_FILE), "%s\n" % status)
        write(os.path.join(member_dir, members.STDERR_FILE), stderr)
        write(os.path.join(member_dir, members.STDOUT_FILE), stdout)
        return member_dir

    def test_status_is_judged_by_the_files(self):
        last = ["temper.dat", "t 2.grd", "c 2.grd", "w 2.grd", "tprofile 2.dat", "veloc 2.dat",
                "press.grd", "pressure"]
        cases = [
            ("complete", 0, last, "", "", 2, ("complete", 0, "")),
            ("never run", None, [], "", "", 2, ("not run", "", "no recorded run")),
            ("input error", 1, [], "warning\nInitdat, record 6: porosity must not be 0\r\n\n", "", 2,
             ("failed", 1, "Initdat, record 6: porosity must not be 0")),
            ("silent failure", 3, last, "", "", 2, ("failed", 3, "exit status 3")),
            ("killed", -9, [], "", "", 2, ("failed", -9, "killed by signal 9")),
            ("time-out", "timeout 30", last, "", "", 2, ("failed", "", "timed out after 30 s")),
            ("grid-size stop", 0, [], "", " Minor nx\r\n Press <ENTER> to finish\r\n", 2,
             ("stopped", 0, "grid too small (Minor nx)")),
            ("no output time", 0, ["temper.dat"], "", "", 0, ("stopped", 0, "output_count 0: no output time")),
            ("earlier pass only", 0, [name.replace("2", "1") for name in last], "", "", 2,
             ("stopped", 0, "exit status 0 without 't 2.grd'")),
            ("no time series", 0, last[1:], "", "", 2, ("stopped", 0, "exit status 0 without 'temper.dat'")),
        ]
        for label, status, files, stderr, stdout, output_count, expected in cases:
            with self.subTest(label):
                member_dir = self.make_member(status, files, stderr, stdout)
                self.assertEqual(members.judge_member(member_dir, output_count), expected)

    def test_two_digit_pass_numbers(self):
        self.assertEqual(members.last_result_files(12)[:5],
                         ["t12.grd", "c12.grd", "w12.grd", "tprofile12.dat", "veloc12.dat"])
        self.assertEqual(members.last_result_files(0), [])


class RunMemberTest(unittest.TestCase):
    """One member run by the worker function, with a stand-in program."""

    def setUp(self):
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)
        self.member_dir = os.path.join(self.directory, "member-0000")
        os.makedirs(self.member_dir)

    def fake(self, body):
        path = os.path.join(self.directory, "fake")
        write(path, "#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def test_member_runs_in_its_directory_with_one_thread_and_no_input(self):
        executable = self.fake('pwd > where\nprintf %s "$OMP_NUM_THREADS" > threads\n'
                               'cat > input\necho hello\necho "bad input" >&2\nexit 1\n')
        with mock.patch.dict(os.environ, {"OMP_NUM_THREADS": "8"}):
            runners.run_member(self.member_dir, executable, None)
        where = read_bytes(os.path.join(self.member_dir, "where")).strip().decode()
        self.assertEqual(os.path.realpath(where), os.path.realpath(self.member_dir))
        self.assertEqual(read_bytes(os.path.join(self.member_dir, "threads")), b"1")
        self.assertEqual(read_bytes(os.path.join(self.member_dir, "input")), b"")
        self.assertEqual(read_bytes(os.path.join(self.member_dir, members.STDOUT_FILE)), b"hello\n")
        self.assertEqual(members.judge_member(self.member_dir, 2), ("failed", 1, "bad input"))

    def test_time_out_stops_the_member_and_is_recorded(self):
        executable = self.fake("exec sleep 30\n")
        runners.run_member(self.member_dir, executable, 0.3)
        self.assertEqual(members.judge_member(self.member_dir, 2), ("failed", "", "timed out after 0.3 s"))

    def test_a_program_that_cannot_start_is_a_failure(self):
        runners.run_member(self.member_dir, os.path.join(self.directory, "missing"), None)
        status, exit_status, message = members.judge_member(self.member_dir, 2)
        self.assertEqual((status, exit_status), ("failed", 127))
        self.assertIn("cannot start", message)


# ---------------------------------------------------------------------------
# Slurm

class SlurmScriptTest(unittest.TestCase):

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="ens slurm ")   # a blank in the path on purpose
        self.addCleanup(shutil.rmtree, self.directory)
        self.base = os.path.join(self.directory, "Initdat")
        write(self.base, TINY_INITDAT)
        self.table = os.path.join(self.directory, "table.csv")
        write(self.table, "permeability,thermal_conductivity\n1e-15,2.0\n1e-14,2.5\n1e-13,3.0\n")
        self.out = os.path.join(self.directory, "out")

    def write_script(self, executable, *extra):
        completed = run_tool(self.base, self.table, "--out", self.out, "--slurm", "--executable", executable, *extra)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        script = os.path.join(self.out, runners.SLURM_SCRIPT)
        return script, completed.stdout

    def run_task(self, script, task):
        return subprocess.run(["bash", script], env=dict(os.environ, SLURM_ARRAY_TASK_ID=str(task)),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)

    def test_script_is_valid_and_covers_exactly_the_members(self):
        fake = os.path.join(self.directory, "fake")
        write(fake, "#!/bin/sh\nexit 0\n")
        os.chmod(fake, 0o755)
        for extra in ([], ["--timeout", "90"]):
            with self.subTest(extra=extra):
                script, printed = self.write_script(fake, *extra)
                self.assertEqual(subprocess.run(["bash", "-n", script]).returncode, 0)
                with open(script) as stream:
                    text = stream.read()
                array_lines = [line for line in text.splitlines() if line.startswith("#SBATCH --array=")]
                self.assertEqual(array_lines, ["#SBATCH --array=0-2"])
                self.assertIn("sbatch", printed)
                self.assertIn("--collect", printed)
                self.assertEqual(sorted(os.listdir(self.out)),
                                 ["ensemble.sbatch", "member-0000", "member-0001", "member-0002"])
                self.assertEqual(self.run_task(script, 3).returncode, 1)

    def test_task_body_runs_its_member_and_collect_judges_it(self):
        fake = os.path.join(self.directory, "fake")
        write(fake, '#!/bin/sh\npwd > where\nprintf %s "$OMP_NUM_THREADS" > threads\ncat > input\n'
                    'for n in temper.dat "t 2.grd" "c 2.grd" "w 2.grd" "tprofile 2.dat" "veloc 2.dat" '
                    'press.grd pressure; do : > "$n"; done\n')
        os.chmod(fake, 0o755)
        script, _ = self.write_script(fake)
        completed = self.run_task(script, 0)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        member_dir = os.path.join(self.out, "member-0000")
        where = read_bytes(os.path.join(member_dir, "where")).strip().decode()
        self.assertEqual(os.path.realpath(where), os.path.realpath(member_dir))
        self.assertEqual(read_bytes(os.path.join(member_dir, "threads")), b"1")
        self.assertEqual(read_bytes(os.path.join(member_dir, "input")), b"")
        self.assertFalse(os.path.exists(os.path.join(self.out, "member-0001", "where")))
        # A second run of the task finds the member complete and leaves it.
        os.remove(os.path.join(member_dir, "where"))
        self.assertIn("complete", self.run_task(script, 0).stdout)
        self.assertFalse(os.path.exists(os.path.join(member_dir, "where")))

        completed = run_tool(self.base, self.table, "--out", self.out, "--collect")
        self.assertEqual(completed.returncode, 3, completed.stderr)
        statuses = [row["status"] for row in read_summary(os.path.join(self.out, "summary.csv"))]
        self.assertEqual(statuses, ["complete", "not run", "not run"])

    def test_program_options_reach_every_member_through_run_arguments(self):
        fake = os.path.join(self.directory, "fake")
        write(fake, '#!/bin/sh\nprintf "%s\\n" "$@" > words\n')
        os.chmod(fake, 0o755)
        script, _ = self.write_script(fake, "--program-options", "--flow=steady")
        self.assertEqual(read_bytes(os.path.join(self.out, "member-0000", members.ARGUMENTS_FILE)),
                         b"--flow=steady\n")
        script, printed = self.write_script(fake, "--program-options", "--flow=steady --fields 'f 1.nc'")
        self.assertIn("--program-options", printed)   # the collect command keeps them
        for task in range(3):
            member_dir = os.path.join(self.out, "member-%04d" % task)
            self.assertEqual(read_bytes(os.path.join(member_dir, members.ARGUMENTS_FILE)),
                             b"--flow=steady\n--fields\nf 1.nc\n")
        self.assertEqual(self.run_task(script, 1).returncode, 0)
        # A field file cannot be continued: such a member starts over even beside a checkpoint.
        write(os.path.join(self.out, "member-0002", members.CHECKPOINT_FILE), b"")
        self.assertEqual(self.run_task(script, 2).returncode, 0)
        for task in (1, 2):
            self.assertEqual(read_bytes(os.path.join(self.out, "member-%04d" % task, "words")),
                             b"--checkpoint\n--flow=steady\n--fields\nf 1.nc\n")

    def test_task_body_with_the_program_produces_member_zero(self):
        executable = require_program(self)
        script, _ = self.write_script(executable)
        completed = self.run_task(script, 0)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        member_dir = os.path.join(self.out, "member-0000")
        by_hand = os.path.join(self.directory, "by hand")
        run_by_hand(executable, read_bytes(os.path.join(member_dir, "Initdat")), by_hand)
        self.assertEqual(program_files(member_dir), program_files(by_hand))
        self.assertEqual(members.judge_member(member_dir, 2), ("complete", 0, ""))

    def test_a_refused_checkpoint_is_removed_and_the_member_starts_over(self):
        # The program refuses a damaged checkpoint ("cannot resume: ...",
        # status 1): the local runner and the Slurm task alike remove it and
        # run the member from its start, once.
        executable = require_program(self)
        script, _ = self.write_script(executable)
        runs = {"local runner": lambda task, member_dir: runners.run_member(member_dir, executable, None),
                "Slurm task": lambda task, member_dir: self.run_task(script, task)}
        for task, (what, run) in enumerate(runs.items()):
            with self.subTest(what):
                member_dir = os.path.join(self.out, members.MEMBER_DIRECTORY % task)
                write(os.path.join(member_dir, members.CHECKPOINT_FILE), b"not a checkpoint")
                run(task, member_dir)
                self.assertEqual(members.judge_member(member_dir, 2), ("complete", 0, ""))
                self.assertEqual(read_bytes(os.path.join(member_dir, members.STDERR_FILE)), b"")
                self.assertNotEqual(read_bytes(os.path.join(member_dir, members.CHECKPOINT_FILE)), b"not a checkpoint")

    def test_task_hands_sigterm_on_and_its_next_run_resumes(self):
        executable = require_program(self)
        # 100 steps in three passes, so that the stop comes in mid-run.
        write(self.base, TINY_INITDAT.replace(b"2       1.0  2.0 ", b"3 2.0 4.0 100.0  "))
        script, _ = self.write_script(executable)
        member_dir = os.path.join(self.out, "member-0000")
        task = subprocess.Popen(["bash", script], env=dict(os.environ, SLURM_ARRAY_TASK_ID="0"),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(member_dir, "checkpoint.bhs")) and time.monotonic() < deadline:
            time.sleep(0.01)
        task.send_signal(signal.SIGTERM)   # as Slurm's --signal=B:TERM does, to the batch shell only
        _, stderr = task.communicate(timeout=120)
        self.assertNotEqual(task.returncode, 0)
        self.assertEqual(read_bytes(os.path.join(member_dir, members.STATUS_FILE)), b"4\n", stderr)
        self.assertFalse(os.path.exists(os.path.join(member_dir, "t 3.grd")))

        completed = self.run_task(script, 0)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertIn(b"Resumed from checkpoint.bhs", read_bytes(os.path.join(member_dir, members.STDOUT_FILE)))
        by_hand = os.path.join(self.directory, "by hand")
        run_by_hand(executable, read_bytes(os.path.join(member_dir, "Initdat")), by_hand)
        self.assertEqual(program_files(member_dir), program_files(by_hand))
        self.assertEqual(members.judge_member(member_dir, 3), ("complete", 0, ""))


# ---------------------------------------------------------------------------
# The program reads the written files as intended

class ProgramReadsMembersTest(unittest.TestCase):

    def setUp(self):
        self.executable = require_program(self)
        self.directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.directory)

    def test_program_reads_every_form_of_an_edited_file(self):
        # A grid-size stop right after reading: only a file it reads whole gets that far.
        edited = editor.edit_initdat(TRICKY_INITDAT, {"nx": 5, "waste_density": 500.0,
                                                            "geothermal_gradient": 0.03})
        completed = run_by_hand(self.executable, edited, os.path.join(self.directory, "stop"))
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertIn(b"Minor nx", completed.stdout)

    def test_replaced_values_read_back_exactly(self):
        # The member's file, written from table texts, and a plain file holding
        # the same texts give the same run, byte for byte.
        table = {"permeability": "1.00000001e-14", "waste_density": "500", "geothermal_gradient": "3.0D-2",
                 "diffusion_coefficient": "2.0000001e-9", "thermal_conductivity": "2.7"}
        values = {name: editor.coerce_value(text, "real", name) for name, text in table.items()}
        member = editor.edit_initdat(TRICKY_INITDAT, values)
        plain = (
            "0.2 1500.0 600.0\n50.0 500.0 11\n50.0 500.0 11\n2000.0 5\n10.0 3.0E-2\n"
            "1.00000001E-14 0.1 2.7 2650.0 900.0\n0.001 1.0 500.0 30.0 1.0\n10.0\n"
            "0.001 2.0000001E-9\n1 1.0\n120 1.0e-4\n2 1.0 2.0\n").encode()
        member_run = run_by_hand(self.executable, member, os.path.join(self.directory, "member"))
        plain_run = run_by_hand(self.executable, plain, os.path.join(self.directory, "plain"))
        self.assertEqual((member_run.returncode, plain_run.returncode), (0, 0))
        member_files = program_files(os.path.join(self.directory, "member"))
        plain_files = program_files(os.path.join(self.directory, "plain"))
        del member_files["Initdat"], plain_files["Initdat"]
        self.assertIn("w 2.grd", member_files)
        self.assertEqual(member_files, plain_files)


# ---------------------------------------------------------------------------
# A member whose directory another run holds

class LockedMemberTest(unittest.TestCase):
    """The test holds a member's lock as a running program would: the member
    is skipped with a message, left untouched and not judged failed, whether
    the tool sees the lock first or the program reports it."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="ens lock ")
        self.addCleanup(shutil.rmtree, self.directory)
        self.base = os.path.join(self.directory, "Initdat")
        write(self.base, TINY_INITDAT)
        self.table = os.path.join(self.directory, "table.csv")
        write(self.table, "permeability\n1e-15\n")
        self.out = os.path.join(self.directory, "out")
        self.member_dir = os.path.join(self.out, "member-0000")
        os.makedirs(self.member_dir)
        write(os.path.join(self.member_dir, "Initdat"), b"another run's input\n")
        lock = os.open(os.path.join(self.member_dir, members.LOCK_FILE), os.O_RDWR | os.O_CREAT, 0o644)
        self.addCleanup(os.close, lock)
        os.write(lock, b"%d\n" % os.getpid())
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        self.holder = "process %d" % os.getpid()

    def assert_untouched_and_locked(self):
        self.assertEqual(read_bytes(os.path.join(self.member_dir, "Initdat")), b"another run's input\n")
        self.assertFalse(os.path.exists(os.path.join(self.member_dir, members.STATUS_FILE)))
        status, _, message = members.judge_member(self.member_dir, 2)
        self.assertEqual(status, "locked")
        self.assertIn(self.holder, message)

    def test_local_ensemble_and_slurm_task_skip_the_member(self):
        fake = os.path.join(self.directory, "fake")
        write(fake, "#!/bin/sh\n: > ran\n")
        os.chmod(fake, 0o755)
        completed = run_tool(self.base, self.table, "--out", self.out, "--executable", fake)
        self.assertEqual(completed.returncode, 3, completed.stderr)
        self.assertIn("member-0000 is locked: another run holds its directory (%s)" % self.holder, completed.stdout)
        self.assertEqual([row["status"] for row in read_summary(os.path.join(self.out, "summary.csv"))], ["locked"])
        self.assert_untouched_and_locked()

        completed = run_tool(self.base, self.table, "--out", self.out, "--slurm", "--executable", fake)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        task = subprocess.run(["bash", os.path.join(self.out, runners.SLURM_SCRIPT)],
                              env=dict(os.environ, SLURM_ARRAY_TASK_ID="0"),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(task.returncode, 0, task.stderr)
        self.assertIn("member 0 is locked by another run (%s)" % self.holder, task.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.member_dir, "ran")))
        self.assert_untouched_and_locked()

    def test_the_programs_own_refusal_is_recognised(self):
        executable = require_program(self)
        # The lock taken between the tool's test and the program's start.
        with mock.patch.object(runners, "lock_holder", return_value=None):
            _, status = runners.run_member(self.member_dir, executable, 60)
        self.assertTrue(status.startswith("locked"), status)
        self.assertIn(self.holder, status)
        self.assert_untouched_and_locked()


# ---------------------------------------------------------------------------
# Whole ensembles on a local Dask cluster

class LocalEnsembleTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp()
        cls.base = os.path.join(cls.directory, "Initdat")
        write(cls.base, TINY_INITDAT)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory)

    def setUp(self):
        self.executable = require_program(self)

    def ensemble(self, name, table):
        table_path = os.path.join(self.directory, name + ".csv")
        write(table_path, table)
        out = os.path.join(self.directory, name)
        arguments = (self.base, table_path, "--out", out, "--workers", "2")
        return arguments, out

    def test_members_match_runs_by_hand_and_a_second_run_runs_nothing(self):
        arguments, out = self.ensemble(
            "three", "permeability,thermal_conductivity\n1e-16,2.0\n1e-15,2.5\n1e-14,3.0\n")
        completed = run_tool(*arguments)
        self.assertEqual(completed.returncode, 0, completed.stdout + completed.stderr)
        self.assertIn("members done 3/3, failed 0", completed.stdout)
        for index, (permeability, conductivity) in enumerate([(1e-16, 2.0), (1e-15, 2.5), (1e-14, 3.0)]):
            with self.subTest(member=index):
                member_dir = os.path.join(out, "member-%04d" % index)
                member_initdat = read_bytes(os.path.join(member_dir, "Initdat"))
                values = initdat.parse_initdat(member_initdat).values
                self.assertEqual((values["permeability"], values["thermal_conductivity"]),
                                 (f32(permeability), f32(conductivity)))
                by_hand = os.path.join(self.directory, "by-hand-%d" % index)
                self.assertEqual(run_by_hand(self.executable, member_initdat, by_hand).returncode, 0)
                self.assertEqual(program_files(member_dir), program_files(by_hand))

        rows = read_summary(os.path.join(out, "summary.csv"))
        self.assertEqual([row["member"] for row in rows], ["0", "1", "2"])
        self.assertEqual([row["permeability"] for row in rows], ["1e-16", "1e-15", "1e-14"])
        for row in rows:
            self.assertEqual(row["status"], "complete")
            for name, _ in summary.FIGURES:
                if name == "max_speed":
                    # These slow members keep the block's largest speed below
                    # 1e-10 m/s, which the velocity list cannot resolve.
                    self.assertEqual(row[name], "")
                else:
                    float(row[name])
            self.assertGreater(float(row["peak_temperature"]), 0.0)
        with open(os.path.join(out, "summary.png"), "rb") as stream:
            self.assertEqual(stream.read(8), b"\x89PNG\r\n\x1a\n")

        times = {index: os.stat(os.path.join(out, "member-%04d" % index, "temper.dat")).st_mtime_ns
                 for index in range(3)}
        completed = run_tool(*arguments)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertIn("nothing to run", completed.stdout)
        self.assertEqual(times, {index: os.stat(os.path.join(out, "member-%04d" % index, "temper.dat")).st_mtime_ns
                                 for index in range(3)})

    def test_failed_and_stopped_members_are_reported_and_the_others_complete(self):
        arguments, out = self.ensemble("mixed", "porosity,nx\n0.1,11\n0.0,11\n0.1,5\n")
        completed = run_tool(*arguments)
        self.assertEqual(completed.returncode, 3, completed.stdout + completed.stderr)
        self.assertIn("member-0001 failed", completed.stdout)
        self.assertIn("member-0002 stopped", completed.stdout)
        rows = read_summary(os.path.join(out, "summary.csv"))
        self.assertEqual([row["status"] for row in rows], ["complete", "failed", "stopped"])
        self.assertNotEqual(rows[1]["exit_status"], "0")
        self.assertEqual(rows[1]["message"],
                         members.last_nonblank_line(os.path.join(out, "member-0001", members.STDERR_FILE)))
        self.assertNotEqual(rows[1]["message"], "")
        self.assertEqual(rows[2]["message"], "grid too small (Minor nx)")
        self.assertEqual(rows[1]["peak_temperature"], "")
        float(rows[0]["peak_temperature"])


class InterruptedEnsembleTest(unittest.TestCase):
    """Terminating the tool (SIGTERM to it, or Ctrl-C: SIGINT to its whole
    process group, the workers and programs included) shuts the cluster down
    and stops the programs its workers had started, instead of leaving them
    running unattended, and ends with one line and status 130."""

    def test_termination_stops_the_running_members(self):
        for interrupt in ("SIGTERM to the tool", "Ctrl-C"):
            with self.subTest(interrupt):
                self.interrupt_running_members(interrupt)

    def interrupt_running_members(self, interrupt):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        base = os.path.join(directory, "Initdat")
        write(base, TINY_INITDAT)
        table = os.path.join(directory, "table.csv")
        write(table, "permeability\n1e-15\n1e-14\n")
        fake = os.path.join(directory, "fake")
        write(fake, "#!/bin/sh\necho $$ > started\nexec sleep 300\n")
        os.chmod(fake, 0o755)
        out = os.path.join(directory, "out")
        markers = [os.path.join(out, "member-%04d" % index, "started") for index in range(2)]

        def alive(pid):
            """Whether the stand-in program of that id still runs (not a zombie)."""
            try:
                with open("/proc/%d/stat" % pid) as stream:
                    running = stream.read().rsplit(")", 1)[1].split()[0] != "Z"
                return running and b"sleep" in read_bytes("/proc/%d/cmdline" % pid)
            except OSError:
                return False

        def wait_until(condition, limit=120.0):
            deadline = time.monotonic() + limit
            while not condition() and time.monotonic() < deadline:
                time.sleep(0.1)
            return condition()

        with running_tool([ENSEMBLE, base, table, "--out", out, "--workers", "2", "--executable", fake]) as tool:
            self.assertTrue(wait_until(lambda: all(os.path.isfile(marker) and os.path.getsize(marker)
                                                   for marker in markers)))
            pids = [int(read_bytes(marker)) for marker in markers]
            self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in pids if alive(pid)])
            # The marker is written just before the stand-in replaces its shell by sleep.
            self.assertTrue(wait_until(lambda: all(alive(pid) for pid in pids)))
            stderr = interrupt_tool(tool, interrupt)
        self.assertEqual(tool.returncode, 130, stderr)
        self.assertEqual(stderr.strip().splitlines(),
                         ["ensemble.py: interrupted; the same command resumes with the members not yet complete"])
        self.assertTrue(wait_until(lambda: not any(alive(pid) for pid in pids), limit=30.0))
        self.assertEqual([members.judge_member(os.path.dirname(marker), 2)[0] for marker in markers],
                         ["not run", "not run"])


class ResumedMemberTest(unittest.TestCase):
    """A member killed in mid-run goes on from its checkpoint on the next call
    of the tool, instead of starting over, and ends with the files of a run
    that was never stopped."""

    def test_killed_member_resumes_from_its_checkpoint(self):
        executable = require_program(self)
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        # 100 steps in three passes: the first pass ends after two.
        base_bytes = TINY_INITDAT.replace(b"2       1.0  2.0 ", b"3 2.0 4.0 100.0  ")
        base = os.path.join(directory, "Initdat")
        write(base, base_bytes)
        table = os.path.join(directory, "table.csv")
        write(table, "permeability\n1e-14\n")
        calls = os.path.join(directory, "calls")
        # The first call runs the program and kills it (-9) as soon as the
        # checkpoint of the first pass is there; later calls run it as it is.
        wrapper = os.path.join(directory, "kill-once")
        write(wrapper, "#!/bin/sh\n"
                       "echo \"$*\" >> %s\n"
                       "if [ ! -e %s ]; then\n"
                       "  : > %s\n"
                       "  %s \"$@\" &\n"
                       "  child=$!\n"
                       "  while [ ! -e checkpoint.bhs ] && kill -0 $child 2>/dev/null; do sleep 0.01; done\n"
                       "  kill -9 $child\n"
                       "  wait $child\n"
                       "  exit $?\n"
                       "fi\n"
                       "exec %s \"$@\"\n"
                       % (shlex.quote(calls), shlex.quote(calls + ".first"), shlex.quote(calls + ".first"),
                          shlex.quote(executable), shlex.quote(executable)))
        os.chmod(wrapper, 0o755)
        out = os.path.join(directory, "out")
        member_dir = os.path.join(out, "member-0000")

        first = run_tool(base, table, "--out", out, "--workers", "1", "--executable", wrapper)
        self.assertEqual(first.returncode, 3, first.stderr)
        self.assertEqual(members.judge_member(member_dir, 3)[0], "failed")
        self.assertTrue(os.path.isfile(os.path.join(member_dir, "checkpoint.bhs")))
        self.assertFalse(os.path.exists(os.path.join(member_dir, "t 3.grd")), "the kill came too late")

        second = run_tool(base, table, "--out", out, "--workers", "1", "--executable", wrapper)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(read_bytes(calls).decode().split("\n"), ["--checkpoint", "--resume", ""])
        self.assertIn(b"Resumed from checkpoint.bhs", read_bytes(os.path.join(member_dir, members.STDOUT_FILE)))
        self.assertEqual(members.judge_member(member_dir, 3), ("complete", 0, ""))

        by_hand = os.path.join(directory, "by hand")
        self.assertEqual(run_by_hand(executable, read_bytes(os.path.join(member_dir, "Initdat")), by_hand).returncode, 0)
        self.assertEqual(program_files(member_dir), program_files(by_hand))


if __name__ == "__main__":
    unittest.main(verbosity=2)
