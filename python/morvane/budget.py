"""The best answer for one formula within a time budget.

  morvane-mc FILE --time-limit SECONDS [--estimates N] [morvane options]

The budget is spent in phases, each a child process in a session of its own
that is killed, with everything it started, when the budget runs out:

1. "exact": the bundled cachet on the whole formula, for EXACT_SHARE of the
   budget. A count is the answer (the competition's "c s exact" line).
2. "estimate": several morvane runs at once on the rest of the budget, as
   schedule.py chooses them (setting, seeds, hand-off in stages), the
   user's own options overwriting the schedule's; the mean of the
   logarithms of those that finish is the answer.
3. "retry K": after "No solution found", that run again with RETRY_FACTOR
   times the moves per try, while the budget lasts.

Every phase prints a comment line when it starts and one when it ends,
with its estimate or why it has none; the line "c o answer: ..." names the kind of answer
(exact count, estimate or none), the phase and the time it was found, so
that a results table can tell exact answers from estimates. Only an exact
count or a finished estimate is ever printed as a number.
"""

import math
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import threading
import time

from . import counterreport, cubes, engines, logformat, pieces, running, schedule, \
    tasks as tasklib

# Share of the budget for the exact count of the whole formula. cachet alone
# over the 98 benchmark formulas with 300 s each: 86 counted, 71 of them in
# under 2 s, all in under 116 s (bench/RESULTS.md has the figures); two
# fifths of a 300 s budget take them all.
EXACT_SHARE = 0.4
DEFAULT_CUTOFF = 10000
RETRY_FACTOR = 10
MAX_CUTOFF = (1 << 63) - 1
# A phase shorter than this cannot load a formula and sample it once.
MIN_PHASE = 1.0
# A counter that reports its own time-out gets this long to write it.
GRACE = 2.0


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


def option_value(options, name, default):
    """The value of a numeric option as morvane reads it (the last one
    given wins; a value without digits reads as 0 in morvane, as `default`
    here only where morvane falls back to its default)."""
    value = default
    for i, opt in enumerate(options[:-1]):
        if opt == name:
            number = c_integer(options[i + 1])
            value = default if number is None else number
    return value


def tries_of(options):
    """The tries per step that morvane would take under these options
    (-tries or its other name -restart, the last one given)."""
    tries = schedule.DEFAULT_TRIES
    for i, opt in enumerate(options[:-1]):
        if opt in ("-tries", "-restart"):
            number = c_integer(options[i + 1])
            tries = schedule.DEFAULT_TRIES if number is None else number
    return tries


def cutoff_of(options):
    """The -cutoff that morvane would use under these options (the last one
    given wins), clamped to its 64-bit range."""
    cutoff = option_value(options, "-cutoff", DEFAULT_CUTOFF)
    return max(-MAX_CUTOFF - 1, min(cutoff, MAX_CUTOFF))


def seed_of(options):
    """The user's -seed as morvane reads it (C's "%u": decimal, the
    magnitude held at 2^32 - 1, a minus sign taken modulo 2^32), or None
    without one or with a value that morvane refuses."""
    seed = None
    for i, opt in enumerate(options[:-1]):
        if opt == "-seed":
            m = re.match(r"\s*([+-]?)([0-9]+)", options[i + 1])
            if not m:
                return None  # morvane stops with "Bad argument"
            magnitude = min(int(m.group(2)), (1 << 32) - 1)
            seed = (-magnitude if m.group(1) == "-" else magnitude) % (1 << 32)
    return seed


def without_seed(options):
    """The options with every "-seed VALUE" pair left out."""
    rest, i = [], 0
    while i < len(options):
        if options[i] == "-seed" and i + 1 < len(options):
            i += 2
        else:
            rest.append(options[i])
            i += 1
    return rest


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

    def comments(self, texts):
        """Comment lines written together, between lines of other threads."""
        with self.lock:
            for text in texts:
                self.stream.write("c o " + text + "\n")
            self.stream.flush()


class Child:
    """A program in a session of its own whose standard output is echoed as
    comment lines and kept. wait() kills the whole session at the deadline.

    A morvane child (working_file) gets its formula through a pipe once the
    working file that it holds open has told its start-up seed, so that the
    files it leaves in /tmp can be removed when it ends."""

    def __init__(self, argv, cwd, path, out, capture_stderr=False, working_file=False,
                 echo=True, watch=None):
        self.text = []
        self.out = out
        self.echo = echo
        self.watch = watch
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
            if self.echo:
                self.out.comment(line.rstrip("\n"))
            if self.watch and keep is self.text:
                self.watch(line)

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass

    def wait(self, seconds):
        """The exit status, or None when the deadline came first."""
        # Never one blocking wait without a limit: from the main thread, a
        # wait with a limit looks at the child at short intervals, and the
        # handler of a signal that another thread took runs in between.
        try:
            if seconds is None:
                status = None
                while status is None:
                    try:
                        status = self.proc.wait(timeout=60)
                    except subprocess.TimeoutExpired:
                        pass
            else:
                status = self.proc.wait(timeout=max(seconds, 0))
        except subprocess.TimeoutExpired:
            status = None
        # Whatever the child left running (a counter that morvane started)
        # goes with it, at the deadline or after a normal end.
        self.kill()
        if status is None:
            self.proc.wait()
        # Its pipes close as it ends; the readers together get 5 s, not each.
        end = time.monotonic() + 5
        for reader in self.readers:
            reader.join(max(0, end - time.monotonic()))
        if self.seed is not None:
            running.remove_working_files(self.seed)
        return status

    def output(self):
        return "".join(self.text)


class Stopped(Exception):
    """A signal from outside ended the run."""


class Wakeup:
    """What the main thread waits on while other threads work: a pipe that
    they write to as they end, and that every signal writes to as well.

    A signal's handler runs in the main thread only, and only between two of
    its steps. The kernel may hand the signal to any thread, and then a main
    thread blocked in join() or on a lock is not woken: the handler would
    wait for whatever the main thread waits for (in the estimate phase, a
    minute's run). A signal also writes its number into the pipe
    (signal.set_wakeup_fd), whichever thread takes it, so the wait ends
    and the handler runs."""

    def __init__(self):
        self.read_end, self.write_end = os.pipe()
        os.set_blocking(self.read_end, False)
        os.set_blocking(self.write_end, False)

    def take_signals(self):
        """From the main thread: every signal wakes it from now on."""
        signal.set_wakeup_fd(self.write_end, warn_on_full_buffer=False)

    def wake(self):
        try:
            os.write(self.write_end, b"\0")
        except BlockingIOError:
            pass  # full: the waiter wakes all the same

    def wait(self, done):
        """Returns once done() holds; done() must turn true before a wake()."""
        while not done():
            select.select([self.read_end], [], [])
            try:
                while os.read(self.read_end, 4096):
                    pass
            except BlockingIOError:
                pass


class Outcome:
    """How one estimate of the estimate phase ended."""

    def __init__(self, name, argv, kind, seconds, log10=None, count=None, status=None):
        self.name = name          # the phase that ended it
        self.argv = argv          # the last morvane command of the estimate
        self.kind = kind          # "estimate", "budget", "stopped", "error" or "lost"
                                  # (a task of an engine that left no record)
        self.seconds = seconds    # since the budget's start
        self.log10 = log10
        self.count = count
        self.status = status      # morvane's exit status for "error"


class Budget:
    """path is the formula as cachet reads it; for_morvane the same clauses
    as morvane reads them (without comment lines after the header)."""

    def __init__(self, path, seconds, options, build_dir, out, for_morvane=None, engine=None,
                 estimates=None):
        self.path = path
        self.for_morvane = for_morvane or path
        # The engine's arguments (pieces.EngineArgs) when the exact phase
        # is split over one; None: one cachet on the whole formula.
        self.engine = engine
        # True while an engine waits: a signal then interrupts the wait, so
        # that the engine cancels its jobs.
        self.interruptible = False
        self.seconds = seconds
        self.options = options
        self.build_dir = build_dir
        self.out = out
        self.estimates = estimates
        self.start = time.monotonic()
        self.children = set()
        self.lock = threading.Lock()
        self.signal = None
        self.wakeup = Wakeup()

    def elapsed(self):
        return time.monotonic() - self.start

    def remaining(self):
        return self.seconds - self.elapsed()

    def on_signal(self, signum, frame):
        # Only flags and kills: the main thread, back from its wait, prints.
        # No lock: the handler runs in the main thread, which may hold
        # self.lock just then. A child that start_child adds after the copy
        # below is taken finds the flag set, and start_child kills it.
        # The first stop is the one the answer names: a second one, as the
        # clean-up of the first runs, changes nothing.
        if self.signal is None:
            self.signal = signum
        for child in list(self.children):
            child.kill()
        if self.interruptible:
            self.interruptible = False
            # The engine's clean-up then runs to its end.
            engines.take_stop(signum, KeyboardInterrupt())

    def start_child(self, argv, capture_stderr=False, working_file=False, echo=True,
                    watch=None):
        # Only morvane reads the formula from its standard input.
        path = self.for_morvane if working_file else self.path
        child = Child(argv, self.build_dir, path, self.out, capture_stderr, working_file,
                      echo, watch)
        with self.lock:
            self.children.add(child)
            if self.signal is not None:
                child.kill()
        return child

    def wait_child(self, child, limit):
        status = child.wait(limit)
        with self.lock:
            self.children.discard(child)
        return status

    def run_child(self, argv, limit, capture_stderr=False, working_file=False):
        child = self.start_child(argv, capture_stderr, working_file)
        status = self.wait_child(child, limit)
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
        if self.remaining() < MIN_PHASE:
            return self.unknown("the budget of %g s ran out before phase estimate"
                                % self.seconds, 1)
        return self.estimate_phase()

    def estimate_phase(self):
        """Several estimates at once, each with its own seed, and the mean
        of the logarithms of those that finish within the budget as the
        answer."""
        if self.engine is None:
            count = schedule.estimates_at_once(self.estimates)
        else:
            from . import estimates
            count = estimates.run_count(self.estimates, self.engine)
        given = seed_of(self.options)
        seeds = schedule.seeds(given, count)
        # Each estimate's seed comes from the user's, which it replaces; a
        # -seed that morvane refuses stays, for morvane to report.
        self.user_options = list(self.options) if given is None else without_seed(self.options)
        runs = [("estimate %d" % (k + 1) if count > 1 else "estimate", seeds[k], k == 0)
                for k in range(count)]
        outcomes = self.run_estimates(runs, given)
        done = [o for o in outcomes if o.kind == "estimate"]
        tries = [getattr(o, "tries", schedule.DEFAULT_TRIES) for o in done]
        kept = [o for o, keep in zip(done, schedule.kept(tries)) if keep]
        if len(kept) < len(done):
            self.out.comment("estimates at fewer tries per step, left out of the answer: %d"
                             % (len(done) - len(kept)))
        done = kept
        # An estimate of 0 (a contradiction) neither sets the fewest steps
        # nor is left out for them: combine() weighs it.
        steps = [getattr(o, "steps", None) if o.log10 != float("-inf") else None
                 for o in done]
        kept = [o for o, keep in zip(done, schedule.fewest_steps(steps)) if keep]
        if len(kept) < len(done):
            self.out.comment("estimates of more than %g times the fewest sampled steps (%d), "
                             "left out of the answer: %d"
                             % (schedule.STEPS_SHARE, min(n for n in steps if n is not None),
                                len(done) - len(kept)))
        done = kept
        if done:
            if len(done) > 1:
                self.out.comment(schedule.spread_line([(o.log10, o.count) for o in done]))
            self.answer("estimate", done[0].name if len(outcomes) == 1 else "estimate")
            print_count(self.out, schedule.combine([(o.log10, o.count) for o in done])[1],
                        "approx")
            return 0
        errors = [o for o in outcomes if o.kind == "error"]
        if errors:
            return self.unknown("morvane gave no estimate", errors[0].status)
        if all(o.kind == "lost" for o in outcomes):
            return self.unknown("no run of the %s engine left its record" % self.engine.engine,
                                1)
        return self.unknown("the budget of %g s ran out in phase estimate" % self.seconds, 1)

    def run_estimates(self, runs, given):
        """The Outcome of each estimate (runs: the name, seed and first
        flag, the run whose standard error is passed on, of each one made
        at once), here, or as tasks on the engine (estimates.py)."""
        if self.engine is not None:
            from . import estimates
            return estimates.Phase(self, [estimates.Run(*r) for r in runs],
                                   given is not None).run()
        count = len(runs)
        outcomes, failures = [], []
        ended = [False] * count

        def one(k):
            # Where an estimate leaves time for one more like it, one more
            # is made, starting at the hand-off stage that answered.
            plan, took, rounds = None, 0.0, 0
            try:
                while True:
                    number = rounds * count + k
                    if rounds and not schedule.again(rounds, took, self.remaining(),
                                                     self.estimates):
                        return
                    name, seed, first = runs[k]
                    if rounds:
                        name, seed, first = ("estimate %d" % (number + 1),
                                             schedule.next_seed(given, seed, rounds), False)
                    start = self.elapsed()
                    try:
                        outcome = self.estimate(name, seed, first=first, plan=plan,
                                                hedge=k == 0 and count > 1)
                    except OSError as e:  # the formula vanished: main() reports it
                        failures.append(e)
                        outcome = Outcome("estimate", None, "stopped", self.elapsed())
                    outcomes.append(outcome)
                    if outcome.kind != "estimate" or self.signal is not None:
                        return
                    plan, took, rounds = outcome.plan, self.elapsed() - start, rounds + 1
            finally:
                ended[k] = True
                self.wakeup.wake()

        threads = [threading.Thread(target=one, args=(k,)) for k in range(count)]
        for thread in threads:
            thread.start()
        # Not join(): a signal must reach on_signal while the estimates run.
        self.wakeup.wait(lambda: all(ended))
        for thread in threads:
            thread.join()
        if self.signal is not None:
            raise Stopped()
        if failures:
            raise failures[0]
        return outcomes

    def estimate(self, name, seed, first=True, plan=None, hedge=False):
        """One estimate: morvane with the schedule's setting, the user's
        options and its seed, again with more moves per try after "No
        solution found", while the budget lasts. Its log is echoed as one
        block when it ends, so that estimates made at once stay apart. Only
        the first estimate's standard error is passed on: the others' goes
        into their blocks, so that a message that all of them give (such as
        "Bad input file") comes once."""
        # The user's options come after the schedule's setting, which they
        # overwrite where they set the same thing (morvane's rule); the seed
        # comes last, as each estimate needs its own.
        user, extra, cutoff = self.user_options, [], []
        phase, retries, stage = name, 0, 0
        # The hand-off of each stage: the first one's now, the later ones'
        # once the first has shown how fast the formula shrinks.
        starts = [schedule.HANDOFF_ITERATION]
        if plan is not None:
            # A later round: the stages from the one that answered before.
            starts, extra = list(plan[0]), list(plan[1])
        # The user's own hand-off settings hold for the whole run.
        bounded = not schedule.sets_handoff(user)
        stage_end = schedule.first_stage_end(self.elapsed(), self.remaining())
        if plan is not None:
            # The stage answered in the time that an estimate took, which the
            # next round has left: only its failed attempts end it early.
            stage_end = self.seconds
        while True:
            remaining = self.remaining()
            if self.signal is not None:
                return Outcome(name, None, "stopped", self.elapsed())
            # The schedule's stage options (fewer tries) come before the
            # user's, which so still win.
            options = schedule.SETTING + extra + user + cutoff
            argv = ["./morvane"] + schedule.handoff(starts[stage], remaining) + options + \
                ["-seed", str(seed)]
            if remaining < MIN_PHASE:
                self.out.comment("phase %s: the budget of %g s ran out" % (phase, self.seconds))
                return Outcome(name, argv, "budget", self.elapsed())
            self.out.comment("phase %s: %s, until %.2f s" % (phase, " ".join(argv),
                                                             self.seconds))
            failures, started, pace = [], [], schedule.Pace()
            # A stage with one after it ends after its failed attempts.
            limit = schedule.HANDOFF_FAILURES \
                if bounded and ((stage == 0 and plan is None) or stage + 1 < len(starts)) \
                else None

            def watch(line, failures=failures, started=started, limit=limit, pace=pace):
                # From the child's reader thread, perhaps before start_child
                # has returned it: then the check below kills it.
                pace.see(line, time.monotonic())
                if limit is not None and logformat.EXACT_FAIL_RE.search(line):
                    failures.append(line)
                    if len(failures) >= limit and started:
                        started[0].kill()

            child = self.start_child(argv, capture_stderr=not first, working_file=True,
                                     echo=False, watch=watch)
            started.append(child)
            if limit is not None and len(failures) >= limit:
                child.kill()
            shortcut = limit is not None and stage_end < self.seconds
            status = self.wait_child(child, stage_end - self.elapsed() if shortcut else remaining)
            self.out.comments(line.rstrip("\n")
                              for line in child.text + getattr(child, "errors", []))
            if self.signal is not None:
                return Outcome(name, argv, "stopped", self.elapsed())
            timed_out = shortcut and status is None
            if timed_out or (limit is not None and len(failures) >= limit and
                             status is not None):
                if stage == 0:
                    # The first of several processors probes a hand-off at
                    # many variables and keeps its tries: the pace may
                    # foretell too slow a fall.
                    later, extra = schedule.stage_plan(pace.variables(), pace.rate(),
                                                       self.remaining(), probe=hedge)
                    starts += later
                why = ("no answer from the %s hand-off stage" % ("first" if stage == 0
                                                                 else "middle")
                       if timed_out else "%d hand-offs failed" % limit)
                stage += 1
                if stage + 1 < len(starts):
                    stage_end = self.elapsed() + schedule.MIDDLE_BOUND * self.remaining()
                tries = ", %s tries per step" % extra[1] if extra else ""
                self.out.comment("phase %s: %s after %.2f s; again, with the hand-off once %d "
                                 "variables are left%s" % (phase, why, self.elapsed(),
                                                           -starts[stage], tries))
                phase = "%s again" % name if stage == 1 else "%s again %d" % (name, stage)
                continue
            if status is None:
                self.out.comment("phase %s: stopped at the budget's end after %.2f s"
                                 % (phase, self.elapsed()))
                return Outcome(name, argv, "budget", self.elapsed())
            log = logformat.Log(child.output())
            value = None
            if status == 1 and log.estimate is not None and log.estimate.is_finite():
                value = log.estimate
            elif status == 1 and log.end == "contradiction":
                value = logformat.Decimal(0)
            if value is not None:
                log10 = logformat.log10(value)
                self.out.comment("phase %s: estimate log10 %.6f after %.2f s (%s)" % (
                    phase, log10, self.elapsed(), " ".join(argv[1:])))
                outcome = Outcome(phase, argv, "estimate", self.elapsed(), log10, value)
                outcome.plan = (starts[stage:], extra)
                outcome.tries = tries_of(options)
                outcome.steps = log.sampling_steps
                return outcome
            if status == 1 and log.end == "no solution":
                self.out.comment("phase %s: no solution found after %.2f s"
                                 % (phase, self.elapsed()))
                retries += 1
                phase = "%s retry %d" % (name, retries) if name != "estimate" \
                    else "retry %d" % retries
                # morvane reads -cutoff as a 64-bit value.
                cutoff = ["-cutoff", str(min(max(cutoff_of(options), 1) * RETRY_FACTOR,
                                             MAX_CUTOFF))]
                continue
            # morvane's normal end is status 1; any other means an error,
            # whose message morvane has written to standard error.
            code = status if status >= 0 else 128 - status
            self.out.comment("phase %s: morvane ended with status %d and no estimate"
                             % (phase, code))
            return Outcome(name, argv, "error", self.elapsed(),
                           status=1 if status in (0, 1) else code)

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
        if self.engine is not None:
            count, cut = self.pieces_phase(limit)
            if cut:
                return count
            limit = min(limit, self.remaining())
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

    def pieces_phase(self, limit):
        """(the exact count as the sum of pieces over the engine, or None;
        False when the formula could not be cut, for cachet to count whole).
        pieces.RecordError when the records there must not be used."""
        formula_hash = pieces.formula_digest(self.path)
        folder = os.path.abspath(self.engine.out) if self.engine.out else \
            pieces.default_out(formula_hash)
        records = pieces.Records(folder, formula_hash, tasklib.build_digest(self.build_dir))
        records.check_folder()
        counter = pieces.Counter(self.path, self.build_dir, self.engine, records,
                                 time.monotonic() + limit, self.out, self)
        try:
            count = counter.run()
        except pieces.Stopped:
            raise Stopped()
        except cubes.FormulaError as e:
            self.out.comment("phase exact: cannot cut %s into pieces: %s" % (self.path, e))
            return None, False
        if count is None:
            self.out.comment("phase exact: %s, after %.2f s" % (counter.failure,
                                                                  self.elapsed()))
        return count, True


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


def main(path, seconds, options, build_dir, for_morvane=None, engine=None, estimates=None):
    out = Output(sys.stdout)
    budget = Budget(path, seconds, options, build_dir, out, for_morvane, engine, estimates)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, budget.on_signal)
    budget.wakeup.take_signals()
    try:
        track = problem_type(path)
        if track != "mc":
            return budget.count_track(track)
        return budget.run()
    except pieces.RecordError as e:
        sys.stderr.write("morvane-mc: %s\n" % e)
        return budget.unknown("the records in the output folder do not fit", 2)
    except engines.EngineError as e:
        sys.stderr.write("morvane-mc: %s\n" % e)
        return budget.unknown("the %s engine cannot run" % engine.engine, 2)
    except Stopped:
        return budget.unknown("stopped by signal %d after %.2f s"
                              % (budget.signal, budget.elapsed()), 128 + budget.signal)
    except OSError as e:
        # The formula vanished between phases, or a program could not start.
        return budget.unknown("%s: %s" % (e.filename or path, e.strerror), 2)
