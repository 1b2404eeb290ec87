"""The installed tree: `cmake --install` of the build into a temporary prefix
gives every tool command, each of which finds its script and packages
beside it and answers --help, the program answers --version, and the built
user guide is there when the build had mkdocs."""

import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("BOREHOLESIM_BUILD_DIR")
# The tool commands an install gives, beside the program.
COMMANDS = ("boreholesim-plot", "boreholesim-plume", "boreholesim-report", "boreholesim-ensemble", "boreholesim-uq",
            "boreholesim-digits", "boreholesim-grid-study")


@unittest.skipUnless(BUILD, "the build directory is not given")
class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="boreholesim-install-")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], check=True, capture_output=True,
                       timeout=300)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix)

    def test_every_command_answers_help(self):
        for command in COMMANDS:
            with self.subTest(command=command):
                shown = subprocess.run([os.path.join(self.prefix, "bin", command), "--help"], capture_output=True,
                                       text=True, timeout=120)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertIn("usage", shown.stdout.lower())

    def test_program_answers_version(self):
        shown = subprocess.run([os.path.join(self.prefix, "bin", "boreholesim"), "--version"], capture_output=True,
                               text=True, timeout=60)
        self.assertEqual(shown.returncode, 0, shown.stderr)

    @unittest.skipIf(shutil.which("mkdocs") is None, "mkdocs is not installed")
    def test_guide_installed(self):
        guide = os.path.join(self.prefix, "share", "doc", "boreholesim", "guide")
        for page in ("index.html", "options.html", "studies/digits.html", "glossary.html"):
            with self.subTest(page=page):
                self.assertTrue(os.path.isfile(os.path.join(guide, page)))


if __name__ == "__main__":
    unittest.main()
