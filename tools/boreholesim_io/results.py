"""Readers of the files a run writes, by their exact record layouts, and the
writer of the DSAA grids the tools derive from them (write_dsaa_grid).

  DSAA grids ("t NN.grd", "c NN.grd", "w NN.grd", "press.grd"): "DSAA"; the
      columns and rows; x low and high; y low and high; value low and high;
      then every row (y low to high) as records of at most seven E11.4 fields,
      each row starting a new record;
  "temper.dat": list-directed records of three reals (model time in years,
      waste-zone temperature in deg C, heat production in W/m^3);
  "tprofile NN.dat": list-directed records of two reals (x in m, temperature);
  "veloc NN.dat": records "(1x,3f10.3,5e12.4)" of six values (x, height,
      direction in degrees, speed relative to the fastest node, vx, vz).

A list-directed record is one blank and reals right-justified in 15 (the first)
and 16 characters. Records end in CR LF (LF is accepted). A missing, truncated
or malformed file raises ResultFileError naming the file and the line.
"""

import dataclasses
import math
import re

import numpy as np

from . import files, vocabulary

GRID_FIELD_WIDTH = 11        # E11.4
GRID_FIELDS_PER_LINE = 7     # "(7e11.4)"
VELOCITY_FIELD_WIDTHS = (10, 10, 10, 12, 12, 12)   # "(1x,3f10.3,5e12.4)" with six items
LIST_FIRST_WIDTH = 15        # list-directed: first real after the leading blank
LIST_NEXT_WIDTH = 16         # each further real
# Largest result file read (bytes): "temper.dat" of a million one-year steps
# holds 50 MB, a grid of the full block less than 1 MB.
MAX_FILE_BYTES = 256 * 1024 * 1024

# The number forms the program writes: 12.500000, 1.230000E-02, .1250E+02,
# -.500, 0., and .1234+100 (an exponent of three digits written without its letter).
_NUMBER = re.compile(r"([+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+))(?:[Ee]([+-]?[0-9]+)|([+-][0-9]{3}))?\Z")


class ResultFileError(ValueError):
    """A result file is missing, malformed or does not belong to the run's Initdat."""

    def __init__(self, path, problem):
        super().__init__(f'"{path}": {problem}')
        self.path = path
        self.problem = problem


# The names of the result files, as the program declares them (boreholesim_io.vocabulary).

def temperature_map_name(pass_number):
    return vocabulary.numbered_file_name("temperature_map_file", pass_number)


def concentration_section_name(pass_number):
    return vocabulary.numbered_file_name("concentration_section_file", pass_number)


def concentration_map_name(pass_number):
    return vocabulary.numbered_file_name("concentration_map_file", pass_number)


def profile_name(pass_number):
    return vocabulary.numbered_file_name("temperature_profile_file", pass_number)


def velocity_name(pass_number):
    return vocabulary.numbered_file_name("velocity_list_file", pass_number)


PRESSURE_GRID_NAME = vocabulary.run_file("pressure_grid_file_name")     # rewritten by every pass
PRESSURE_LIST_NAME = vocabulary.run_file("pressure_list_file_name")     # rewritten by every pass
TIME_SERIES_NAME = vocabulary.run_file("time_series_file_name")


def pass_file_names(pass_number):
    """The files output pass `pass_number` writes (the last two rewritten by every pass)."""
    return [vocabulary.numbered_file_name(file.name, pass_number) for file in vocabulary.NUMBERED_FILES] + [
        PRESSURE_GRID_NAME, PRESSURE_LIST_NAME]


def split_records(text):
    """The records of a text: LF ends a line, a CR just before it belongs to the line end."""
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return [line[:-1] if line.endswith("\r") else line for line in lines]


def read_bounded(path, max_bytes, missing="missing"):
    """The bytes of the regular file `path`, read with a bound (see
    files.read_regular_file): a directory, FIFO or device in its place, or a
    file beyond `max_bytes`, raises ResultFileError naming it at once."""
    try:
        return files.read_regular_file(path, max_bytes)
    except FileNotFoundError:
        raise ResultFileError(path, missing) from None
    except files.FileKindError as error:
        raise ResultFileError(path, f"{error.kind}, not a file of a run") from None
    except files.FileTooLargeError:
        raise ResultFileError(path, f"larger than {max_bytes} bytes, far beyond any file of a run") from None
    except OSError as error:
        raise ResultFileError(path, f"cannot be read ({error.strerror})") from None


def require_regular_file(path):
    """Raises ResultFileError unless `path` is a regular file (checked before a
    library opens it, which would block on a FIFO)."""
    try:
        files.require_regular_file(path)
    except files.FileKindError as error:
        raise ResultFileError(path, f"{error.kind}, not a file of a run") from None
    except OSError as error:
        raise ResultFileError(path, f"cannot be read ({error.strerror})") from None


def read_text(path, missing="missing (has the run finished?)"):
    """The text of a file the program wrote (bytes as latin-1), read with a
    bound: a file beyond MAX_FILE_BYTES is no file of a run."""
    return read_bounded(path, MAX_FILE_BYTES, missing).decode("latin-1")


def read_records(path):
    """The records of a text file (CR LF or LF line ends)."""
    return split_records(read_text(path))


def written_number(text):
    """The value of a number as the program writes it; None for other text."""
    match = _NUMBER.match(text.strip())
    if not match:
        return None
    if match.group(3):
        return float(match.group(1)) * 10.0 ** int(match.group(3))
    return float("%se%s" % (match.group(1), match.group(2) or "0"))


def number_of(path, line_number, text):
    """The finite value of one number field; a clear error otherwise."""
    stripped = text.strip()
    value = written_number(stripped)
    if value is None:
        shown = stripped if stripped else "an empty field"
        raise ResultFileError(path, f"line {line_number}: '{shown[:40]}' is not a number")
    if not math.isfinite(value):
        raise ResultFileError(path, f"line {line_number}: '{stripped}' is not a finite number")
    return value


def fixed_fields(path, line_number, line, widths, leading_blanks=1):
    """The values of a record of fixed-width numeric fields after `leading_blanks` blanks."""
    expected = leading_blanks + sum(widths)
    if len(line) != expected:
        raise ResultFileError(path, f"line {line_number} has {len(line)} characters, "
                                    f"a complete record has {expected} (truncated or malformed)")
    values = []
    position = leading_blanks
    for width in widths:
        values.append(number_of(path, line_number, line[position:position + width]))
        position += width
    return values


@dataclasses.dataclass(eq=False)
class DsaaGrid:
    """A DSAA text grid: `values`[row, column], rows from y low to high, columns from x low to high."""

    columns: int
    rows: int
    x_range: tuple
    y_range: tuple
    value_range: tuple
    values: object

    def column_coordinates(self):
        return np.linspace(self.x_range[0], self.x_range[1], self.columns)

    def row_coordinates(self):
        return np.linspace(self.y_range[0], self.y_range[1], self.rows)


def _header_numbers(path, lines, index, count, kind):
    if index >= len(lines):
        raise ResultFileError(path, f"the header ends at line {index} (truncated)")
    words = lines[index].split()
    if len(words) != count:
        raise ResultFileError(path, f"header line {index + 1} should hold {count} numbers: '{lines[index][:60]}'")
    if kind is int:
        if not all(re.fullmatch(r"[0-9]+", word) for word in words):
            raise ResultFileError(path, f"header line {index + 1} should hold whole numbers: '{lines[index][:60]}'")
        return [int(word) for word in words]
    return [number_of(path, index + 1, word) for word in words]


def read_dsaa_grid(path):
    """Reads a DSAA grid by its own header (see the module's description)."""
    lines = read_records(path)
    if not lines or lines[0].strip() != "DSAA":
        raise ResultFileError(path, "not a DSAA grid (its first line is not DSAA)")
    columns, rows = _header_numbers(path, lines, 1, 2, int)
    if columns < 2 or rows < 1:
        raise ResultFileError(path, f"header line 2 gives {columns} columns and {rows} rows")
    x_range = _header_numbers(path, lines, 2, 2, float)
    y_range = _header_numbers(path, lines, 3, 2, float)
    value_range = _header_numbers(path, lines, 4, 2, float)
    if not x_range[1] > x_range[0]:
        raise ResultFileError(path, f"header line 3 gives an empty x range {x_range}")

    lines_per_row = -(-columns // GRID_FIELDS_PER_LINE)
    expected_lines = 5 + rows * lines_per_row
    if len(lines) < expected_lines:
        raise ResultFileError(path, f"{len(lines)} lines, but its header ({columns} x {rows}) needs "
                                    f"{expected_lines}: the file is truncated")
    if len(lines) > expected_lines and any(line.strip() for line in lines[expected_lines:]):
        raise ResultFileError(path, f"more lines than its header ({columns} x {rows}) allows")

    values = np.empty((rows, columns))
    index = 5
    for row in range(rows):
        column = 0
        for _ in range(lines_per_row):
            count = min(GRID_FIELDS_PER_LINE, columns - column)
            values[row, column:column + count] = fixed_fields(
                path, index + 1, lines[index], (GRID_FIELD_WIDTH,) * count, leading_blanks=0)
            column += count
            index += 1
    return DsaaGrid(columns, rows, tuple(x_range), tuple(y_range), tuple(value_range), values)


def write_dsaa_grid(path, grid, values):
    """A DSAA grid of `values` on the rows and columns of `grid`, as the
    program writes them (seven E11.4 numbers a line); NaN written as the
    blanking value 1.70141E+38."""
    blank = 1.70141e38
    finite = values[np.isfinite(values)]
    low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 0.0)
    lines = ["DSAA", "%d %d" % (grid.columns, grid.rows), "%g %g" % grid.x_range, "%g %g" % grid.y_range,
             "%g %g" % (low, high)]
    for row in values:
        row = np.where(np.isfinite(row), row, blank)
        for start in range(0, len(row), GRID_FIELDS_PER_LINE):
            lines.append("".join("%11.4E" % value for value in row[start:start + GRID_FIELDS_PER_LINE]))
    with files.replacing(path, "w", encoding="ascii", newline="\r\n") as stream:
        stream.write("\n".join(lines) + "\n")


def read_list_records(path, items):
    """Records of `items` list-directed reals each: an array [record, item]."""
    widths = (LIST_FIRST_WIDTH,) + (LIST_NEXT_WIDTH,) * (items - 1)
    lines = read_records(path)
    table = np.empty((len(lines), items))
    for index, line in enumerate(lines):
        table[index] = fixed_fields(path, index + 1, line, widths)
    return table


def read_time_series(path):
    """"temper.dat": an array [record, (model time, waste-zone temperature, heat production)]."""
    return read_list_records(path, 3)


def read_profile(path):
    """"tprofile NN.dat": an array [record, (x, temperature)], one record per node column."""
    return read_list_records(path, 2)


def read_velocity_list(path):
    """The records of a velocity list: an array [record, (x, height, angle, relative speed, vx, vz)].

    The direction and relative speed have no numeric form when the largest speed
    is zero; they are then NaN (the arrows are drawn from vx and vz).
    """
    lines = read_records(path)
    table = np.empty((len(lines), len(VELOCITY_FIELD_WIDTHS)))
    expected = 1 + sum(VELOCITY_FIELD_WIDTHS)
    for index, line in enumerate(lines):
        if len(line) != expected:
            raise ResultFileError(path, f"line {index + 1} has {len(line)} characters, "
                                        f"a complete record has {expected} (truncated or malformed)")
        position = 1
        for column, width in enumerate(VELOCITY_FIELD_WIDTHS):
            text = line[position:position + width]
            position += width
            if column in (2, 3) and written_number(text) is None:
                table[index, column] = math.nan
            else:
                table[index, column] = number_of(path, index + 1, text)
    return table
