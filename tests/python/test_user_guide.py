"""The user guide (docs/, mkdocs.yml) builds with Debian's mkdocs without a
warning (--strict: a broken link between pages, or to a picture, fails) and
with every page in its navigation (mkdocs only mentions a page left out)."""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@unittest.skipIf(shutil.which("mkdocs") is None, "mkdocs is not installed")
class GuideBuilds(unittest.TestCase):
    def test_strict_build_with_every_page_in_the_navigation(self):
        with tempfile.TemporaryDirectory() as site:
            built = subprocess.run(["mkdocs", "build", "--strict", "--config-file", os.path.join(ROOT, "mkdocs.yml"),
                                    "--site-dir", site], capture_output=True, text=True, timeout=300)
            self.assertEqual(built.returncode, 0, built.stderr)
            self.assertNotIn('not included in the "nav"', built.stderr + built.stdout)
            self.assertTrue(os.path.isfile(os.path.join(site, "index.html")))


if __name__ == "__main__":
    unittest.main()
