"""The version that the Python programs give with --version: the project's
version and the commit of the checkout they run from.

An installed copy has no checkout; the install writes the commit into a
file COMMIT beside this module instead. Without either, the commit is
"unknown": --version must answer on any machine, with or without git.
"""

import os
import subprocess

# The release, as morvane's banner gives it.
VERSION = "1.0"

HERE = os.path.dirname(os.path.realpath(__file__))
COMMIT_FILE = os.path.join(HERE, "COMMIT")


def commit(folder=HERE):
    """The first word of COMMIT_FILE, else the short commit of the git
    checkout that holds folder, else "unknown". The file goes first: an
    installed copy may well lie inside some other checkout."""
    try:
        with open(COMMIT_FILE) as f:
            words = f.read().split()
        if words:
            return words[0]
    except OSError:
        pass
    try:
        got = subprocess.run(["git", "-C", folder, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, timeout=10,
                             stdin=subprocess.DEVNULL)
        if got.returncode == 0 and got.stdout.strip():
            return got.stdout.strip()
    except (OSError, subprocess.SubprocessError):
        pass
    return "unknown"


def describe(program):
    """The line that --version prints, such as "morvane-mc 1.0 (commit 6eab549)"."""
    return "%s %s (commit %s)" % (program, VERSION, commit())
