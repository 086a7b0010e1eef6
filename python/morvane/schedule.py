"""The estimate phase of morvane-mc: which morvane runs it makes, how many
at once, and how their estimates become one answer.

The choices are measured, not guessed: bench/study runs the settings over
generated families whose counts are known (the README's "Choosing settings"
sums them up, bench/RESULTS.md has the tables); nothing here was chosen on
other formulas.
"""

import os
import statistics
from decimal import Decimal, localcontext

# The setting of every estimate; the user's own options come after it and
# overwrite it. The study behind it: "The settings study" in bench/RESULTS.md.
SETTING = ["-pickrand", "-sa", "50", "60"]
# At most this many estimates at once, one per processor.
MAX_ESTIMATES = 3
# The exact hand-off, in two stages. First from morvane's iteration
# HANDOFF_ITERATION on, which is where the fewest sampling steps (and so
# the least error) come before a count, if the counter can count what is
# left. After HANDOFF_FAILURES failed attempts it cannot, and every further
# attempt would cost its whole limit: the run starts over, its hand-off
# from the iteration at which HANDOFF_VARS variables are left. Each attempt
# is limited to HANDOFF_SHARE of the time left (at least 1 s, at most
# HANDOFF_MAX). The first stage is a shortcut: when it fails, the second
# repeats all of its sampling and goes further, so the first may take only
# FIRST_STAGE_SHARE of the time the estimate had at its start; a run still
# in it then starts over in the second stage at once, without waiting for
# its failed attempts.
HANDOFF_ITERATION = 50
HANDOFF_FAILURES = 2
HANDOFF_VARS = 150
HANDOFF_SHARE = 0.03
HANDOFF_MAX = 100
FIRST_STAGE_SHARE = 0.2


def handoff(stage, remaining):
    """morvane's hand-off options in stage 0 or 1 of a run with `remaining`
    seconds."""
    limit = int(max(1, min(HANDOFF_MAX, remaining * HANDOFF_SHARE)))
    start = str(HANDOFF_ITERATION) if stage == 0 else "-%d" % HANDOFF_VARS
    return ["-exact_count", start, "-exact_time_limit", str(limit)]


def first_stage_end(start, remaining):
    """When a run's first hand-off stage ends at the latest, for an estimate
    that started at `start` with `remaining` seconds."""
    return start + max(0.0, remaining) * FIRST_STAGE_SHARE


def sets_handoff(options):
    """Whether the user's options choose the hand-off themselves."""
    return "-exact_count" in options or "-exact_time_limit" in options


def processors():
    """The processors this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def estimates_at_once(asked=None):
    """How many estimates run side by side: what the user asked for, else
    one per processor up to MAX_ESTIMATES."""
    if asked is not None:
        return asked
    return max(1, min(MAX_ESTIMATES, processors()))


def seeds(given, count):
    """The seed of each estimate: the user's -seed S (None without one)
    gives S, S+1, ...; without one, each estimate draws its own from the
    system's random source, as two runs started in the same microsecond
    would otherwise share morvane's clock seed."""
    if given is None:
        return [int.from_bytes(os.urandom(4), "little") for _ in range(count)]
    # morvane keeps a seed as an unsigned 32-bit value.
    return [(given + k) % (1 << 32) for k in range(count)]


def combine(estimates):
    """One answer from several (log10, count) estimates: the median of
    their logarithms, and its count: the middle estimate itself, or with an
    even number the geometric mean of the two in the middle."""
    ordered = sorted(estimates, key=lambda e: e[0])
    middle = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[middle]
    value = statistics.median(e[0] for e in ordered)
    return value, from_log10(value)


def spread_line(estimates):
    """The comment that gives the estimates' spread before the answer."""
    logs = [e[0] for e in estimates]
    return "estimates: %d, log10 from %.6f to %.6f, median %.6f" % (
        len(logs), min(logs), max(logs), combine(estimates)[0])


def from_log10(value):
    """The count whose log10 is value, as a Decimal of the whole number's
    size with a double's digits (an estimate's other digits say nothing)."""
    with localcontext() as ctx:
        ctx.prec = int(max(value, 0)) + 20
        return Decimal(10) ** Decimal(repr(value))
