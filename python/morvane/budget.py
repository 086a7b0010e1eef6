"""The best answer for one formula within a time budget.

  morvane-mc FILE --time-limit SECONDS [morvane options]

The budget is spent in phases, each a child process in a session of its own
that is killed, with everything it started, when the budget runs out:

1. "exact": the bundled cachet on the whole formula, for EXACT_SHARE of the
   budget. A count is the answer (the competition's "c s exact" line).
2. "estimate": morvane on the rest of the budget, its exact hand-off limited
   by handoff_limit(), with the RECOMMENDED settings, which the user's own
   options overwrite.
3. "retry K": after "No solution found", morvane again with RETRY_FACTOR
   times the moves per try, while the budget lasts.

Every phase prints a comment line when it starts and one when it ends
without an answer; the line "c o answer: ..." names the kind of answer
(exact count, estimate or none), the phase and the time it was found, so
that a results table can tell exact answers from estimates. Only an exact
count or a finished estimate is ever printed as a number.
"""

import math
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

from . import counterreport, logformat, running

# Share of the budget for the exact count of the whole formula. cachet alone
# over the 98 benchmark formulas with 300 s each: 86 counted, 71 of them in
# under 2 s, all in under 116 s (bench/RESULTS.md has the figures); two
# fifths of a 300 s budget take them all.
EXACT_SHARE = 0.4
# morvane's exact hand-off repeats once per iteration from iteration 50 on,
# and each failed attempt costs its whole limit. On the benchmark formulas
# beyond cachet, the first attempt either finished within 4 s or failed at
# 18 s as well; with 4 s the runs that kept failing got through four times
# as many iterations in the same time. Hence a fiftieth of what is left.
HANDOFF_SHARE = 0.02
HANDOFF_MAX = 100
# The README's settings guide: at the same time as the defaults, a lower
# median error and no more runs without a solution.
RECOMMENDED = ["-sa", "50", "30"]
DEFAULT_CUTOFF = 10000
RETRY_FACTOR = 10
MAX_CUTOFF = (1 << 63) - 1
# A phase shorter than this cannot load a formula and sample it once.
MIN_PHASE = 1.0
# A counter that reports its own time-out gets this long to write it.
GRACE = 2.0


def handoff_limit(remaining):
    """Seconds per exact hand-off of a morvane run with `remaining` seconds."""
    return int(max(1, min(HANDOFF_MAX, remaining * HANDOFF_SHARE)))


def exact_limit(budget):
    return int(max(1, budget * EXACT_SHARE))


def c_integer(text):
    """A number as C's "%i" reads it (decimal, 0x hexadecimal, leading-0
    octal, up to the first character that does not fit); None without one."""
    m = re.match(r"\s*([+-]?)(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)", text)
    if not m:
        return None
    digits = m.group(2)
    if digits[:2].lower() == "0x":
        value = int(digits, 16)
    elif digits.startswith("0"):
        value = int(digits, 8)
    else:
        value = int(digits)
    return -value if m.group(1) == "-" else value


def cutoff_of(options):
    """The -cutoff that morvane would use under these options (the last one
    given wins), clamped to its 64-bit range."""
    cutoff = DEFAULT_CUTOFF
    for i, opt in enumerate(options[:-1]):
        if opt == "-cutoff":
            value = c_integer(options[i + 1])
            cutoff = DEFAULT_CUTOFF if value is None else value
    return max(-MAX_CUTOFF - 1, min(cutoff, MAX_CUTOFF))


class Output:
    """Whole lines onto standard output, from the phase and the echo thread."""

    def __init__(self, stream):
        self.stream = stream
        self.lock = threading.Lock()

    def line(self, text):
        with self.lock:
            self.stream.write(text + "\n")
            self.stream.flush()

    def comment(self, text):
        self.line("c o " + text)


class Child:
    """A program in a session of its own whose standard output is echoed as
    comment lines and kept. wait() kills the whole session at the deadline.

    A morvane child (working_file) gets its formula through a pipe once the
    working file that it holds open has told its start-up seed, so that the
    files it leaves in /tmp can be removed when it ends."""

    def __init__(self, argv, cwd, path, out, capture_stderr=False, working_file=False):
        self.text = []
        self.out = out
        self.seed = None
        with open(path, "rb") as formula:
            self.proc = subprocess.Popen(
                argv, cwd=cwd, stdin=subprocess.PIPE if working_file else formula,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE if capture_stderr else None,
                start_new_session=True)
        self.readers = [threading.Thread(target=self._echo, args=(self.proc.stdout, self.text))]
        if capture_stderr:
            self.errors = []
            self.readers.append(threading.Thread(target=self._echo,
                                                 args=(self.proc.stderr, self.errors)))
        for reader in self.readers:
            reader.start()
        if working_file:
            self.seed = running.working_file_seed(self.proc)
            self.readers.append(threading.Thread(target=self._feed, args=(path,)))
            self.readers[-1].start()

    def _feed(self, path):
        try:
            with open(path, "rb") as formula:
                shutil.copyfileobj(formula, self.proc.stdin)
        except OSError:
            pass  # the child ended, or was stopped, before it read all
        finally:
            try:
                self.proc.stdin.close()
            except OSError:
                pass

    def _echo(self, pipe, keep):
        for raw in pipe:
            line = raw.decode("utf-8", errors="replace")
            keep.append(line)
            self.out.comment(line.rstrip("\n"))

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass

    def wait(self, seconds):
        """The exit status, or None when the deadline came first."""
        try:
            status = self.proc.wait(timeout=None if seconds is None else max(seconds, 0))
        except subprocess.TimeoutExpired:
            status = None
        # Whatever the child left running (a counter that morvane started)
        # goes with it, at the deadline or after a normal end.
        self.kill()
        if status is None:
            self.proc.wait()
        for reader in self.readers:
            reader.join(5)
        if self.seed is not None:
            running.remove_working_files(self.seed)
        return status

    def output(self):
        return "".join(self.text)


class Stopped(Exception):
    """A signal from outside ended the run."""


class Budget:
    """path is the formula as cachet reads it; for_morvane the same clauses
    as morvane reads them (without comment lines after the header)."""

    def __init__(self, path, seconds, options, build_dir, out, for_morvane=None):
        self.path = path
        self.for_morvane = for_morvane or path
        self.seconds = seconds
        self.options = options
        self.build_dir = build_dir
        self.out = out
        self.start = time.monotonic()
        self.child = None
        self.signal = None

    def elapsed(self):
        return time.monotonic() - self.start

    def remaining(self):
        return self.seconds - self.elapsed()

    def on_signal(self, signum, frame):
        # Only flags and kills: the main thread, back from its wait, prints.
        self.signal = signum
        if self.child:
            self.child.kill()

    def run_child(self, argv, limit, capture_stderr=False, working_file=False):
        # Only morvane reads the formula from its standard input.
        path = self.for_morvane if working_file else self.path
        self.child = Child(argv, self.build_dir, path, self.out, capture_stderr, working_file)
        if self.signal is not None:
            self.child.kill()
        status = self.child.wait(limit)
        child, self.child = self.child, None
        if self.signal is not None:
            raise Stopped()
        return child, status

    def answer(self, kind, phase):
        self.out.comment("answer: %s, phase %s, after %.2f s" % (kind, phase, self.elapsed()))

    def unknown(self, reason, status):
        self.out.comment("answer: none, %s" % reason)
        self.out.line("s UNKNOWN")
        return status

    def run(self):
        try:
            return self._run()
        except Stopped:
            return self.unknown("stopped by signal %d after %.2f s" % (self.signal, self.elapsed()),
                                128 + self.signal)

    def _run(self):
        count = self.exact_phase()
        if count is not None:
            self.answer("exact count", "exact")
            print_count(self.out, count, "exact")
            return 0

        # The user's options come after the recommended ones, which they
        # overwrite where they set the same thing (morvane's rule).
        phase, base = "estimate", RECOMMENDED + list(self.options)
        options, retries = base, 0
        while True:
            remaining = self.remaining()
            if remaining < MIN_PHASE:
                return self.unknown("the budget of %g s ran out before phase %s"
                                    % (self.seconds, phase), 1)
            argv = ["./morvane", "-exact_time_limit", str(handoff_limit(remaining))] + options
            self.out.comment("phase %s: %s, until %.2f s" % (phase, " ".join(argv),
                                                             self.seconds))
            child, status = self.run_child(argv, remaining, working_file=True)
            if status is None:
                return self.unknown("the budget of %g s ran out in phase %s"
                                    % (self.seconds, phase), 1)
            log = logformat.Log(child.output())
            if status == 1 and log.estimate is not None and log.estimate.is_finite():
                self.answer("estimate", phase)
                print_count(self.out, log.estimate, "approx")
                return 0
            if status == 1 and log.end == "contradiction":
                self.answer("estimate", phase)
                print_count(self.out, logformat.Decimal(0), "approx")
                return 0
            if status == 1 and log.end == "no solution":
                self.out.comment("phase %s: no solution found after %.2f s"
                                 % (phase, self.elapsed()))
                retries += 1
                phase = "retry %d" % retries
                # morvane reads -cutoff as a 64-bit value.
                cutoff = min(max(cutoff_of(options), 1) * RETRY_FACTOR, MAX_CUTOFF)
                options = base + ["-cutoff", str(cutoff)]
                continue
            # morvane's normal end is status 1; any other means an error,
            # whose message morvane has written to standard error.
            self.out.comment("phase %s: morvane ended with status %d and no estimate"
                             % (phase, status if status >= 0 else 128 - status))
            return self.unknown("morvane gave no estimate",
                                1 if status in (0, 1) else (status if status > 0 else 128 - status))

    def count_track(self, track):
        """A weighted or projected problem: cachet alone, for the whole
        budget (or without limit). The sampler estimates model counts only,
        so without cachet's answer there is none."""
        argv = ["./cachet", os.path.abspath(self.path)]
        wait = None
        if self.seconds is not None:
            limit = max(1, int(self.remaining() - GRACE))
            argv += ["-t", str(limit)]
            wait = max(0.0, self.remaining())
        if self.options:
            self.out.comment("morvane's options are not used for a %s problem" % track)
        self.out.comment("phase exact: %s" % " ".join(argv))
        try:
            child, status = self.run_child(argv, wait, capture_stderr=True)
        except OSError as e:
            return self.unknown("cannot run cachet: %s" % e.strerror, 2)
        count, satisfiable, reason = counterreport.parse_track(child.output(), status)
        if count is None:
            why = "cachet %s after %.2f s" % (reason, self.elapsed())
            if status is None and self.seconds is not None:
                why = "the budget of %g s ran out in phase exact" % self.seconds
            return self.unknown("%s; no estimate is made for a %s problem" % (why, track),
                                2 if status == 2 else 1)
        self.answer("exact count", "exact")
        print_track_count(self.out, track, count, satisfiable)
        return 0

    def exact_phase(self):
        """The exact count of the whole formula, or None."""
        limit = min(exact_limit(self.seconds), self.remaining())
        if limit < MIN_PHASE:
            return None
        argv = ["./cachet", os.path.abspath(self.path), "-t", str(int(limit))]
        self.out.comment("phase exact: %s" % " ".join(argv))
        try:
            child, status = self.run_child(argv, min(limit + GRACE, self.remaining()),
                                           capture_stderr=True)
        except OSError as e:
            # No cachet beside morvane: morvane still counts, and says so.
            self.out.comment("phase exact: cannot run cachet: %s" % e.strerror)
            return None
        count, reason = counterreport.parse(child.output(), status,
                                            counterreport.MARKERS["cachet"])
        if count is None:
            self.out.comment("phase exact: cachet %s after %.2f s" % (reason, self.elapsed()))
        return count


def print_count(out, count, kind):
    """The competition's answer lines for a count (int or Decimal)."""
    if count > 0:
        out.line("s SATISFIABLE")
        out.line("c s type mc")
        out.line("c s log10-estimate %.6f" % logformat.log10(count))
    else:
        out.line("s UNSATISFIABLE")
        out.line("c s type mc")
        out.line("c s log10-estimate -inf")
    whole = count if isinstance(count, int) else logformat.round_to_int(count)
    out.line("c s %s arb int %d" % (kind, whole))


def print_track_count(out, track, count, satisfiable):
    """The answer lines for a weighted (Fraction) or projected (int) count."""
    out.line("s SATISFIABLE" if satisfiable else "s UNSATISFIABLE")
    out.line("c s type %s" % track)
    if count > 0:
        l10 = log10_int(count.numerator) - log10_int(count.denominator)
        out.line("c s log10-estimate %.6f" % l10)
    else:
        out.line("c s log10-estimate -inf")
    if track in ("wmc", "pwmc"):
        out.line("c s exact arb frac %d/%d" % (count.numerator, count.denominator))
    else:
        out.line("c s exact arb int %d" % count)


def log10_int(n):
    """log10 of a positive integer of any size."""
    digits = len(str(n))
    if digits <= 300:
        return math.log10(n)
    return math.log10(int(str(n)[:17])) + digits - 17


PROBLEM_TYPES = ("mc", "wmc", "pmc", "pwmc")


def problem_type(path):
    """The problem a formula file states by its comment lines, read as
    cachet reads them: a "c t TYPE" line, else "c p show" or "c ind" lines
    for a projection and "c p weight" lines for weights. A malformed line
    is cachet's to refuse."""
    typed, shown, weighted = None, False, False
    with open(path, "rb") as f:
        for raw in f:
            if not raw.startswith(b"c"):
                continue
            words = raw[1:].split()
            if not words:
                continue
            if words[0] == b"t" and len(words) > 1 and typed is None:
                typed = words[1].decode("ascii", errors="replace")
            elif words[0] == b"ind" or words[:2] == [b"p", b"show"]:
                shown = True
            elif words[:2] == [b"p", b"weight"]:
                weighted = True
    if typed is not None:
        return typed if typed in PROBLEM_TYPES else "mc"
    return ("p" if shown else "") + ("w" if weighted else "") + "mc"


def main(path, seconds, options, build_dir, for_morvane=None):
    out = Output(sys.stdout)
    budget = Budget(path, seconds, options, build_dir, out, for_morvane)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, budget.on_signal)
    try:
        track = problem_type(path)
        if track != "mc":
            return budget.count_track(track)
        return budget.run()
    except Stopped:
        return budget.unknown("stopped by signal %d after %.2f s"
                              % (budget.signal, budget.elapsed()), 128 + budget.signal)
    except OSError as e:
        # The formula vanished between phases, or a program could not start.
        return budget.unknown("%s: %s" % (e.filename or path, e.strerror), 2)
