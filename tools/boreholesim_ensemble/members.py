"""The members of an ensemble: their values and "Initdat" from the base file
and TABLE.csv, their directories, and the judgement of a member by the files
its last run left there.

Member n (counted from 0) has the directory member-NNNN/ holding its "Initdat"
(the base file with the row's values replaced, every other byte unchanged),
every file the program wrote there, and the tool's records of its last run:
the console output in run.stdout and run.stderr, the exit status in run.status
and, while it runs, its process id in run.pid; run.arguments holds the
further words of its command line, one a line, when it has any.

The program takes the lock of its directory (an flock on ".boreholesim.lock")
for the whole of a run. A member whose directory another run still holds is
"locked": it is neither touched nor run nor judged failed, and a later
invocation picks it up.
"""

import csv
import errno
import fcntl
import io
import os
import re
import shutil

from boreholesim_io import editor, files, initdat, results, vocabulary

from . import study_guard

STATUS_FILE = "run.status"
STDOUT_FILE = "run.stdout"
STDERR_FILE = "run.stderr"
PID_FILE = "run.pid"
CHECKPOINT_FILE = vocabulary.run_file("checkpoint_file_name")
INITDAT_FILE = vocabulary.run_file("input_file_name")
ARGUMENTS_FILE = "run.arguments"   # optional: further command-line words of the member, one a line
LOCK_FILE = vocabulary.run_file("lock_file_name")   # the program's lock of its run directory
# The start of the program's message when another run holds its directory,
# and when the checkpoint cannot be resumed.
LOCKED_MESSAGE = vocabulary.RUN_MESSAGES["directory_locked"]
CANNOT_RESUME_MESSAGE = vocabulary.RUN_MESSAGES["cannot_resume"]
# The program's exit statuses the runners act on.
FAILURE_STATUS = vocabulary.EXIT_STATUSES["status_failure"]
STOPPED_WITH_CHECKPOINT_STATUS = vocabulary.EXIT_STATUSES["status_stopped_with_checkpoint"]
# The directory of member n, as printf and Python's % format it.
MEMBER_DIRECTORY = "member-%04d"
# Largest TABLE.csv read (bytes): far beyond any table of members.
MAX_TABLE_BYTES = 64 << 20
# Largest run.arguments, run.status or console tail read (bytes).
MAX_RECORD_BYTES = 1 << 16


class EnsembleError(Exception):
    """A problem with the command's input that stops the tool before anything runs."""


# ---------------------------------------------------------------------------
# Members from the base file and the table

class Member:
    def __init__(self, index, values, texts, initdat_bytes, arguments=()):
        self.index = index
        self.values = values      # varied name -> value as the program reads it
        self.texts = texts        # varied name -> the text written into "Initdat"
        self.initdat = initdat_bytes    # bytes of the member's "Initdat"
        self.parsed = initdat.parse_initdat(initdat_bytes)
        self.arguments = list(arguments)   # further command-line words, kept in run.arguments

    @property
    def name(self):
        return MEMBER_DIRECTORY % self.index


def read_table(path):
    """The column names and the rows of TABLE.csv: (line number, cell texts)."""
    try:
        text = files.read_regular_text(path, MAX_TABLE_BYTES, "utf-8-sig")
        reader = csv.reader(io.StringIO(text, newline=""))
        rows = [(reader.line_num, row) for row in reader if any(cell.strip() for cell in row)]
    except OSError as problem:
        raise EnsembleError("cannot read the table %s: %s" % (path, problem.strerror)) from None
    except (UnicodeDecodeError, csv.Error) as problem:
        raise EnsembleError("%s is not a readable CSV table: %s" % (path, problem)) from None
    if not rows:
        raise EnsembleError("%s is empty: it needs a header line of value names and one row per member" % path)
    columns = [cell.strip() for cell in rows[0][1]]
    if not rows[1:]:
        raise EnsembleError("%s has a header but no member rows" % path)
    return columns, rows[1:]


def check_columns(columns, path):
    seen = set()
    for column in columns:
        if column == "":
            raise EnsembleError("%s: the header has an empty column name" % path)
        if initdat.value_kind(column) is None:
            names = [name for record in initdat.RECORDS for name, _ in record]
            raise EnsembleError("%s: unknown column '%s'; a column names an input value: %s, "
                                "output_times(1) .. output_times(%d)"
                                % (path, column, ", ".join(names), initdat.MAX_OUTPUT_COUNT))
        if column in seen:
            raise EnsembleError("%s: column '%s' appears twice" % (path, column))
        seen.add(column)


def member_directories(out_dir):
    """The names of the member directories in out_dir (MEMBER_DIRECTORY of
    any member number), in their order."""
    prefix, width = MEMBER_DIRECTORY.split("%0")
    pattern = re.compile(re.escape(prefix) + "[0-9]{%d}" % int(width.rstrip("d")))
    return sorted(name for name in os.listdir(out_dir) if pattern.fullmatch(name))


def make_members(base_bytes, columns, rows, table_path, arguments=()):
    """Every member's values and "Initdat" (and the program's further
    command-line words `arguments`, the same for all); raises EnsembleError on the first
    cell that is not a number of its kind or a row that cannot be written."""
    check_columns(columns, table_path)
    members = []
    for index, (line_number, row) in enumerate(rows):
        where = "%s, line %d (member %d)" % (table_path, line_number, index)
        if len(row) != len(columns):
            raise EnsembleError("%s: %d cells for %d columns" % (where, len(row), len(columns)))
        values, texts = {}, {}
        for column, cell in zip(columns, row):
            kind = initdat.value_kind(column)
            try:
                values[column] = editor.coerce_value(cell, kind, column)
            except initdat.InitdatError as problem:
                raise EnsembleError("%s: %s" % (where, problem)) from None
            texts[column] = editor.format_value(values[column], kind)
        try:
            member_initdat = editor.edit_initdat(base_bytes, values)
        except initdat.InitdatError as problem:
            raise EnsembleError("%s: %s" % (where, problem)) from None
        members.append(Member(index, values, texts, member_initdat, arguments))
    return members


# ---------------------------------------------------------------------------
# A member's directory

def lock_holder(member_dir):
    """None when no run holds the member's directory; otherwise a text naming
    the holder ("process N", or "" when its lock file does not say). Tries the
    program's own lock without waiting and releases it at once; the file is
    neither created nor truncated."""
    try:
        fd = os.open(os.path.join(member_dir, LOCK_FILE), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None   # no lock file: no run
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as problem:
            if problem.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                return None
            holder = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
            return "process %s" % holder if holder.isdigit() else ""
        fcntl.flock(fd, fcntl.LOCK_UN)
        return None
    finally:
        os.close(fd)


def locked_message(holder):
    return "another run holds its directory%s; skipped, a later run picks it up" % (" (%s)" % holder if holder else "")


def read_arguments(member_dir):
    """The further command-line words of a member's run, from run.arguments
    (one a line; none without the file). Raises OSError for a run.arguments
    that is no regular file or beyond MAX_RECORD_BYTES."""
    try:
        text = files.read_regular_text(os.path.join(member_dir, ARGUMENTS_FILE), MAX_RECORD_BYTES, errors="replace")
    except FileNotFoundError:
        return []
    return text.splitlines()


def member_inputs_unchanged(member_dir, member):
    """Whether the member's directory holds the member's own "Initdat", byte
    for byte, and its further command-line words (none: no run.arguments)."""
    try:
        if files.read_regular_file(os.path.join(member_dir, INITDAT_FILE), len(member.initdat)) != member.initdat:
            return False
        return read_arguments(member_dir) == member.arguments
    except OSError:
        return False


def member_can_resume(member_dir, member):
    """Whether the member's directory holds a checkpoint next to the member's
    own "Initdat" and command line, from which its next run continues."""
    return member_inputs_unchanged(member_dir, member) and os.path.isfile(os.path.join(member_dir, CHECKPOINT_FILE))


def prepare_member(member_dir, member):
    """An empty member directory holding only the member's "Initdat" (and
    run.arguments with its further command-line words), unless the directory
    holds a checkpoint of that same input: then it stays as it is and the
    member's run continues from the checkpoint. A directory that another run
    holds is left alone: returns False then, True otherwise."""
    if lock_holder(member_dir) is not None:
        return False
    if member_can_resume(member_dir, member):
        return True
    if os.path.isdir(member_dir):
        shutil.rmtree(member_dir)
    os.makedirs(member_dir)
    files.write_file(os.path.join(member_dir, INITDAT_FILE), member.initdat)
    if member.arguments:
        files.write_file(os.path.join(member_dir, ARGUMENTS_FILE), "\n".join(member.arguments) + "\n")
    return True


def member_is_current_and_complete(member_dir, member):
    return (member_inputs_unchanged(member_dir, member)
            and judge_member(member_dir, member.parsed.output_count)[0] == "complete")


# ---------------------------------------------------------------------------
# Judging a member by its files

def last_result_files(output_count):
    """The files that the last output pass of a run leaves; none without passes."""
    if output_count <= 0:
        return []
    return results.pass_file_names(output_count)


def last_nonblank_line(path):
    """The last line with more than blanks among the last MAX_RECORD_BYTES of a file; "" without one."""
    try:
        text = files.read_regular_file_end(path, MAX_RECORD_BYTES).decode("utf-8", "replace")
    except OSError:
        return ""
    for line in reversed(re.split(r"[\r\n]+", text)):
        if line.strip():
            return line.strip()
    return ""


def read_status(member_dir):
    """The recorded outcome of the last run: an int exit status, a text such
    as 'timeout 30' or 'error ...', or None when the member has not run."""
    try:
        text = files.read_regular_text(os.path.join(member_dir, STATUS_FILE), MAX_RECORD_BYTES,
                                       errors="replace").strip()
    except OSError:
        return None
    if re.fullmatch(r"-?\d+", text):
        return int(text)
    return text


def judge_member(member_dir, output_count):
    """(status, exit status, message): status is 'complete', 'stopped',
    'failed', 'changed' (its files are not those its run left: run it
    again), 'locked' (another run holds the directory now) or 'not run'."""
    holder = lock_holder(member_dir)
    if holder is not None:
        return "locked", "", locked_message(holder)
    recorded = read_status(member_dir)
    if recorded is None:
        return "not run", "", "no recorded run"
    if isinstance(recorded, str):
        if recorded.startswith("timeout"):
            return "failed", "", "timed out after %s s" % recorded.split()[-1]
        return "failed", "", recorded.partition(" ")[2] or recorded
    if recorded != 0:
        message = last_nonblank_line(os.path.join(member_dir, STDERR_FILE))
        if not message:
            message = ("killed by signal %d" % -recorded) if recorded < 0 else "exit status %d" % recorded
        return "failed", recorded, message
    needed = [results.TIME_SERIES_NAME] + last_result_files(output_count)
    missing = [name for name in needed if not os.path.isfile(os.path.join(member_dir, name))]
    if output_count <= 0:
        return "stopped", 0, "output_count %d: no output time" % output_count
    if missing:
        console = ""
        try:
            console = files.read_regular_file(os.path.join(member_dir, STDOUT_FILE),
                                              results.MAX_FILE_BYTES).decode("latin-1")
        except OSError:
            pass
        for stop in ("Minor nx", "Minor ny"):
            if stop in console:
                return "stopped", 0, "grid too small (%s)" % stop
        return "stopped", 0, "exit status 0 without '%s'" % missing[0]
    # A member whose files are not those its run left is not used.
    matched, why = study_guard.member_files_match(member_dir)
    if not matched:
        return "changed", 0, why
    return "complete", 0, ""
