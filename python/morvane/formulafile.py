"""Formula files as morvane reads them: plain text on standard input.

A formula file may be compressed (gzip, xz, bzip2 or zstd, told by its
first bytes, as cachet and relsat tell it). For morvane it is decompressed
by the build's own decompress program, which shares its code with the
counters' readers, into a private temporary file: never through a shell,
and whole before morvane starts, so that a corrupt archive is told as such.
"""

import contextlib
import os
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


@contextlib.contextmanager
def plain(path, programs):
    """The path of the plain text of the formula at path: path itself, or a
    temporary decompressed copy (mode 0600) that goes when the block ends.
    programs is the folder with decompress. Raises FormulaError for a
    corrupt archive, OSError for a file that cannot be read."""
    if not needs_decompressing(path):
        yield path
        return
    fd, copy = tempfile.mkstemp(prefix="morvane-formula-", suffix=".cnf")
    try:
        with os.fdopen(fd, "wb") as out:
            try:
                done = subprocess.run([os.path.join(programs, "decompress"), path],
                                      stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=subprocess.PIPE)
            except OSError as e:
                raise FormulaError("cannot run decompress: %s" % e.strerror)
        if done.returncode != 0:
            text = done.stderr.decode("utf-8", errors="replace").strip()
            # "decompress: PATH: reason"
            prefix = "decompress: %s: " % path
            raise FormulaError(text[len(prefix):] if text.startswith(prefix)
                               else text or "decompress ended with status %d" % done.returncode)
        yield copy
    finally:
        os.unlink(copy)
