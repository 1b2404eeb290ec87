#!/usr/bin/python3
"""The Python reader of "Initdat" (tools/boreholesim_io) on the table of input
texts in tests/data/initdat_cases.txt: every text is accepted or rejected as
the table says, with the program's message, and gives the table's values bit
for bit in single precision. The program's reader runs the same table
(tests/initdat_cases_test.cpp)."""

import os
import struct
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from boreholesim_io import initdat  # noqa: E402

TABLE = os.path.join(SOURCE, "tests", "data", "initdat_cases.txt")


def unescape(text):
    """The bytes of a TEXT of the table: \\n \\r \\t \\\\ \\xHH and \\{N}C."""
    out = bytearray()
    position = 0
    while position < len(text):
        c = text[position]
        if c != "\\":
            out += c.encode("latin-1")
            position += 1
            continue
        kind = text[position + 1]
        if kind in "nrt\\":
            out += {"n": b"\n", "r": b"\r", "t": b"\t", "\\": b"\\"}[kind]
            position += 2
        elif kind == "x":
            out.append(int(text[position + 2:position + 4], 16))
            position += 4
        elif kind == "{":
            close = text.index("}", position)
            out += text[close + 1].encode("latin-1") * int(text[position + 2:close])
            position = close + 2
        else:
            raise ValueError("unknown escape in %r" % text)
    return bytes(out)


def read_table():
    """The base file, its values and the cases: (name, file bytes, expected)
    with expected ("ok", {name: text}) or ("error", message)."""
    base_lines, base_values, cases = [], {}, []
    current = None
    with open(TABLE, encoding="latin-1") as stream:
        for line in stream.read().split("\n"):
            if not line or line.startswith("#"):
                continue
            word, _, rest = line.partition(" ")
            if word == "base":
                base_lines.append(unescape(rest) + b"\n")
            elif word == "base-values":
                base_values = dict(pair.split("=", 1) for pair in rest.split())
            elif word == "case":
                current = {"name": rest, "file": b"", "from_base": False}
                cases.append(current)
            elif word == "file":
                current["file"] += unescape(rest)
            elif word == "record":
                number, _, text = rest.partition(" ")
                lines = list(base_lines)
                lines[int(number) - 1] = unescape(text) + b"\n"
                current["file"] = b"".join(lines)
                current["from_base"] = True
            elif word == "ok":
                values = dict(base_values) if current["from_base"] else {}
                values.update(pair.split("=", 1) for pair in rest.split())
                current["expected"] = ("ok", values)
            elif word == "error":
                current["expected"] = ("error", rest)
            else:
                raise ValueError("unknown line in the table: %r" % line)
    return cases


def float32_bits_of_decimal(text):
    """The single-precision bits of a decimal of the table (9 significant
    digits at most, so a detour through double cannot round twice)."""
    return struct.unpack("<I", struct.pack("<f", float(text)))[0]


def program_values(parsed):
    """name -> text of every item's value as the program holds it after reading."""
    values = {}
    for record in initdat.RECORDS:
        for name, kind in record:
            values[name] = parsed[name]
    for n, time in enumerate(parsed["output_times"], start=1):
        values[initdat.output_time_name(n)] = time
    return values


class InitdatCasesTest(unittest.TestCase):
    def test_every_case_of_the_table(self):
        cases = read_table()
        self.assertGreater(len(cases), 0)
        for case in cases:
            with self.subTest(case["name"]):
                verdict, expected = case["expected"]
                if verdict == "error":
                    with self.assertRaises(initdat.InitdatError) as caught:
                        initdat.parse_initdat(case["file"], "Initdat")
                    self.assertEqual(str(caught.exception), expected)
                    continue
                values = program_values(initdat.parse_initdat(case["file"], "Initdat"))
                # Every item of records 1 .. 12: the output times up to the count.
                count = max(int(expected.get("output_count", "0")), 0)
                names = [name for record in initdat.RECORDS for name, _ in record]
                names += [initdat.output_time_name(n) for n in range(1, count + 1)]
                self.assertEqual(sorted(values), sorted(names))
                for name in names:
                    want, got = expected.get(name, "0"), values[name]
                    if initdat.value_kind(name) == initdat.INTEGER:
                        self.assertEqual(got, int(want), name)
                    else:
                        self.assertEqual(struct.unpack("<I", struct.pack("<f", got))[0],
                                         float32_bits_of_decimal(want), "%s: %r, want %s" % (name, got, want))

    def test_endless_or_oversized_files_are_refused_before_reading(self):
        # The tools read "Initdat" by name as the program does: an endless
        # stream or a FIFO with no writer must not hold them.
        cases = [
            ("a link to an endless device", lambda path: os.symlink("/dev/zero", path), "a character device"),
            ("a FIFO with no writer", lambda path: os.mkfifo(path), "a FIFO"),
            ("a file of 10 MB", lambda path: open(path, "wb").write(b" " * (10 << 20)), "larger than 1048576 bytes"),
        ]
        for what, make, problem in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as directory:
                path = os.path.join(directory, "Initdat")
                make(path)
                with self.assertRaises(initdat.InitdatError) as caught:
                    initdat.read_initdat(path)
                self.assertTrue(str(caught.exception).startswith('cannot read "%s": ' % path), str(caught.exception))
                self.assertIn(problem, str(caught.exception))

    def test_decimal_values_are_the_reals_as_written(self):
        lines = b"0.2 2*1.5D3 remark\n50.0 500.0 11\n50.0 500.0 11\n2000.0 5\n,0.03\n"
        lines += b"1.0e-14 0.1 2.5 2650.0 900.0\n0.001 1.0 500.0 30.0 1.0\n10.0\n0.001 1.0e-9\n1 1.0\n120 1.0e-4\n1 3.5\n"
        parsed = initdat.parse_initdat(lines)
        self.assertEqual(parsed.decimal_value("well_radius"), 0.2)          # not the single-precision 0.2
        self.assertNotEqual(parsed["well_radius"], 0.2)
        self.assertEqual(parsed.decimal_value("zone_length"), 1500.0)       # from a repeat count
        self.assertEqual(parsed.decimal_value("surface_temperature"), 0.0)  # a null
        self.assertEqual(parsed.decimal_value("output_times(1)"), 3.5)

    def test_table_escapes(self):
        self.assertEqual(unescape(r"a\tb\r\n\\\x00\xff\{3}7"), b"a\tb\r\n\\\x00\xff777")


if __name__ == "__main__":
    unittest.main(verbosity=2)
