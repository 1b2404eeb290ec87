"""The user guide's table of the "Initdat" records against the program's
declaration of them (src/model/input_records.def, read by
boreholesim_io.input_records): the same items in the same records and order,
with the same units, and every declared range stated with its bounds."""

import os
import re
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from boreholesim_io import input_records  # noqa: E402
from boreholesim_io.input_records import BOUNDS, ITEMS  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guide_tables  # noqa: E402

PAGE = "input-file.md"
TABLE_HEADER = "| record | item | name | unit | typical | valid | meaning, and what it does to the result |"


def guide_rows():
    """(record, name, unit, valid) of every row of the guide's input table."""
    rows = []
    for cells in guide_tables.table_rows(PAGE, TABLE_HEADER):
        record, _item, name, unit, _typical, valid = cells[:6]
        rows.append((int(record), name.strip("`"), "" if unit == "–" else unit, valid))
    return rows


def number_text(value):
    """A bound as the guide writes it (a minus sign, no trailing .0)."""
    text = ("%d" % value) if float(value).is_integer() else repr(value)
    return text.replace("-", "−")


# What the guide's "valid" column says for each declared range.
RANGE_TEXTS = {
    "positive": lambda: ["> 0"],
    "not_negative": lambda: ["≥ 0"],
    "pore_fraction": lambda: ["(0, 1]"],
    "decay_chain": lambda: ["1 or 2"],
    "table_temperature": lambda: [number_text(BOUNDS["absolute_zero"]),
                                  number_text(BOUNDS["table_max_temperature"])],
    "nodes_x": lambda: ["%d .. %d" % (BOUNDS["min_grid_nodes"], BOUNDS["max_nx"])],
    "nodes_y": lambda: ["%d .. %d" % (BOUNDS["min_grid_nodes"], BOUNDS["max_ny"])],
    "layers": lambda: ["%d .. %d" % (BOUNDS["min_nz"], BOUNDS["max_nz"])],
    "output_count": lambda: ["≤ %d" % BOUNDS["max_output_count"]],
    "step_count": lambda: ["32 bits"],
    "any": lambda: [],
}


class GuideTableFollowsTheDeclaration(unittest.TestCase):
    def test_items_records_and_units(self):
        declared = [(item.record, item.name, item.unit) for item in ITEMS]
        documented = [row[:3] for row in guide_rows()]
        self.assertEqual(documented, declared)

    def test_every_declared_range_is_stated_with_its_bounds(self):
        for (record, name, _unit, valid), item in zip(guide_rows(), ITEMS):
            with self.subTest(name=name):
                self.assertIn(item.range, RANGE_TEXTS, "a range the guide's test does not know")
                for text in RANGE_TEXTS[item.range]():
                    self.assertIn(text, valid)


class DeclarationFile(unittest.TestCase):
    def test_a_malformed_entry_is_refused_not_skipped(self):
        # A line the C++ compiler would take but the table reader cannot parse
        # must stop the tools rather than leave an item out.
        entries = ['BHS_INPUT_ITEM(1, well_radius, real, "m", positive, "radius")',
                   'BHS_INPUT_ITEM(1, zone_length, real, "m", any)',
                   'BHS_INPUT_BOUND(int, max_nx, 0x65, "capacity")']
        for entry in entries[1:]:
            with self.subTest(entry=entry), tempfile.NamedTemporaryFile("w", suffix=".def") as table:
                table.write(entries[0] + "\n" + entry + "\n")
                table.flush()
                with self.assertRaises(ValueError):
                    input_records.read_declaration(table.name)

    def test_record_numbers_ascend_from_one_to_twelve(self):
        records = [item.record for item in ITEMS]
        self.assertEqual(records, sorted(records))
        self.assertEqual(sorted(set(records)), list(range(1, 13)))
        self.assertEqual(ITEMS[-1].kind, "list")
        self.assertTrue(re.match(r"\w+\Z", ITEMS[-1].name))


if __name__ == "__main__":
    unittest.main()
