"""The report of a bundled exact counter (cachet, relsat), read as morvane
reads it: a count only from a whole report of a counter that ended well.

A whole report holds the marker token and the count right after it, in plain
decimal digits, and ends with the line "end of report" (exact/report.h),
which the counters write only after the count line. A report cut short (a
counter killed while it wrote its digits) lacks that line.
"""

import re
from fractions import Fraction

MARKERS = {"cachet": "solutions", "relsat": "solutions:"}
END_LINE = "end of report"
# The counters' shared exit statuses (counters/status.h).
STATUS_REASONS = {1: "timed out", 2: "rejected the formula", 3: "ran out of memory",
                  4: "could not write its report"}


def parse(text, exit_status, marker="solutions"):
    """(count, None) with the count as an int, or (None, why there is none).

    exit_status: an int (negative for a signal, as subprocess gives it), a
    running.Finished text ("0".."255", "signal N"), or None when the counter
    was stopped at a limit of the caller's.
    """
    status = _status(exit_status)
    if status is None:
        return None, "was stopped at its limit"
    if status < 0:
        return None, "was killed by signal %d" % -status
    if status != 0:
        return None, STATUS_REASONS.get(status, "ended with status %d" % status)
    lines = text.splitlines()
    for n, line in enumerate(lines):
        tokens = line.split()
        if marker in tokens:
            i = tokens.index(marker)
            if i + 1 < len(tokens) and tokens[i + 1].isdigit() and tokens[i + 1].isascii() \
                    and END_LINE in (l.strip() for l in lines[n + 1:]):
                return int(tokens[i + 1]), None
            return None, "left an incomplete report"
    return None, "left no count"


def _status(exit_status):
    if exit_status is None or isinstance(exit_status, int):
        return exit_status
    if exit_status.startswith("signal "):
        return -int(exit_status.split()[1])
    return int(exit_status)


def parse_track(text, exit_status):
    """cachet's report of a weighted or projected count: (count, satisfiable,
    None) with the count a Fraction, or (None, None, why there is none)."""
    status = _status(exit_status)
    if status is None:
        return None, None, "was stopped at its limit"
    if status < 0:
        return None, None, "was killed by signal %d" % -status
    if status != 0:
        return None, None, STATUS_REASONS.get(status, "ended with status %d" % status)
    lines = [line.strip() for line in text.splitlines()]
    if END_LINE not in lines:
        return None, None, "left an incomplete report"
    satisfiable = None
    for line in lines[:lines.index(END_LINE)]:
        tokens = line.split()
        if tokens[:1] == ["satisfiable"] and len(tokens) == 2:
            satisfiable = tokens[1] == "yes"
        if "solutions" in tokens[:-1]:
            value = tokens[tokens.index("solutions") + 1]
            m = re.fullmatch(r"([0-9]+)(?:/([1-9][0-9]*))?", value)
            if m is None or satisfiable is None:
                return None, None, "left an incomplete report"
            return Fraction(int(m.group(1)), int(m.group(2) or 1)), satisfiable, None
    return None, None, "left no count"
