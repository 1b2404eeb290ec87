"""Whole-file writing and bounded reading for every Python tool: the one place
where a tool creates, renames or reads a file of its own or of a run.

  replacing(path, mode="wb")    a context manager: yields a stream on a fresh
                                temporary file beside `path`; when the block
                                ends without an exception the file is flushed,
                                synced and renamed to `path`; otherwise it is
                                removed and `path` keeps its previous content
  replacing_by_name(path)       the same for a library that writes a file by
                                its name (netCDF, ...): yields the name of a file
                                in a fresh private directory beside `path`
  write_file(path, data)        `data` (bytes, or text as UTF-8) written whole
  create_fresh(path)            a new empty file for a process to write as it
                                goes (a member's console), created exclusively
  read_regular_file(path, max_bytes)
                                the bytes of a regular file, read with a bound
  read_regular_text(path, max_bytes), read_regular_file_start(path, count),
  read_regular_file_end(path, count)
                                the same decoded, or only its first or last bytes
  require_regular_file(path)    checks a file before a library opens it
  check_writable_target(path)   refuses, before any work, a target that
                                cannot be replaced (a directory, a missing
                                parent directory)

A temporary file is created exclusively (O_CREAT | O_EXCL | O_NOFOLLOW) under
a random name: an entry already at that name, a symbolic link above all, is
never opened, written through or removed; another name is drawn instead. It
gets the permissions an ordinary creation would (0666 less the umask). A kill
during the writing leaves `path` whole (the old content, or none) and at most
a hidden ".NAME.XXXXXXXX.part" beside it.

A reader opens without blocking (O_NONBLOCK: a FIFO without a writer does not
wait), then checks the open file: a FIFO, device, socket or directory is named
at once (FileKindError), a file beyond the bound is refused (FileTooLargeError).
Both are OSError subclasses carrying the path, so that a tool's handler of
OSError reports them with the file's name.
"""

import contextlib
import errno
import os
import secrets
import shutil
import stat

TEMPORARY_SUFFIX = ".part"
_ATTEMPTS = 100


class FileKindError(OSError):
    """A path names something other than a regular file (FIFO, device,
    directory, socket); `kind` says which, in words."""

    kind = "not a regular file"


class FileTooLargeError(OSError):
    """A file larger than the reader's bound."""


def kind_of(mode):
    """What a file that is not a regular file is, in words ("a FIFO", ...)."""
    for test, name in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return name
    return "not a regular file"


def _not_regular(path, mode):
    error = FileKindError(errno.EINVAL, "it is %s, not a regular file" % kind_of(mode), path)
    error.kind = kind_of(mode)
    return error


# ---------------------------------------------------------------------------
# Reading

def open_regular_file(path):
    """A descriptor open for reading on the regular file `path`; opened
    without blocking, then checked (FileKindError for anything else). The
    caller closes it. The descriptor blocks again for the reads."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        mode = os.fstat(descriptor).st_mode
        if not stat.S_ISREG(mode):
            raise _not_regular(path, mode)
        os.set_blocking(descriptor, True)
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor


def read_regular_file(path, max_bytes):
    """The bytes of the regular file `path`, at most `max_bytes` of them
    (FileTooLargeError beyond); FileNotFoundError and the other OSErrors of
    opening pass through."""
    descriptor = open_regular_file(path)
    with os.fdopen(descriptor, "rb") as stream:
        data = stream.read(max_bytes + 1)
    if len(data) > max_bytes:
        raise FileTooLargeError(errno.EFBIG, "larger than %d bytes" % max_bytes, path)
    return data


def read_regular_file_start(path, count):
    """The first `count` bytes (or fewer) of the regular file `path`."""
    with os.fdopen(open_regular_file(path), "rb") as stream:
        return stream.read(count)


def read_regular_file_end(path, count):
    """The last `count` bytes (or fewer) of the regular file `path`."""
    with os.fdopen(open_regular_file(path), "rb") as stream:
        size = os.fstat(stream.fileno()).st_size
        stream.seek(max(size - count, 0))
        return stream.read(count)


def read_regular_text(path, max_bytes, encoding="utf-8", errors="strict"):
    """read_regular_file decoded (a UTF-8 byte-order mark dropped with encoding "utf-8-sig")."""
    return read_regular_file(path, max_bytes).decode(encoding, errors)


def require_regular_file(path):
    """Raises FileKindError unless `path` is a regular file, without opening
    it (checked before a library opens it by name, which would block on a
    FIFO); FileNotFoundError when it is missing."""
    mode = os.stat(path).st_mode
    if not stat.S_ISREG(mode):
        raise _not_regular(path, mode)


# ---------------------------------------------------------------------------
# Writing

def check_writable_target(path):
    """Refuses, before any work is done, a target `path` that no finished
    file could replace: a directory (or a link to one) at its name, or a
    parent that is not a directory. Raises OSError naming the path."""
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, "is a directory; name a file to write", path)
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise FileNotFoundError(errno.ENOENT, "its directory %s does not exist" % parent, path)


def _temporary_name(path):
    directory, name = os.path.split(os.path.abspath(path))
    return os.path.join(directory, ".%s.%s%s" % (name, secrets.token_hex(4), TEMPORARY_SUFFIX))


def create_exclusive(path, mode=0o666):
    """A descriptor of a new file at `path`, which must not exist as anything
    (not even a dangling symbolic link): FileExistsError otherwise."""
    return os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode)


def _create_temporary(path):
    for _ in range(_ATTEMPTS):
        temporary = _temporary_name(path)
        try:
            return temporary, create_exclusive(temporary)
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no free temporary name beside it", path)


def create_fresh(path):
    """A binary stream on a new, empty file at `path` for a process to write
    as it goes (a member's console): whatever stood at the name is removed
    first (a symbolic link itself, never its target), and the file is then
    created exclusively."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    return open(create_exclusive(path), "wb")


def _remove_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


@contextlib.contextmanager
def replacing(path, mode="wb", encoding=None, newline=None):
    """Yields a stream (`mode` "wb" or "w") on a new temporary file beside
    `path`, which becomes `path` when the block ends normally."""
    if mode not in ("wb", "w"):
        raise ValueError("replacing writes with mode 'wb' or 'w', not %r" % mode)
    check_writable_target(path)
    temporary, descriptor = _create_temporary(path)
    try:
        with open(descriptor, mode, encoding=encoding if mode == "w" else None,
                  newline=newline if mode == "w" else None) as stream:
            yield stream
            stream.flush()
            os.fsync(stream.fileno())
        os.replace(temporary, path)
    except BaseException:
        _remove_quietly(temporary)
        raise


@contextlib.contextmanager
def replacing_by_name(path):
    """Yields the name of a file for a library to create, in a fresh private
    directory beside `path` (made with mkdtemp: exclusive, mode 0700); the
    file becomes `path` when the block ends normally, and the directory goes
    in any case."""
    import tempfile
    check_writable_target(path)
    directory, name = os.path.split(os.path.abspath(path))
    scratch = tempfile.mkdtemp(prefix=".%s." % name, suffix=TEMPORARY_SUFFIX, dir=directory)
    try:
        temporary = os.path.join(scratch, name)
        yield temporary
        # The library made the file; anything else at the name is no result.
        require_regular_file(temporary)
        os.replace(temporary, path)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def _umask():
    """The process's file creation mask (read by setting and restoring it)."""
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def write_file(path, data, executable=False):
    """Writes `data` (bytes, or text written as UTF-8) whole to `path` (see
    replacing); `executable` adds the execute permissions the umask allows."""
    with replacing(path) as stream:
        stream.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        if executable:
            os.fchmod(stream.fileno(), 0o777 & ~_umask())
