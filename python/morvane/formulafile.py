"""Formula files as morvane reads them: plain text on standard input.

A formula file may be compressed (gzip, xz, bzip2 or zstd, told by its
first bytes, as cachet and relsat tell it). For morvane it is decompressed
by the build's own decompress program, which shares its code with the
counters' readers, into a private temporary file: never through a shell,
and whole before morvane starts, so that a corrupt archive is told as such.

morvane also takes comment lines only before the header, where the
competition's files have them anywhere; it gets a copy without them
(without_comments).

Every temporary copy, and the decompress run that writes one, is known to
remove_all(), so that a program that ends at once on a signal leaves
nothing behind.
"""

import contextlib
import os
import select
import signal
import stat
import subprocess
import tempfile

MAGIC = ((b"\x1f\x8b", "gzip"), (b"\xfd7zXZ\x00", "xz"), (b"\x28\xb5\x2f\xfd", "zstd"))


class FormulaError(OSError):
    """A formula file that cannot be read as plain text; strerror is the
    reason ("corrupt gzip archive")."""

    def __init__(self, reason):
        super().__init__(None, reason)


def compression(head):
    """The compression that a file's first bytes show, or None."""
    for magic, kind in MAGIC:
        if head.startswith(magic):
            return kind
    if head[:3] == b"BZh" and head[3:4].isdigit() and head[3:4] != b"0":
        return "bzip2"
    return None


def needs_decompressing(path):
    """True unless path is a regular file of plain text. Input that can be
    read only once (a pipe) always goes through decompress, which reads it
    whole. OSError when it cannot be opened."""
    if not stat.S_ISREG(os.stat(path).st_mode):
        return True
    with open(path, "rb") as f:
        return compression(f.read(6)) is not None


# The temporary copies that exist, and the decompress runs writing them.
_copies = set()
_writers = set()
_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def remove_all():
    """Stops the decompress runs and removes the temporary copies; for a
    signal handler that ends the program without unwinding."""
    for proc in list(_writers):
        try:
            proc.kill()
        except OSError:
            pass
    for copy in list(_copies):
        try:
            os.unlink(copy)
        except OSError:
            pass


@contextlib.contextmanager
def _temporary():
    """(descriptor, path) of a new private file, removed when the block ends.
    The stop signals wait while it is made and recorded, so that no signal
    finds a file that remove_all() does not know."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)
    try:
        fd, copy = tempfile.mkstemp(prefix="morvane-formula-", suffix=".cnf")
        _copies.add(copy)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)
    try:
        yield fd, copy
    finally:
        try:
            os.unlink(copy)
        except FileNotFoundError:
            pass
        _copies.discard(copy)


def _decompress(programs, path, out):
    """decompress's status and standard error; OSError when it cannot run.
    (The signals are not held here: the child would inherit the mask. One
    that comes before the run is recorded finds its copy removed all the
    same, and the run ends by itself.)"""
    proc = subprocess.Popen([os.path.join(programs, "decompress"), path],
                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE)
    _writers.add(proc)
    try:
        with proc.stderr:
            err = _read_all(proc.stderr.fileno())
        proc.wait()
    finally:
        if proc.returncode is None:  # a handler's exception left the wait
            proc.kill()
            proc.wait()
        _writers.discard(proc)
    return proc.returncode, err


def _read_all(fd):
    """Everything until the end of the pipe fd, in a wait that a signal
    always ends, so that its handler runs at once.

    A signal's handler runs between two steps of the main thread, and a
    blocking read is left early only when the signal finds it already in
    the kernel. One that comes in the last instants before (a busy machine
    holds a thread there for long) leaves the read waiting for decompress,
    and decompress waits for the writer of a named pipe, for ever. A signal
    also writes into a pipe of our own (signal.set_wakeup_fd), and the wait
    watches both."""
    try:
        wake_read, wake_write = os.pipe()
    except OSError:
        wake_read = None
    old = None
    if wake_read is not None:
        os.set_blocking(wake_read, False)
        os.set_blocking(wake_write, False)
        try:
            old = signal.set_wakeup_fd(wake_write, warn_on_full_buffer=False)
        except ValueError:  # not the main thread, whose handlers run elsewhere
            os.close(wake_read)
            os.close(wake_write)
            wake_read = None
    parts = []
    try:
        while True:
            if wake_read is not None:
                ready, _, _ = select.select([fd, wake_read], [], [])
                if wake_read in ready:
                    # The handler has run by now (it runs before the next
                    # step); a handler that returns lets the read go on.
                    with contextlib.suppress(BlockingIOError):
                        while os.read(wake_read, 4096):
                            pass
                if fd not in ready:
                    continue
            part = os.read(fd, 65536)
            if not part:
                return b"".join(parts)
            parts.append(part)
    finally:
        if wake_read is not None:
            signal.set_wakeup_fd(old)
            os.close(wake_read)
            os.close(wake_write)


@contextlib.contextmanager
def plain(path, programs):
    """The path of the plain text of the formula at path: path itself, or a
    temporary decompressed copy (mode 0600) that goes when the block ends.
    programs is the folder with decompress. Raises FormulaError for a
    corrupt archive, OSError for a file that cannot be read."""
    if not needs_decompressing(path):
        yield path
        return
    with _temporary() as (fd, copy):
        with os.fdopen(fd, "wb") as out:
            try:
                status, err = _decompress(programs, path, out)
            except OSError as e:
                raise FormulaError("cannot run decompress: %s" % e.strerror)
        if status != 0:
            text = err.decode("utf-8", errors="replace").strip()
            # "decompress: PATH: reason"
            prefix = "decompress: %s: " % path
            raise FormulaError(text[len(prefix):] if text.startswith(prefix)
                               else text or "decompress ended with status %d" % status)
        yield copy


def comments_after_header(path):
    """True when a comment line (a line that begins with "c") follows the
    first line that is not one, the header."""
    with open(path, "rb") as f:
        header = False
        for raw in f:
            if not raw.startswith(b"c"):
                header = True
            elif header:
                return True
    return False


@contextlib.contextmanager
def without_comments(path):
    """The path of the plain text at path for morvane: path itself unless
    comment lines follow the header, else a temporary copy (mode 0600)
    without any comment line, the problem lines among them, which goes when
    the block ends. The clauses, the header and every other line are kept
    byte for byte, so morvane reads the same formula."""
    if not comments_after_header(path):
        yield path
        return
    with _temporary() as (fd, copy):
        with os.fdopen(fd, "wb") as out, open(path, "rb") as f:
            for raw in f:
                if not raw.startswith(b"c"):
                    out.write(raw)
        yield copy
