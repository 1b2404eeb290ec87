"""The guards of a study directory, as the program guards its run directory:
what kind of study a directory holds and from what, the files of a member
checked against the record made when its run was first judged complete, a
Ctrl-C seen from the first second, and a tool's end in one line.

A study directory (of tools/uq.py, tools/grid_study.py or tools/digits.py)
holds "study.kind": the tool's kind of study and the identity of its inputs
(a SHA-256 of the bytes that decide its members). A tool refuses a directory
of another kind or of another study of its kind, and a symbolic link as the
directory, before it writes anything there. A directory made before the
record existed is recognised by the files each kind writes and takes the
record of the first tool of its own kind that uses it.

A complete member holds "run.files": the size and SHA-256 of every file of the
member, written when the member is first judged complete. A member whose
files no longer match it (a file copied from another member, damaged or
removed) is not complete: the tool runs it again instead of using it.
"""

import errno
import hashlib
import os
import signal
import sys

from boreholesim_io import files, vocabulary

STUDY_RECORD = "study.kind"
MEMBER_RECORD = "run.files"
# Files of a member that are not part of its record: the tool's record of a
# run in progress and the program's lock, which come and go.
UNRECORDED = (MEMBER_RECORD, "run.pid", vocabulary.run_file("lock_file_name"))
# The files that tell the kind of a study directory made before the record.
KIND_MARKERS = {"uq": ("plan.json", "study.toml"), "grid": ("gci.csv",),
                "digits": ("digits.csv", "temper_band.csv")}
MAX_RECORD_BYTES = 1 << 20


class StudyGuardError(Exception):
    """A study directory that a tool must not use, in one line."""


def identity_of(*parts):
    """The identity of a study from the bytes (or texts) that decide its members."""
    digest = hashlib.sha256()
    for part in parts:
        data = part if isinstance(part, bytes) else str(part).encode()
        digest.update(b"%d:" % len(data))
        digest.update(data)
    return digest.hexdigest()


def read_record(path):
    """The lines "key value" of a record file as a dict; None when there is none."""
    try:
        text = files.read_regular_text(path, MAX_RECORD_BYTES, errors="replace")
    except FileNotFoundError:
        return None
    record = {}
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        record[key] = value
    return record


def kinds_found(out_dir):
    """The kinds whose marker files the directory holds."""
    return sorted(kind for kind, markers in KIND_MARKERS.items()
                  if any(os.path.lexists(os.path.join(out_dir, name)) for name in markers))


def claim_study_directory(out_dir, kind, identity):
    """Makes `out_dir` if needed and binds it to the study of `kind` with
    `identity`; refuses (StudyGuardError) a symbolic link, a directory of
    another kind, or one of another study of this kind."""
    if os.path.islink(out_dir):
        raise StudyGuardError("%s is a symbolic link; a study writes only into a directory of its own" % out_dir)
    if os.path.lexists(out_dir) and not os.path.isdir(out_dir):
        raise StudyGuardError("%s is not a directory" % out_dir)
    os.makedirs(out_dir, exist_ok=True)
    record_path = os.path.join(out_dir, STUDY_RECORD)
    record = read_record(record_path)
    if record is not None:
        if record.get("kind") != kind:
            raise StudyGuardError("%s holds a %s study, not a %s study; choose another directory"
                                  % (out_dir, record.get("kind", "damaged"), kind))
        if record.get("identity") != identity:
            raise StudyGuardError("%s holds another %s study (made from other inputs); choose another directory"
                                  % (out_dir, kind))
        return
    others = [found for found in kinds_found(out_dir) if found != kind]
    if others:
        raise StudyGuardError("%s holds a %s study, not a %s study; choose another directory"
                              % (out_dir, others[0], kind))
    files.write_file(record_path, "kind %s\nidentity %s\n" % (kind, identity))


def require_study_kind(out_dir, kind):
    """Refuses a study directory whose record names another kind."""
    if os.path.islink(out_dir):
        raise StudyGuardError("%s is a symbolic link; a study writes only into a directory of its own" % out_dir)
    record = read_record(os.path.join(out_dir, STUDY_RECORD))
    found = record.get("kind") if record is not None else None
    if found is None:
        others = [other for other in kinds_found(out_dir) if other != kind]
        found = others[0] if others else kind
    if found != kind:
        raise StudyGuardError("%s holds a %s study, not a %s study" % (out_dir, found, kind))


# ---------------------------------------------------------------------------
# Members

def member_file_entries(member_dir):
    """"NAME SIZE SHA256" of every file of the member, by name."""
    entries = []
    for name in sorted(os.listdir(member_dir)):
        if name in UNRECORDED:
            continue
        path = os.path.join(member_dir, name)
        if os.path.islink(path) or not os.path.isfile(path):
            entries.append("%s not-a-regular-file" % name)
            continue
        digest = hashlib.sha256()
        size = 0
        with open(path, "rb") as stream:
            for block in iter(lambda: stream.read(1 << 20), b""):
                digest.update(block)
                size += len(block)
        entries.append("%s %d %s" % (name, size, digest.hexdigest()))
    return entries


def member_files_match(member_dir):
    """(True, "") when the member's files are those of its record, which is
    made here when there is none yet; (False, why) otherwise."""
    record_path = os.path.join(member_dir, MEMBER_RECORD)
    entries = member_file_entries(member_dir)
    try:
        recorded = files.read_regular_text(record_path, MAX_RECORD_BYTES, errors="replace").splitlines()
    except FileNotFoundError:
        files.write_file(record_path, "".join(entry + "\n" for entry in entries))
        return True, ""
    if recorded == entries:
        return True, ""
    names = {entry.split(" ", 1)[0]: entry for entry in entries}
    for line in recorded:
        name = line.split(" ", 1)[0]
        if names.get(name) != line:
            return False, "%s is not the file its run left (%s)" % (name, "missing" if name not in names
                                                                    else "changed since")
    extra = sorted(set(names) - {line.split(" ", 1)[0] for line in recorded})
    return False, "%s was added after its run" % (extra[0] if extra else "a file")


# ---------------------------------------------------------------------------
# Ctrl-C and the end of a tool

def start_with_interrupt_held(start):
    """Returns start() with SIGINT ignored and held back meanwhile: processes
    it starts keep both (so Ctrl-C at the terminal reaches the tool, not each
    of them), and a Ctrl-C that came meanwhile, kept pending because it was
    blocked, is raised (KeyboardInterrupt) as soon as start() returns, after
    `close` of what it made."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    made = None
    try:
        made = start()
    finally:
        signal.signal(signal.SIGINT, previous)
        interrupted = signal.SIGINT in signal.sigpending()
        if interrupted:
            signal.sigwait({signal.SIGINT})
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        if interrupted:
            if made is not None and hasattr(made, "close"):
                made.close()
            raise KeyboardInterrupt
    return made


def os_error_line(tool, problem):
    """The one line a tool ends with for a failed file operation."""
    reason = "the disk is full" if problem.errno in (errno.ENOSPC, errno.EDQUOT) else (
        problem.strerror or str(problem))
    where = " (%s)" % problem.filename if getattr(problem, "filename", None) else ""
    return "%s: %s%s" % (tool, reason, where)


def report_os_error(tool, problem, status):
    """Prints the one line of a failed file operation and returns `status`."""
    print(os_error_line(tool, problem), file=sys.stderr)
    return status
