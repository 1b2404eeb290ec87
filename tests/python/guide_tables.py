"""The user guide's tables as the declaration tests read them: the cells of
every row of the table under a given header line on a page of docs/, a cell's
escaped bars (\\|) read as bars."""

import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def table_rows(page, header):
    """The cells (stripped) of every row of the table whose header line is `header` on docs/`page`."""
    with open(os.path.join(ROOT, "docs", page), encoding="utf-8") as stream:
        lines = stream.read().splitlines()
    start = lines.index(header) + 2
    rows = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        rows.append([cell.strip().replace("\\|", "|") for cell in re.split(r"(?<!\\)\|", line.strip("|"))])
    return rows
