"""Where the programs lie that the entry points run.

In a source tree they are in build/ beside tools/ and bench/; an installed
copy (lib/morvane) holds them in the folder above its scripts' folders
itself, beside python/, tools/ and bench/. A folder that holds an
executable morvane is taken for an installed one.
"""

import os


def programs_dir(root):
    """The folder of morvane and its counters for the tree at root."""
    if os.path.isfile(os.path.join(root, "morvane")) and os.access(
            os.path.join(root, "morvane"), os.X_OK):
        return root
    return os.path.join(root, "build")


def installed(root):
    """True for an installed tree: its programs lie in root itself."""
    return programs_dir(root) == root


def version(programs):
    """(release, commit) as the build recorded them in VERSION beside the
    programs; ("unknown", "unknown") when it is missing."""
    try:
        with open(os.path.join(programs, "VERSION")) as f:
            lines = f.read().split("\n")
        return lines[0] or "unknown", lines[1] or "unknown"
    except (OSError, IndexError):
        return "unknown", "unknown"
