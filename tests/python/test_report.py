#!/usr/bin/python3
"""The run report (tools/report.py): a self-contained page that a headless
browser renders, with the figures of the run, the limits that apply to it and
the flow updates of its saved console (of the march or of the steady flow).

Runs the built program (BOREHOLESIM_EXECUTABLE) on examples/small of the source
tree (BOREHOLESIM_SOURCE_DIR) and on a variant at the model's limits.
"""

import csv
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("BOREHOLESIM_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TOOLS = os.path.join(SOURCE_DIR, "tools")
sys.path.insert(0, TOOLS)

from boreholesim_io import read_initdat, results  # noqa: E402
from boreholesim_io.console import parse_console  # noqa: E402
from browser import EXTERNAL_REFERENCE, screenshot_pixels  # noqa: E402

import numpy as np  # noqa: E402

EXECUTABLE = os.environ.get("BOREHOLESIM_EXECUTABLE", os.path.join(SOURCE_DIR, "build", "boreholesim"))
SMALL_INITDAT = os.path.join(SOURCE_DIR, "examples", "small", "Initdat")
REPORT = [sys.executable, os.path.join(TOOLS, "report.py")]



def run_case(directory, initdat_text, *arguments):
    os.makedirs(directory)
    with open(os.path.join(directory, "Initdat"), "w") as handle:
        handle.write(initdat_text)
    with open(os.path.join(directory, "console.txt"), "wb") as console:
        subprocess.run([EXECUTABLE, *arguments], cwd=directory, stdin=subprocess.DEVNULL, stdout=console,
                       check=True, timeout=300)


def small_initdat(**replaced_lines):
    with open(SMALL_INITDAT) as handle:
        lines = handle.read().splitlines(keepends=True)
    for index, text in replaced_lines.items():
        lines[int(index[1:])] = text + "\n"
    return "".join(lines)


def write_report(run_dir, *options):
    return subprocess.run([*REPORT, run_dir, *options], capture_output=True, text=True, timeout=300)


def limit_items(page):
    """(applying, not applying) limit texts of a report, tags removed."""
    section = page.split("<h2>Model limits that apply to this run</h2>", 1)[1].split("<h2>", 1)[0]
    applying = [re.sub(r"<[^>]+>", "", item) for item in re.findall(r'<li class="applies">(.*?)</li>', section)]
    others = [re.sub(r"<[^>]+>", "", item) for item in re.findall(r"<li>(.*?)</li>", section)]
    return applying, others


class SmallExampleReport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="report_")
        cls.run_dir = os.path.join(cls.scratch, "small")
        run_case(cls.run_dir, small_initdat(), "--fields", "fields.nc")
        completed = write_report(cls.run_dir, "--console", os.path.join(cls.run_dir, "console.txt"))
        assert completed.returncode == 0, completed.stderr
        with open(os.path.join(cls.run_dir, "report.html"), encoding="utf-8") as handle:
            cls.page = handle.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def test_damaged_or_truncated_field_file_is_refused_without_a_traceback(self):
        with open(os.path.join(self.run_dir, "fields.nc"), "rb") as handle:
            whole = handle.read()
        damaged = bytearray(whole)
        damaged[len(whole) // 2:len(whole) // 2 + 4096] = bytes(4096)
        for label, data in (("truncated", whole[:len(whole) // 2]), ("damaged", bytes(damaged))):
            with self.subTest(label):
                copy = os.path.join(self.scratch, "copy_" + label)
                shutil.copytree(self.run_dir, copy)
                with open(os.path.join(copy, "fields.nc"), "wb") as handle:
                    handle.write(data)
                completed = write_report(copy, "--out", os.path.join(copy, "damaged.html"))
                self.assertNotIn("Traceback", completed.stderr)
                if completed.returncode != 0:
                    self.assertEqual(completed.returncode, 1)
                    self.assertIn("fields.nc", completed.stderr)
                else:
                    # The damage missed every block the report reads: the figures are the whole file's.
                    self.assertEqual(label, "damaged")

    def test_an_output_that_cannot_be_replaced_is_refused_before_the_work(self):
        # A directory in place of the page, or a missing directory above it:
        # one clear line, status 1, and no temporary file left anywhere.
        target_dir = os.path.join(self.scratch, "existing_dir")
        os.mkdir(target_dir)
        self.addCleanup(shutil.rmtree, target_dir)
        for target, words in ((target_dir, "is a directory"),
                              (os.path.join(self.scratch, "missing", "page.html"), "does not exist")):
            with self.subTest(target=target):
                before = sorted(os.listdir(self.scratch)), sorted(os.listdir(self.run_dir))
                completed = write_report(self.run_dir, "--out", target)
                self.assertEqual(completed.returncode, 1, completed.stderr)
                self.assertEqual(len(completed.stderr.splitlines()), 1, completed.stderr)
                self.assertIn(target, completed.stderr)
                self.assertIn(words, completed.stderr)
                self.assertEqual((sorted(os.listdir(self.scratch)), sorted(os.listdir(self.run_dir))), before)
                self.assertEqual(os.listdir(target_dir), [])

    def test_page_is_self_contained(self):
        self.assertIsNone(EXTERNAL_REFERENCE.search(self.page))
        self.assertNotIn("<script", self.page.lower())
        sources = re.findall(r'<img[^>]*\bsrc="([^"]*)"', self.page)
        self.assertTrue(sources)
        self.assertTrue(all(source.startswith("data:image/png;base64,") for source in sources))
        self.assertIn('name="viewport"', self.page)
        self.assertIn("@media print", self.page)

    def test_every_picture_of_the_plotting_tool_is_embedded(self):
        from boreholesim_io import pictures
        values = read_initdat(os.path.join(self.run_dir, "Initdat"))
        expected = len(pictures.image_names(values["output_count"]))
        self.assertEqual(len(re.findall(r"<figure><img ", self.page)), expected)

    def test_headline_figures_come_from_the_run(self):
        series = results.read_time_series(os.path.join(self.run_dir, "temper.dat"))
        peak = series[:, 1].max()
        self.assertIn(f"{peak:.3f} °C", self.page)
        # The largest speed of the second output time from the field file.
        import netCDF4
        with netCDF4.Dataset(os.path.join(self.run_dir, "fields.nc")) as data:
            speed = max(np.sqrt(sum(np.asarray(data[name][1], dtype=np.float64) ** 2
                                    for name in ("velocity_x", "velocity_y", "velocity_z"))).ravel())
        mantissa, power = f"{speed:.2e}".split("e")
        self.assertIn(f"{mantissa}×10<sup>{int(power)}</sup> <span class=\"muted\">(field file", self.page)
        for name in ("well_radius", "permeability", "output_times(2)"):
            self.assertIn(f"<td>{name}</td>", self.page)

    def test_report_and_ensemble_summary_show_the_same_figures(self):
        # The run as member 0 of a one-member ensemble, judged by its files
        # (--collect), with its field file and without one.
        import report
        for with_fields in (True, False):
            with self.subTest(field_file=with_fields):
                out = os.path.join(self.scratch, "ensemble-%s" % ("fields" if with_fields else "list"))
                member = os.path.join(out, "member-0000")
                shutil.copytree(self.run_dir, member, ignore=shutil.ignore_patterns(
                    "report.html", *([] if with_fields else ["*.nc"])))
                with open(os.path.join(member, "run.status"), "w") as handle:
                    handle.write("0\n")
                table = os.path.join(out, "table.csv")
                with open(table, "w") as handle:
                    handle.write("permeability\n1.0e-14\n")
                completed = subprocess.run([sys.executable, os.path.join(TOOLS, "ensemble.py"), SMALL_INITDAT,
                                            table, "--out", out, "--collect"], capture_output=True, text=True,
                                           timeout=300)
                self.assertEqual(completed.returncode, 0, completed.stdout + completed.stderr)
                with open(os.path.join(out, "summary.csv"), newline="") as handle:
                    summary = next(csv.DictReader(handle))
                completed = write_report(member)
                self.assertEqual(completed.returncode, 0, completed.stderr)
                with open(os.path.join(member, "report.html"), encoding="utf-8") as handle:
                    page = handle.read()

                peak = re.search(r'Peak temperature at the first well</div><div class="value">(.*?)</div>'
                                 r'<div class="note">after the step that starts at model time (\S+) years', page)
                self.assertEqual(peak.groups(), (report.number(float(summary["peak_temperature"]), 5) + " °C",
                                                 report.number(float(summary["peak_temperature_time"]), 5)))
                section = page.split("<h3>Every output time</h3>", 1)[1].split("</table>", 1)[0]
                last_row = re.findall(r"<tr>(.*?)</tr>", section)[-1]
                cells = [re.sub(r"\s*<span.*?</span>", "", cell)
                         for cell in re.findall(r"<td[^>]*>(.*?)</td>", last_row)]
                shared = ["max_speed", "max_section_speed", "max_concentration", "plume_distance"]
                self.assertEqual([cells[2], cells[3], cells[4], cells[5]],
                                 [report.number(float(summary[name]), 3) for name in shared])
                source = "field file" if with_fields else "velocity list"
                self.assertIn(f'<span class="muted">({source}', last_row)

    def test_flow_updates_of_the_console(self):
        with open(os.path.join(self.run_dir, "console.txt"), "rb") as handle:
            updates = parse_console(handle.read().decode("latin-1")).updates
        section = self.page.split("<h2>Flow updates</h2>", 1)[1].split("<h2>", 1)[0]
        rows = re.findall(r"<tr(?: class=\"stopped\")?><td class=\"number\">(\d+)</td>.*?</tr>", section)
        self.assertEqual(len(rows), len(updates))
        # The first update (no flow yet) ends on the tolerance after the least
        # number of sweeps; the second runs to max_flow_iterations (120).
        self.assertEqual([(u.sweeps, u.outcome(120, 1.0e-4)) for u in updates],
                         [(100, "met the tolerance"), (120, "stopped on its count")])
        self.assertEqual(section.count('<tr class="stopped">'), 1)
        self.assertNotIn("does not match this run", section)

    def test_headless_browser_renders_it(self):
        pixels = screenshot_pixels(os.path.join(self.run_dir, "report.html"), self.scratch)
        if pixels is None:
            self.skipTest("chromium is not installed")
        not_white = np.any(pixels < 0.9, axis=2).mean()
        self.assertGreater(not_white, 0.02)
        self.assertGreater(len(np.unique(pixels.reshape(-1, 3), axis=0)), 50)


class ReportVariants(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="report_")

    def tearDown(self):
        shutil.rmtree(self.scratch)

    def test_limits_that_apply(self):
        # A hot surface whose column passes the tables' bound, an output grid
        # reaching past the block along x (33 m to the second well column of a
        # 500 m block: 6 output steps of 5.5 m, so 550 m), and one output time
        # that the one-year steps cannot meet.
        run_dir = os.path.join(self.scratch, "limits")
        run_case(run_dir, small_initdat(l1="33.0    500.0   21", l4="290.0   0.03", l11="1 1.5"))
        completed = write_report(run_dir)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        with open(os.path.join(run_dir, "report.html"), encoding="utf-8") as handle:
            page = handle.read()
        applying, others = limit_items(page)
        expected = {"Surface temperature 290.0": True, "at the bottom of the block": True,
                    "reach 550.0 m along x": True, "reach 500.0 m along y": False,
                    "asked for 1.50000 years": True, "Warming at the block's outer face": False}
        for start, applies in expected.items():
            with self.subTest(limit=start):
                self.assertEqual(any(start in text for text in applying), applies, applying)
                self.assertEqual(any(start in text for text in others), not applies, others)
        self.assertNotIn("<h2>Flow updates</h2>", page)

    def test_steady_run_and_a_console_mixing_both_flows(self):
        # max_flow_iterations below the march's least sweep count, which a
        # steady run does not use.
        run_dir = os.path.join(self.scratch, "steady")
        run_case(run_dir, small_initdat(l10="50      1.0e-4"), "--flow=steady", "--steady-tolerance=3e-9")
        console_path = os.path.join(run_dir, "console.txt")
        with open(console_path, "rb") as handle:
            console_text = handle.read().decode("latin-1")
        read = parse_console(console_text)
        self.assertEqual(read.steady_tolerance, 3.0e-9)
        completed = write_report(run_dir, "--console", console_path)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        with open(os.path.join(run_dir, "report.html"), encoding="utf-8") as handle:
            page = handle.read()
        section = page.split("<h2>Flow updates</h2>", 1)[1].split("<h2>", 1)[0]
        rows = re.findall(r'<tr><td class="number">(\d+)</td><td class="number">([^<]*)</td>'
                          r'<td class="number">(\d+)</td>', section)
        self.assertEqual([(int(n), int(iterations)) for n, _, iterations in rows],
                         [(n, u.iterations) for n, u in enumerate(read.updates, start=1)])
        self.assertEqual([time for _, time, _ in rows], ["0", "2.0000"])
        self.assertIn("at most 3.0×10<sup>-9</sup>", section)
        for march_word in ("does not match", "Sweeps", "stopped", "Outcome"):
            self.assertNotIn(march_word, section)
        applying, others = limit_items(page)
        self.assertFalse([text for text in applying + others if "sweep" in text or "max_flow_iterations" in text])
        self.assertTrue([text for text in others
                         if text.startswith("Flow updates: all 2 solved the steady pressure (--flow=steady) to a "
                                            "relative residual of at most 3.0×10-9")], others)

        # The second update's line replaced by a sweep of the march (as many
        # updates and steps as the run has, but no run writes both flows), and
        # a console with no line of either flow.
        second = re.findall(r"steady flow: [^\r]*", console_text)[1]
        for label, text, told in (
                ("mixed", console_text.replace(second, "\r       2     103   .7723E+00   .7723E-01"),
                 "it holds lines of both the march"),
                ("neither", console_text.split("Flow: steady")[0], "it shows no flow update")):
            with self.subTest(label):
                path = os.path.join(self.scratch, label + ".txt")
                with open(path, "wb") as handle:
                    handle.write(text.encode("latin-1"))
                completed = write_report(run_dir, "--console", path)
                self.assertEqual(completed.returncode, 0, completed.stderr)
                with open(os.path.join(run_dir, "report.html"), encoding="utf-8") as handle:
                    page = handle.read()
                section = page.split("<h2>Flow updates</h2>", 1)[1].split("<h2>", 1)[0]
                self.assertIn(f"<strong>The console does not match this run:</strong> {told}", section)
                self.assertNotIn("<table>", section)
                self.assertFalse([text for text in limit_items(page)[0] if text.startswith("Flow updates")])

    def test_console_of_another_run_and_missing_files(self):
        run_dir = os.path.join(self.scratch, "one")
        run_case(run_dir, small_initdat(l11="1 1.0"))
        other = os.path.join(self.scratch, "other")
        run_case(other, small_initdat(l11="1 6.0"))
        completed = write_report(run_dir, "--console", os.path.join(other, "console.txt"))
        self.assertEqual(completed.returncode, 0, completed.stderr)
        with open(os.path.join(run_dir, "report.html"), encoding="utf-8") as handle:
            self.assertIn("does not match this run", handle.read())

        os.remove(os.path.join(run_dir, "t 1.grd"))
        completed = write_report(run_dir)
        self.assertEqual(completed.returncode, 1)
        self.assertIn("t 1.grd", completed.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
