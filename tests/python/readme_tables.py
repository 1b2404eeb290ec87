"""The README's tables as the declaration tests read them: the cells of every
row of the table under a given header line, a cell's escaped bars (\\|) read
as bars."""

import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def table_rows(header):
    """The cells (stripped) of every row of the README table whose header line is `header`."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as stream:
        lines = stream.read().splitlines()
    start = lines.index(header) + 2
    rows = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip().replace("\\|", "|") for cell in re.split(r"(?<!\\)\|", line.strip("|"))])
    return rows
