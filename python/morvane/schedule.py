"""The estimate phase of morvane-mc: which morvane runs it makes, how many
at once, and how their estimates become one answer.

The choices are measured, not guessed: bench/study runs the settings over
generated families whose counts are known (the README's "Choosing settings"
sums them up, bench/RESULTS.md has the tables); nothing here was chosen on
other formulas.
"""

import os
import re
from decimal import Decimal, localcontext

# The setting of every estimate; the user's own options come after it and
# overwrite it. The study behind it: "The settings study" in bench/RESULTS.md.
SETTING = ["-pickrand", "-sa", "50", "60"]
# At most this many estimates at once, one per processor.
MAX_ESTIMATES = 3
# Where an estimate leaves time for another like it, its processor makes
# one more, up to MAX_ROUNDS in all, from the hand-off stage that answered:
# every sampled step errs on its own (about 0.06 bits on the domino grids,
# against exact factors), so the mean of k independent estimates errs
# about 1/sqrt(k) as much. Only after an estimate of at least REPEAT_MIN
# seconds (a faster one had little sampling to err in) and with
# REPEAT_MARGIN times its time left. A later round's seed lies ROUND_SEEDS
# beyond its slot's first.
MAX_ROUNDS = 3
REPEAT_MIN = 5.0
REPEAT_MARGIN = 1.5
ROUND_SEEDS = 1000
# The exact hand-off, in stages. First from morvane's iteration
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
# What comes after the first stage is chosen by the pace at which the
# first stage's formula shrank (variables per second of sampling, which
# stage_plan() reads off morvane's log):
# - A formula that would not shrink to HANDOFF_VARS variables within
#   SAMPLING_SHARE of the time left is sampled with fewer tries per step,
#   in proportion, down to MIN_TRIES. The error of a step grows slowly as
#   its tries fall (against exact factors on domino-12x12, the spread of
#   log2(sampled / exact factor) was 0.06 to 0.07 bits at 1000 and 3000
#   tries, 0.08 to 0.09 at 300, 0.11 at 100), where a large one-hot union
#   (queens-13 with langford-15, 484 variables) at 1000 tries does not reach
#   the hand-off within its budget at all. The pace foretells too slow a
#   fall where the later steps propagate more (the domino grids, by three
#   times), so the first of several processors keeps its tries, and where
#   an estimate with more tries finishes, the answer leaves out those with
#   less than KEEP_SHARE of its tries, whose steps err more.
# - A formula that shrinks to MIDDLE_FRACTION of its variables within
#   MIDDLE_SHARE of the time left gets a middle stage, its hand-off once
#   that many variables are left, bounded like the first by HANDOFF_FAILURES
#   failures and by MIDDLE_BOUND of the time left. Every step sampled errs
#   on its own, so the sooner the count is exact the smaller the error; a
#   domino grid of 760 variables is counted whole at 450 left, after a
#   quarter fewer steps than at 150.
# - The first of several processors probes: it takes the middle stage
#   whatever the pace, as the pace cannot tell a formula whose rest counts
#   at once from one whose rest does not, and a grid's estimates drift
#   upwards with their sampled steps (15 of domino-20x20's 18 estimates
#   handed off at 150 variables lay above the count, up to 4 bits). The
#   others keep to the pace, so that where the probe's counts fail its
#   cost falls on one processor only.
DEFAULT_TRIES = 1000
MIN_TRIES = 200
KEEP_SHARE = 0.5
SAMPLING_SHARE = 0.7
MIDDLE_FRACTION = 0.6
MIDDLE_GAP = 50
MIDDLE_SHARE = 0.2
MIDDLE_BOUND = 0.4
# The answer is made of the estimates with the fewest sampled steps: those
# with at most STEPS_SHARE times the fewest. A sampled step's error adds to
# those before it, as a random walk and, on the grids, as a drift, so an
# estimate of many more steps only pulls the answer its way. The estimates
# of one hand-off at some variables left lie within a tenth of each other
# in steps (on domino-20x20, 177 to 192 at 456 variables, 256 to 276 at
# 150), so they stay together; those of the first stage, whose count may
# come at any iteration from 50 on, vary more (38 to 57 on domino-18x18),
# where few steps err little either way.
STEPS_SHARE = 1.25

# morvane's line at the start of each iteration, and the one before a
# hand-off.
SIZE_RE = re.compile(r"current formula has (\d+) variables")
HANDOFF_RE = re.compile(r"invoking exact count$")


def handoff(start, remaining):
    """morvane's hand-off options for a stage that starts at `start` (an
    iteration, or minus the variables left) in a run with `remaining`
    seconds."""
    limit = int(max(1, min(HANDOFF_MAX, remaining * HANDOFF_SHARE)))
    return ["-exact_count", str(start), "-exact_time_limit", str(limit)]


def first_stage_end(start, remaining):
    """When a run's first hand-off stage ends at the latest, for an estimate
    that started at `start` with `remaining` seconds."""
    return start + max(0.0, remaining) * FIRST_STAGE_SHARE


class Pace:
    """How fast a run's formula shrinks while it is sampled: the time and
    the variables left at its first iteration and at its latest one before
    a hand-off. see() takes morvane's log a line at a time."""

    def __init__(self):
        self.first = None
        self.last = None
        self.handed_off = False

    def see(self, line, now):
        if self.handed_off:
            return
        text = line.rstrip("\n")
        if HANDOFF_RE.match(text):
            self.handed_off = True
            return
        m = SIZE_RE.match(text)
        if m:
            self.last = (now, int(m.group(1)))
            if self.first is None:
                self.first = self.last

    def variables(self):
        """The variables of the formula as morvane first saw it, or None."""
        return None if self.first is None else self.first[1]

    def rate(self):
        """Variables gone per second, or None before the formula shrank."""
        if self.first is None or self.last[0] <= self.first[0] or \
                self.last[1] >= self.first[1]:
            return None
        return (self.first[1] - self.last[1]) / (self.last[0] - self.first[0])


def stage_plan(variables, rate, remaining, probe=False):
    """The stages after the first for a formula of `variables` that shrank
    by `rate` variables a second, with `remaining` seconds: (their starts,
    as handoff() takes them, and the options that come with them). A
    `probe` (the first of several processors) takes the middle stage
    whenever the formula has room for one, and keeps its tries."""
    middle = int(variables * MIDDLE_FRACTION) if variables else 0
    roomy = middle >= HANDOFF_VARS + MIDDLE_GAP
    if probe:
        return ([-middle, -HANDOFF_VARS] if roomy and remaining > 0 else [-HANDOFF_VARS]), []
    if not variables or not rate or rate <= 0 or remaining <= 0:
        return [-HANDOFF_VARS], []
    to_last = (variables - HANDOFF_VARS) / rate
    if to_last > SAMPLING_SHARE * remaining:
        tries = max(MIN_TRIES, int(DEFAULT_TRIES * SAMPLING_SHARE * remaining / to_last))
        return [-HANDOFF_VARS], ["-tries", str(tries)]
    if roomy and (variables - middle) / rate <= MIDDLE_SHARE * remaining:
        return [-middle, -HANDOFF_VARS], []
    return [-HANDOFF_VARS], []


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


def next_seed(given, first, rounds):
    """The seed of an estimate made after `rounds` others in its slot: the
    slot's first seed, then ROUND_SEEDS further on each round (with a -seed
    S, the seeds S, S+1, ... of neighbouring runs stay apart); without a
    -seed, a fresh one."""
    if rounds == 0:
        return first
    if given is None:
        return seeds(None, 1)[0]
    return (first + rounds * ROUND_SEEDS) % (1 << 32)


def again(rounds, took, remaining, asked):
    """Whether a slot whose last estimate took `took` seconds makes one
    more, with `remaining` seconds left after `rounds` of them: not when the
    user chose the number of estimates (`asked`), nor after MAX_ROUNDS, nor
    when the last came too fast to have sampled much, nor when another like
    it would not fit."""
    return asked is None and rounds < MAX_ROUNDS and took >= REPEAT_MIN and \
        remaining >= took * REPEAT_MARGIN


def kept(tries):
    """Which of the estimates made with these tries per step go into the
    answer: those with at least KEEP_SHARE of the most."""
    return [t >= max(tries) * KEEP_SHARE for t in tries]


def fewest_steps(steps):
    """Which of the estimates made with these sampled steps (None where a
    run's log did not tell) go into the answer: those with at most
    STEPS_SHARE times the fewest."""
    known = [n for n in steps if n is not None]
    if not known:
        return [True] * len(steps)
    bound = min(known) * STEPS_SHARE
    return [n is None or n <= bound for n in steps]


def combine(estimates):
    """One answer from several (log10, count) estimates: the mean of their
    logarithms, and its count (the estimate itself when there is one)."""
    if len(estimates) == 1:
        return estimates[0]
    # An estimate of 0 (a run that met a contradiction, as under
    # -inclnonsoln) says nothing about the others' size; it is the answer
    # only when every estimate is 0.
    logs = [e[0] for e in estimates if e[0] != float("-inf")]
    if not logs:
        return estimates[0]
    value = sum(logs) / len(logs)
    return value, from_log10(value)


def spread_line(estimates):
    """The comment that gives the estimates' spread before the answer."""
    logs = [e[0] for e in estimates]
    return "estimates: %d, log10 from %.6f to %.6f, mean %.6f" % (
        len(logs), min(logs), max(logs), combine(estimates)[0])


def from_log10(value):
    """The count whose log10 is value, as a Decimal of the whole number's
    size with a double's digits (an estimate's other digits say nothing)."""
    with localcontext() as ctx:
        ctx.prec = int(max(value, 0)) + 20
        return Decimal(10) ** Decimal(repr(value))
