"""The user guide's table of the program's options against the program's
declaration of them (src/driver/options.def): the same options in the same
order and forms, and "changes the results" said only of options declared to
change them; and the program's usage line and --help text, made from the same
declaration, show every option."""

import os
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from boreholesim_io import vocabulary  # noqa: E402
import guide_tables  # noqa: E402
PAGE = "options.md"
TABLE_HEADER = "| option | what it does |"
# How each form of option is typed, its value's name standing for V.
FORMS = {"flag": "{0}", "joined": "{0}={1}", "optional": "{0}[={1}]", "separate": "{0} {1}"}


def declared_options():
    """(usage form, effect) of every declared option, in order."""
    return [(FORMS[option.form].format(option.spelling, option.value), option.effect)
            for option in vocabulary.OPTIONS.values()]


def guide_rows():
    """(first cell without its backticks, what it does) of every row of the guide's options table."""
    return [(cells[0].strip("`"), cells[1]) for cells in guide_tables.table_rows(PAGE, TABLE_HEADER)]


class GuideTableFollowsTheDeclaration(unittest.TestCase):
    def test_options_in_order_and_form(self):
        declared = [form for form, _effect in declared_options()]
        self.assertGreater(len(declared), 5)
        listed = [option for option, _text in guide_rows() if option != "--help`, `--version"]
        self.assertEqual(listed, declared)

    def test_only_options_that_change_results_say_so(self):
        effects = dict(declared_options())
        for option, text in guide_rows():
            if "changes the results" in text:
                self.assertEqual(effects.get(option), "results", option)


@unittest.skipUnless(os.environ.get("BOREHOLESIM_EXECUTABLE"), "the built program is not given")
class ProgramShowsTheDeclaration(unittest.TestCase):
    def test_usage_and_help_show_every_option(self):
        shown = subprocess.run([os.environ["BOREHOLESIM_EXECUTABLE"], "--help"], capture_output=True, text=True,
                               timeout=60)
        self.assertEqual(shown.returncode, 0)
        usage = shown.stdout.split("\n\n")[0]
        for form, _effect in declared_options():
            self.assertIn("[%s]" % form, usage)
            self.assertIn(form.split("=")[0].split(" ")[0].split("[")[0], shown.stdout)


if __name__ == "__main__":
    unittest.main()
