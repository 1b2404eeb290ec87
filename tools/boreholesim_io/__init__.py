"""The file formats of boreholesim, written once for every Python tool.

  vocabulary  the names and constants shared with the program, read from its declarations: the
            run's files, the field file's variables, the flow check's columns, the options
  input_records  the records of "Initdat" and the bounds of their values, as the program declares them
  initdat   reading "Initdat" with the program's list-directed rules and verdicts
  editor    a copy of an "Initdat" with named values replaced, every other byte kept
  derived   quantities the program derives from the input (layers, wells, passes, clock)
  results   readers of the DSAA grids, "temper.dat", "tprofile NN.dat", "veloc NN.dat"
  runs      a finished run read whole and checked (the loader of every tool)
  figures   the run's headline figures: output grid positions, peak temperature,
            largest Darcy speeds, largest concentration, plume reach
  real32    single-precision values: nearest to a decimal, shortest text
  flow_check  reader of "flow_check.csv" (march against steady flow, --flow-check)
  console   reader of a saved console: the flow updates (march or steady) and the step times
  field_file  the field file's variable names and its reader (--fields)
  files     whole-file writing (exclusive temporary names, renamed when whole)
            and bounded reads that never wait on a FIFO: every tool's files
  commands  how a tool's command ends when interrupted (one line, status 130)
  pictures  the pictures of a run (tools/plot_results.py, the run report)
  html_page the reports' page: style, numbers as text, tables, cards

The tools add the directory holding this package (tools/) to sys.path and
import it as `boreholesim_io`. `results`, `runs` and `figures` need numpy (and
netCDF4 for a field file), `pictures` matplotlib; the rest needs only the
standard library.
"""

from .initdat import (INTEGER, MAX_OUTPUT_COUNT, REAL, RECORDS, Initdat, InitdatError, known_value_names,
                      output_time_name, parse_initdat, read_initdat, value_kind)

__all__ = ["INTEGER", "MAX_OUTPUT_COUNT", "REAL", "RECORDS", "Initdat", "InitdatError", "known_value_names",
           "output_time_name", "parse_initdat", "read_initdat", "value_kind"]
