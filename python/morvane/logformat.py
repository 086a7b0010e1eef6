"""Reading morvane's log, and numbers too large for a double.

Shared by the suite and the competition-format wrapper, so that both read
the log the same way. Everything here works on the log text alone: morvane's exit status
is 1 after a normal run, so only the lines tell a finished count from a stop.
"""

import bisect
import math
import re
from decimal import Decimal, InvalidOperation, ROUND_HALF_EVEN

# The settings echo ends with the separator and no line break, so the first
# "iteration 1" or the final report may follow on the same line: nothing
# below is anchored at the start of a line.
ESTIMATE_RE = re.compile(r"total estimate: (\S+)")
ITERATION_RE = re.compile(r"iteration (\d+)\n")
SAMPLING_RE = re.compile(r"sampling on variable -?\d+, \(-?\d+ in original formula\)")
INVOKE_RE = re.compile(r"invoking exact count\n")
EXACT_FOUND_RE = re.compile(r"(cachet|relsat) finds current formula has (\S+) solutions\.")
EXACT_FAIL_RE = re.compile(r"(cachet|relsat) fails in -?\d+ seconds\. continue approx count\.")
CONTRADICTION = "contradiction found\n"
NO_SOLUTION = "No solution found. Consider increasing cutoff value\n"


def parse_number(text):
    """A count as printed by "%f" (or by another counter): Decimal, or None."""
    try:
        value = Decimal(text)
    except InvalidOperation:
        return None
    return value if not value.is_nan() else None


def log2(value):
    """log2 of a non-negative int or Decimal of any size; -inf for 0."""
    if isinstance(value, Decimal):
        if value.is_infinite():
            return math.inf if value > 0 else math.nan
        if value < 0:
            return math.nan
        whole = int(value)
        # Below 2**64 a double keeps enough digits; above, the integer part
        # carries all that matters for a logarithm.
        if whole < 1 << 64:
            v = float(value)
            return math.log2(v) if v > 0 else -math.inf
        value = whole
    if value < 0:
        return math.nan
    if value == 0:
        return -math.inf
    shift = max(value.bit_length() - 63, 0)
    return shift + math.log2(value >> shift)


def log10(value):
    return log2(value) * math.log10(2)


def round_to_int(value):
    """The nearest integer of a finite Decimal, in full decimal digits."""
    return int(value.to_integral_value(rounding=ROUND_HALF_EVEN))


class Log:
    """What one morvane run reported.

    estimate:   Decimal of the final report, or None when there was none
    end:        "estimate", "contradiction", "no solution" or "none"
    iterations: the last iteration number printed (0 when none)
    sampling_steps: sampling steps before the exact hand-off (all when none)
    handoff:    iteration whose exact count ended the loop, or None
    exact_attempts, exact_failures: whole-formula exact counts begun/failed
    """

    def __init__(self, text):
        self.estimate = None
        match = ESTIMATE_RE.search(text)
        if match:
            self.estimate = parse_number(match.group(1))
        if self.estimate is not None:
            self.end = "estimate"
        elif CONTRADICTION in text:
            self.end = "contradiction"
        elif NO_SOLUTION in text:
            self.end = "no solution"
        else:
            self.end = "none"

        iterations = [(m.start(), int(m.group(1))) for m in ITERATION_RE.finditer(text)]
        self.iterations = iterations[-1][1] if iterations else 0
        self.exact_attempts = len(INVOKE_RE.findall(text))
        self.handoff = None
        self.exact_failures = 0
        handoff_at = len(text)
        # An attempt is one "invoking exact count" line up to the next
        # iteration line; with both counters it succeeds when either finds.
        # Attempts come once per iteration from the threshold on, so a long
        # run has thousands: find each one's iteration by bisection.
        starts = [pos for pos, _ in iterations]
        for start in (m.start() for m in INVOKE_RE.finditer(text)):
            k = bisect.bisect_right(starts, start)
            end = starts[k] if k < len(starts) else len(text)
            found = EXACT_FOUND_RE.search(text, start, end)
            if not found:
                self.exact_failures += 1
            elif self.handoff is None and self.estimate is not None:
                self.handoff = iterations[k - 1][1] if k else 0
                handoff_at = start
        self.sampling_steps = len(SAMPLING_RE.findall(text, 0, handoff_at))

    @property
    def exact_outcome(self):
        """The hand-off in words: none, counted, failed, or counted after failures."""
        if self.exact_attempts == 0:
            return "none"
        if self.handoff is None:
            return "failed"
        if self.exact_failures:
            return "counted after %d failed" % self.exact_failures
        return "counted"
