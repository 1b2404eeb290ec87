#!/usr/bin/python3
"""The study tools against hostile and careless use (boreholesim_ensemble.
study_guard): a study directory of another kind or study, or a symbolic link
as the output directory, is refused in one line with nothing of it changed; a
member whose files are not those its run left is not used; Ctrl-C while the
workers start is not lost; a --timeout beyond any number is a usage error; a
full disk is one line.

The tools run as the user runs them, with Debian's /usr/bin/python3; none of
the refused cases gets as far as running the program.
"""

import errno
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("BOREHOLESIM_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TOOLS = os.path.join(SOURCE_DIR, "tools")
sys.path.insert(0, TOOLS)

from boreholesim_ensemble import members, study_guard  # noqa: E402

INITDAT = open(os.path.join(SOURCE_DIR, "examples", "small", "Initdat"), "rb").read()


def tree(directory):
    """Every file under `directory` by relative path with its bytes."""
    found = {}
    for root, _dirs, names in os.walk(directory):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as stream:
                found[os.path.relpath(path, directory)] = stream.read()
    return found


class RefusedStudyDirectories(unittest.TestCase):
    """One table: a tool pointed at a directory it must not use."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="study_guard_")
        self.run_dir = os.path.join(self.work, "run")
        os.makedirs(self.run_dir)
        with open(os.path.join(self.run_dir, "Initdat"), "wb") as stream:
            stream.write(INITDAT)

    def tearDown(self):
        shutil.rmtree(self.work)

    def study(self, name, record=None, markers=()):
        """A study directory with three members holding a user's note."""
        directory = os.path.join(self.work, name)
        for index in range(3):
            member = os.path.join(directory, "member-%04d" % index)
            os.makedirs(member)
            with open(os.path.join(member, "note.txt"), "w") as stream:
                stream.write("a user's note\n")
        if record is not None:
            with open(os.path.join(directory, study_guard.STUDY_RECORD), "w") as stream:
                stream.write(record)
        for marker in markers:
            with open(os.path.join(directory, marker), "w") as stream:
                stream.write("{}\n")
        return directory

    def tool(self, *arguments):
        return subprocess.run(["/usr/bin/python3", *arguments], capture_output=True, text=True, timeout=120,
                              env=dict(os.environ, BOREHOLESIM_EXECUTABLE="/bin/false"))

    def test_every_refused_directory_stays_as_it_was(self):
        grid = os.path.join(TOOLS, "grid_study.py")
        digits = os.path.join(TOOLS, "digits.py")
        uq = os.path.join(TOOLS, "uq.py")
        initdat = os.path.join(self.run_dir, "Initdat")
        cases = [
            ("grid study into a study of the study tool", "uq", "kind uq\nidentity x\n", (),
             [grid, initdat, "--refine", "1,2,4", "--out", "{dir}"], "holds a uq study, not a grid study"),
            ("grid study into an unrecorded study of the study tool", "uq_old", None, ("plan.json",),
             [grid, initdat, "--refine", "1,2,4", "--out", "{dir}"], "holds a uq study, not a grid study"),
            ("digits into a grid study", "grid", "kind grid\nidentity x\n", (),
             [digits, self.run_dir, "--members", "3", "--out", "{dir}"], "holds a grid study, not a digits study"),
            ("grid study into another grid study", "grid_other", "kind grid\nidentity other\n", (),
             [grid, initdat, "--refine", "1,2,4", "--out", "{dir}"], "holds another grid study"),
            ("study status of a grid study", "grid_status", "kind grid\nidentity x\n", ("plan.json",),
             [uq, "status", "{dir}"], "holds a grid study, not a uq study"),
        ]
        for label, name, record, markers, arguments, message in cases:
            with self.subTest(label):
                directory = self.study(name, record, markers)
                before = tree(directory)
                done = self.tool(*[argument.format(dir=directory) for argument in arguments])
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertIn(message, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertEqual(tree(directory), before)

    def test_a_symbolic_link_as_the_output_directory_is_refused(self):
        target = os.path.join(self.work, "elsewhere")
        os.makedirs(target)
        link = os.path.join(self.work, "link")
        os.symlink(target, link)
        done = self.tool(os.path.join(TOOLS, "grid_study.py"), os.path.join(self.run_dir, "Initdat"),
                         "--refine", "1,2,4", "--out", link)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("is a symbolic link", done.stderr)
        self.assertEqual(os.listdir(target), [])

    def test_a_refinement_beyond_the_program_is_refused_with_its_reason(self):
        done = self.tool(os.path.join(TOOLS, "grid_study.py"), os.path.join(self.run_dir, "Initdat"),
                         "--refine", "1,2,99999999999999999999", "--out", os.path.join(self.work, "g"))
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("a refinement above 2147483647", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.work, "g")))

    def test_pictures_never_go_through_a_symbolic_link(self):
        from boreholesim_io import pictures
        target = os.path.join(self.work, "elsewhere")
        os.makedirs(target)
        os.symlink(target, os.path.join(self.run_dir, "plots"))
        with self.assertRaises(OSError) as refused:
            pictures.draw_run(None, os.path.join(self.run_dir, "plots"))
        self.assertIn("symbolic link", str(refused.exception))
        self.assertEqual(os.listdir(target), [])

    def test_an_endless_timeout_is_a_usage_error(self):
        done = self.tool(os.path.join(TOOLS, "uq.py"), "run", self.work, "--slurm", "--timeout", "inf")
        self.assertEqual(done.returncode, 2)
        self.assertIn("must be a finite number of seconds", done.stderr)
        self.assertNotIn("Traceback", done.stderr)


class MemberRecords(unittest.TestCase):
    """A complete member is used only with the files its run left."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="study_guard_")

    def tearDown(self):
        shutil.rmtree(self.work)

    def member(self, name, series):
        directory = os.path.join(self.work, name)
        os.makedirs(directory)
        for file_name, data in (("Initdat", INITDAT), ("temper.dat", series), ("run.status", b"0\n"),
                                ("t 1.grd", b"grid\n"), ("c 1.grd", b"grid\n"), ("w 1.grd", b"grid\n"),
                                ("tprofile 1.dat", b"profile\n"), ("veloc 1.dat", b"vectors\n"),
                                ("press.grd", b"grid\n"), ("pressure", b"")):
            with open(os.path.join(directory, file_name), "wb") as stream:
                stream.write(data)
        return directory

    def test_changed_files_make_a_member_not_complete(self):
        first = self.member("member-0000", b"1 2 3\r\n")
        second = self.member("member-0001", b"4 5 6\r\n")
        for directory in (first, second):
            self.assertEqual(members.judge_member(directory, 1)[0], "complete")
        self.assertTrue(os.path.isfile(os.path.join(first, study_guard.MEMBER_RECORD)))
        cases = [
            ("a time series copied from another member",
             lambda: shutil.copyfile(os.path.join(first, "temper.dat"), os.path.join(second, "temper.dat")),
             "temper.dat is not the file its run left (changed since)"),
            ("a result file removed", lambda: os.remove(os.path.join(second, "w 1.grd")), "w 1.grd"),
            ("a file added", lambda: open(os.path.join(second, "extra.txt"), "w").close(), "extra.txt was added"),
        ]
        for label, change, message in cases:
            with self.subTest(label):
                saved = tree(second)
                change()
                status, _, why = members.judge_member(second, 1)
                self.assertIn(status, ("changed", "stopped"))
                if status == "changed":
                    self.assertIn(message, why)
                for name in os.listdir(second):
                    if name not in saved:
                        os.remove(os.path.join(second, name))
                for name, data in saved.items():
                    with open(os.path.join(second, name), "wb") as stream:
                        stream.write(data)
                self.assertEqual(members.judge_member(second, 1)[0], "complete")


class InterruptsAndErrors(unittest.TestCase):
    def test_ctrl_c_while_workers_start_is_raised_once_they_are_made(self):
        closed = []

        class Cluster:
            def close(self):
                closed.append(True)

        def start():
            os.kill(os.getpid(), signal.SIGINT)
            return Cluster()

        with self.assertRaises(KeyboardInterrupt):
            study_guard.start_with_interrupt_held(start)
        self.assertEqual(closed, [True])
        self.assertNotIn(signal.SIGINT, signal.pthread_sigmask(signal.SIG_BLOCK, set()))
        made = study_guard.start_with_interrupt_held(Cluster)
        self.assertIsInstance(made, Cluster)
        self.assertEqual(closed, [True])

    def test_a_full_disk_is_one_line(self):
        line = study_guard.os_error_line("uq.py", OSError(errno.ENOSPC, "No space left on device", "out/run.pid"))
        self.assertEqual(line, "uq.py: the disk is full (out/run.pid)")


if __name__ == "__main__":
    unittest.main()
