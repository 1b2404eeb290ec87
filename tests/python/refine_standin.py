#!/usr/bin/python3
"""A stand-in for a program that takes --refine R, for the tests of the grid
study: runs the real program (BOREHOLESIM_STANDIN_PROGRAM, else
BOREHOLESIM_EXECUTABLE) with every other option, in the same directory, and
then scales its result values as a discretization error of known order
would: every temperature and concentration of the maps, the section and
"temper.dat", and the Darcy velocities of the velocity lists, become
v (1 - AMPLITUDE + AMPLITUDE R^-ORDER). R = 1 (the default) leaves the real
program's files as they are; a grid study of members R = 1, 2, 3 must find
the order ORDER and extrapolate to (1 - AMPLITUDE) times the real program's
values (to the digits the files hold).
"""

import glob
import os
import subprocess
import sys

AMPLITUDE = 0.08
ORDER = 2.0


def scale_grid(path, factor):
    """Scales the value range (line 5) and every E11.4 field of a DSAA grid."""
    with open(path, newline="") as stream:
        lines = stream.read().split("\r\n")
    lines[4] = " ".join("%11.4E" % (float(word) * factor) for word in lines[4].split())
    for index in range(5, len(lines)):
        line = lines[index]
        lines[index] = "".join("%11.4E" % (float(line[start:start + 11]) * factor)
                               for start in range(0, len(line), 11))
    with open(path, "w", newline="") as stream:
        stream.write("\r\n".join(lines))


def scale_fields(path, fields, factor):
    """Scales the fixed fields (start, width) of every record of a text file."""
    with open(path, newline="") as stream:
        lines = stream.read().split("\r\n")
    for index, line in enumerate(lines):
        if not line.strip():
            continue
        for start, width in fields:
            value = float(line[start:start + width].replace("E", "e")) * factor
            text = ("%*.6f" % (width, value)) if width == 16 else ("%*.4E" % (width, value))
            line = line[:start] + text + line[start + width:]
        lines[index] = line
    with open(path, "w", newline="") as stream:
        stream.write("\r\n".join(lines))


def main(argv):
    refine, passed = 1, []
    words = iter(argv)
    for word in words:
        if word == "--refine":
            refine = int(next(words))
        else:
            passed.append(word)
    program = os.environ.get("BOREHOLESIM_STANDIN_PROGRAM") or os.environ["BOREHOLESIM_EXECUTABLE"]
    status = subprocess.call([program] + passed)
    if status != 0 or refine == 1:
        return status
    factor = 1.0 - AMPLITUDE + AMPLITUDE * refine ** -ORDER
    for path in glob.glob("[tcw]*.grd"):
        scale_grid(path, factor)
    scale_fields("temper.dat", [(16, 16)], factor)          # the temperature of each record
    for path in glob.glob("veloc*.dat"):
        scale_fields(path, [(43, 12), (55, 12)], factor)     # vx and vz
    print("stand-in: --refine %d, values scaled by %.6f" % (refine, factor))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
