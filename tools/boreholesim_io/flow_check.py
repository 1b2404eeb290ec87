"""Reader of "flow_check.csv", the comparison of every march flow update with
the steady flow of the same properties (boreholesim --flow-check).

`read_flow_check(path)` returns one dict per flow update, its columns by name
("time_years", "sweeps", "pressure_rel_l2", "velocity_x_rel_l2", ...), every
value a float. Raises FlowCheckError naming the file when it is malformed or
larger than any run writes.
"""

import csv

from . import files, vocabulary

FILE_NAME = vocabulary.run_file("flow_check_file_name")
COLUMNS = tuple(column.name for column in vocabulary.FLOW_CHECK_COLUMNS)
MAX_BYTES = 64 << 20


class FlowCheckError(ValueError):
    pass


def read_flow_check(path):
    try:
        text = files.read_regular_text(path, MAX_BYTES, "ascii", errors="replace")
    except files.FileTooLargeError:
        raise FlowCheckError(f"{path}: larger than {MAX_BYTES} bytes") from None
    except files.FileKindError as error:
        raise FlowCheckError(f"{path}: {error.kind}, not a flow check file") from None
    lines = text.splitlines()
    if not lines or tuple(lines[0].split(",")) != COLUMNS:
        raise FlowCheckError(f"{path}: not a flow check file (unexpected header)")
    rows = []
    for number, row in enumerate(csv.reader(lines[1:]), start=2):
        if len(row) != len(COLUMNS):
            raise FlowCheckError(f"{path}: line {number} has {len(row)} values, expected {len(COLUMNS)}")
        try:
            rows.append({name: float(value) for name, value in zip(COLUMNS, row)})
        except ValueError:
            raise FlowCheckError(f"{path}: line {number} holds a value that is not a number") from None
    return rows
