#!/usr/bin/python3
"""End-to-end tests of tools/morvane-mc --time-limit.

  budget_test.py BUILD_DIR

Most cases run morvane-mc against a stand-in cachet and a stand-in morvane in
a folder of their own: scripts whose behaviour the formula chooses through
its comment lines "c cachet: MODE" and "c morvane: MODE", and which append
their command lines to the file "calls" there. Two cases run the real
programs of BUILD_DIR.
"""

import ctypes
import gzip
import math
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

from processes import ended  # the helper beside this file

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
MC = os.path.join(SOURCE_DIR, "tools", "morvane-mc")
SUITE = os.path.join(SOURCE_DIR, "bench", "suite")
PYTHON = "/usr/bin/python3"
BUILD_DIR = None

CACHET = textwrap.dedent("""\
    #!/usr/bin/python3
    import os, re, subprocess, sys, time
    path, limit = sys.argv[1], int(sys.argv[3])
    with open("calls", "a") as f:
        f.write("cachet " + " ".join(sys.argv[2:]) + "\\n")
    mode = re.search(r"c cachet: (.*)", open(path).read()).group(1).split()
    print("variables 3 in clauses, 0 declared but unused")
    sys.stdout.flush()
    if mode[0] == "count":
        print("exact model count: solutions " + mode[1])
        print("end of report")
    elif mode[0] == "cut":  # killed while it wrote the count
        sys.stdout.write("exact model count: solutions 12")
    elif mode[0] == "slow":  # keeps its limit, as the real one does
        time.sleep(limit)
        print("timed out after %d seconds" % limit)
        sys.exit(1)
    elif mode[0] == "hang":  # ignores its limit, and has a child of its own
        # The child outlives the tests' waits unless it is killed.
        child = subprocess.Popen(["sleep", "600"])
        open("cachet-child", "w").write(str(child.pid))
        time.sleep(60)
    elif mode[0] == "reject":
        sys.stderr.write("cachet: %s: no header\\n" % path)
        sys.exit(2)
    """)

# The log of a run that ends in a hand-off; "total estimate" is all that
# morvane-mc reads.
ESTIMATE_LOG = ("iteration 1\ncurrent formula has 3 variables and 2 clauses\n"
                "invoking exact count\ncachet finds current formula has 5.714286 solutions.\n"
                "total estimate: 5.714286\n")
NO_SOLUTION_LOG = ("iteration 1\ncurrent formula has 3 variables and 2 clauses\n"
                   "No solution found. Consider increasing cutoff value\n")

MORVANE = textwrap.dedent("""\
    #!/usr/bin/python3
    import re, subprocess, sys, time
    with open("calls", "a") as f:
        f.write(" ".join(sys.argv) + "\\n")
    # Like morvane: the working file is created, and held open, before the
    # formula is read.
    now = time.time()
    work = "/tmp/currentfile1.cnf_%u" % (int(now) % 128 * 1000000 + int(now * 1e6) % 1000000)
    with open("working-files", "a") as f:
        f.write(work + "\\n")
    with open(work, "w") as f:
        text = sys.stdin.read()
        f.write(text)
    with open("morvane-input", "w") as f:
        f.write(text)
    # A copy without comment lines estimates.
    found = re.search(r"c morvane: (.*)", text)
    mode = found.group(1).split() if found else ["estimate"]
    args = sys.argv[1:]
    first = sum(1 for line in open("calls") if line.startswith("./morvane")) == 1
    if mode[0] == "cutoff":
        cutoff = int(args[len(args) - 1 - args[::-1].index("-cutoff") + 1]) \\
            if "-cutoff" in args else 10000
        found = cutoff >= int(mode[1])
    else:
        found = mode[0] == "estimate" or (mode[0] == "once" and not first)
    seed = int(args[len(args) - 1 - args[::-1].index("-seed") + 1]) if "-seed" in args else 0
    print("morvane version 1.0")
    start = args[len(args) - 1 - args[::-1].index("-exact_count") + 1] \
        if "-exact_count" in args else "50"
    if mode[0] == "handoff" and start == "50":  # hand-offs from iteration 50 fail
        for _ in range(600):
            print("invoking exact count\\ncachet fails in 1 seconds. continue approx count.")
            sys.stdout.flush()
            time.sleep(0.1)
    elif mode[0] == "sampling" and start == "50":  # the first stage neither ends nor fails
        sys.stdout.write("iteration 1\\n")
        sys.stdout.flush()
        time.sleep(60)
    elif mode[0] in ("handoff", "sampling"):
        sys.stdout.write(ESTIMATE_LOG)
    elif mode[0] == "grid":  # a formula of 760 variables, its rest countable at 456
        print("iteration 1\\ncurrent formula has 760 variables and 2 clauses")
        if start == "50":
            print("invoking exact count\\ncachet fails in 1 seconds. continue approx count.\\n"
                  * 2, end="")
            sys.stdout.flush()
            time.sleep(60)
        # The later the hand-off, the more sampled steps before it.
        steps = 2 if start == "-456" else 5
        sys.stdout.write("sampling on variable 1, (1 in original formula)\\n" * steps +
                         "invoking exact count\\ncachet finds current formula has 2 "
                         "solutions.\\ntotal estimate: %d.000000\\n" % 10 ** steps)
    elif mode[0] == "seeded":  # the estimate is the seed; odd seeds in "slow" keep going
        if "slow" in mode[1:] and seed % 2:
            time.sleep(60)
        if "wait" in mode[1:]:  # every estimate takes this long
            time.sleep(float(mode[mode.index("wait") + 1]))
        sys.stdout.write("total estimate: %d.000000\\n" % seed)
    elif found:
        sys.stdout.write(ESTIMATE_LOG)
    elif mode[0] in ("cutoff", "once"):
        sys.stdout.write(NO_SOLUTION_LOG)
    elif mode[0] == "sleep":
        child = subprocess.Popen(["sleep", "60"])
        with open("morvane-child", "a") as f:  # one line per run
            f.write("%d\\n" % child.pid)
        sys.stdout.write("iteration 1\\n")
        sys.stdout.flush()
        time.sleep(60)
    elif mode[0] == "bad":
        sys.stderr.write("Bad input file\\n")
        sys.exit(255)
    sys.exit(1)
    """).replace("ESTIMATE_LOG", repr(ESTIMATE_LOG)).replace("NO_SOLUTION_LOG",
                                                             repr(NO_SOLUTION_LOG))


def signal_other_thread(pid, signum):
    """Sends signum to one thread of process pid other than its main one
    (tgkill), so that this thread takes it; False when none was there."""
    libc = ctypes.CDLL(None, use_errno=True)
    for name in sorted(os.listdir("/proc/%d/task" % pid)):
        tid = int(name)
        if tid != pid and libc.tgkill(pid, tid, signum) == 0:
            return True
    return False


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def read(path):
    with open(path) as f:
        return f.read()


def formula(cachet, morvane):
    return "c cachet: %s\nc morvane: %s\np cnf 3 2\n1 2 0\n-1 3 0\n" % (cachet, morvane)


def own_lines(stdout):
    """morvane-mc's own lines, times replaced by T, children's echo left out."""
    lines = []
    for line in stdout.splitlines():
        if line.startswith("c o ") and not re.match(r"c o (phase|answer|estimates[: ])", line):
            continue
        lines.append(re.sub(r"after \d+\.\d\d s\b", "after T s", line))
    return lines


# The schedule's morvane command at a budget of 10 s (or 4 s), up to the seed.
MORVANE_ARGV = "./morvane -exact_count 50 -exact_time_limit 1 -pickrand -sa 50 60"
MORVANE_LATER = MORVANE_ARGV.replace("-exact_count 50", "-exact_count -150")
ESTIMATE_ANSWER = ["s SATISFIABLE", "c s type mc", "c s log10-estimate 0.756962",
                   "c s approx arb int 6"]


class CounterReport(unittest.TestCase):
    def test_only_whole_reports_of_counters_that_ended_well_count(self):
        sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
        from morvane import counterreport
        whole = "time 0.1 seconds\nexact model count: solutions 12\nend of report\n"
        cases = [  # report, exit status, marker, result
            (whole, 0, "solutions", (12, None)),
            (whole, "0", "solutions", (12, None)),
            ("exact model count solutions: 0\nend of report\n", 0, "solutions:", (0, None)),
            ("exact model count: solutions 12\n", 0, "solutions", (None, "left an incomplete report")),
            ("exact model count: solutions 1", 0, "solutions", (None, "left an incomplete report")),
            ("exact model count: solutions 1.5e3\nend of report\n", 0, "solutions",
             (None, "left an incomplete report")),
            ("exact model count: solutions\nend of report\n", 0, "solutions",
             (None, "left an incomplete report")),
            ("end of report\nexact model count: solutions 12\n", 0, "solutions",
             (None, "left an incomplete report")),
            ("", 0, "solutions", (None, "left no count")),
            ("exact model count solutions: 12\nend of report\n", 0, "solutions",
             (None, "left no count")),
            ("timed out after 5 seconds\n", 1, "solutions", (None, "timed out")),
            (whole, 2, "solutions", (None, "rejected the formula")),
            (whole, 7, "solutions", (None, "ended with status 7")),
            (whole, -9, "solutions", (None, "was killed by signal 9")),
            (whole, "signal 9", "solutions", (None, "was killed by signal 9")),
            (whole, None, "solutions", (None, "was stopped at its limit")),
        ]
        for text, status, marker, expected in cases:
            with self.subTest(text=text, status=status):
                self.assertEqual(counterreport.parse(text, status, marker), expected)


class StandIns(unittest.TestCase):
    """A build folder of stand-in programs, and morvane-mc run from it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="morvane_budget_")
        self.build = os.path.join(self.tmp, "build")
        os.mkdir(self.build)
        write(os.path.join(self.build, "cachet"), CACHET, 0o755)
        write(os.path.join(self.build, "morvane"), MORVANE, 0o755)
        self.path = os.path.join(self.tmp, "f.cnf")

    def tearDown(self):
        for name in ("cachet-child", "morvane-child"):
            try:
                for pid in self.children(name):
                    os.kill(pid, signal.SIGKILL)
            except (OSError, ValueError):
                pass
        shutil.rmtree(self.tmp)

    def start(self, text, *args, build=None):
        write(self.path, text)
        env = dict(os.environ, MORVANE_BUILD_DIR=build or self.build)
        return subprocess.Popen([PYTHON, MC, self.path] + list(args), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env)

    def mc(self, text, *args, build=None):
        proc = self.start(text, *args, build=build)
        out, err = proc.communicate(timeout=60)
        return proc.returncode, out, err

    def calls(self):
        try:
            with open(os.path.join(self.build, "calls")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def working_files_left(self):
        try:
            with open(os.path.join(self.build, "working-files")) as f:
                return [p for p in f.read().split() if os.path.exists(p)]
        except FileNotFoundError:
            return []

    def children(self, name):
        """The processes that the stand-ins' runs started, in order."""
        with open(os.path.join(self.build, name)) as f:
            return [int(line) for line in f.read().split()]

    def child(self, name):
        return self.children(name)[-1]



class Budget(StandIns):
    def test_phases(self):
        # A budget of 10 s: 4 s for the exact count, morvane's hand-off limit
        # 3% of what is left, but at least 1 s; one estimate. Each case:
        # cachet's mode, morvane's mode, morvane-mc's options, its own lines,
        # the commands run, the status.
        exact = "c o phase exact: ./cachet %s -t 4" % self.path
        run, opts = MORVANE_ARGV, MORVANE_ARGV[len("./morvane "):]
        cases = [
            ("count 12", "bad", [],
             [exact, "c o answer: exact count, phase exact, after T s", "s SATISFIABLE",
              "c s type mc", "c s log10-estimate 1.079181", "c s exact arb int 12"],
             ["cachet -t 4"], 0),
            ("count 0", "bad", [],
             [exact, "c o answer: exact count, phase exact, after T s", "s UNSATISFIABLE",
              "c s type mc", "c s log10-estimate -inf", "c s exact arb int 0"],
             ["cachet -t 4"], 0),
            ("count " + "7" * 200, "bad", [],
             [exact, "c o answer: exact count, phase exact, after T s", "s SATISFIABLE",
              "c s type mc", "c s log10-estimate 199.890856", "c s exact arb int " + "7" * 200],
             ["cachet -t 4"], 0),
            ("slow", "estimate", ["-seed", "3"],
             [exact, "c o phase exact: cachet timed out after T s",
              "c o phase estimate: %s -seed 3, until 10.00 s" % run,
              "c o phase estimate: estimate log10 0.756962 after T s (%s -seed 3)" % opts,
              "c o answer: estimate, phase estimate, after T s"] + ESTIMATE_ANSWER,
             ["cachet -t 4", "%s -seed 3" % run], 0),
            ("cut", "estimate", ["-seed", "3"],
             [exact, "c o phase exact: cachet left an incomplete report after T s",
              "c o phase estimate: %s -seed 3, until 10.00 s" % run,
              "c o phase estimate: estimate log10 0.756962 after T s (%s -seed 3)" % opts,
              "c o answer: estimate, phase estimate, after T s"] + ESTIMATE_ANSWER,
             ["cachet -t 4", "%s -seed 3" % run], 0),
            # The user's options follow the schedule's, and its seed goes
            # last; the retry multiplies the user's -cutoff.
            ("reject", "cutoff 5000", ["-seed", "3", "-cutoff", "500", "-sa", "50", "20"],
             [exact, "c o phase exact: cachet rejected the formula after T s",
              "c o phase estimate: %s -cutoff 500 -sa 50 20 -seed 3, until 10.00 s" % run,
              "c o phase estimate: no solution found after T s",
              "c o phase retry 1: %s -cutoff 500 -sa 50 20 -cutoff 5000 -seed 3, "
              "until 10.00 s" % run,
              "c o phase retry 1: estimate log10 0.756962 after T s "
              "(%s -cutoff 500 -sa 50 20 -cutoff 5000 -seed 3)" % opts,
              "c o answer: estimate, phase retry 1, after T s"] + ESTIMATE_ANSWER,
             ["cachet -t 4", "%s -cutoff 500 -sa 50 20 -seed 3" % run,
              "%s -cutoff 500 -sa 50 20 -cutoff 5000 -seed 3" % run], 0),
        ]
        for cachet, morvane, options, lines, calls, status in cases:
            with self.subTest(cachet=cachet, morvane=morvane):
                try:
                    os.unlink(os.path.join(self.build, "calls"))
                except FileNotFoundError:
                    pass
                code, out, err = self.mc(formula(cachet, morvane), "--time-limit", "10",
                                         "--estimates", "1", *options)
                self.assertEqual((code, err), (status, ""))
                self.assertEqual(own_lines(out), lines)
                self.assertEqual(self.calls(), calls)
                self.assertEqual(self.working_files_left(), [])

    def test_morvane_reads_no_comment_line_after_the_header(self):
        # cachet gets the file as it is (the stand-in finds its mode in it);
        # morvane the same lines without the comment lines, or the file
        # itself when only comment lines before the header are there.
        after = ("c t mc\nc cachet: reject\np cnf 3 2\nc p edge 1 2\n1 2 0\nc ordinary\n"
                 "-1 3 0\nc last\n")
        cases = [(after, "p cnf 3 2\n1 2 0\n-1 3 0\n"),
                 (formula("reject", "estimate"), formula("reject", "estimate"))]
        for text, morvane_reads in cases:
            with self.subTest(text=text):
                code, out, err = self.mc(text, "--time-limit", "10")
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(out.splitlines()[-4:], ESTIMATE_ANSWER)
                self.assertEqual(read(os.path.join(self.build, "morvane-input")), morvane_reads)

    def test_retries_grow_the_cutoff_until_one_finds_solutions(self):
        code, out, _ = self.mc(formula("reject", "cutoff 1000000"), "--time-limit", "10",
                               "--estimates", "1", "-seed", "9")
        self.assertEqual(code, 0)
        self.assertEqual(self.calls()[1:], [
            "%s -seed 9" % MORVANE_ARGV, "%s -cutoff 100000 -seed 9" % MORVANE_ARGV,
            "%s -cutoff 1000000 -seed 9" % MORVANE_ARGV])
        self.assertIn("c o answer: estimate, phase retry 2, after", out)
        self.assertEqual(out.splitlines()[-4:], ESTIMATE_ANSWER)

    def test_retry_cutoff_reads_the_users_value_as_morvane_does(self):
        cases = [("500", "5000"), ("0x1f4", "5000"), ("010", "80"), ("25abc", "250"),
                 ("0", "10"), ("99999999999999999999", str((1 << 63) - 1))]
        for given, retry in cases:
            with self.subTest(cutoff=given):
                if self.calls():
                    os.unlink(os.path.join(self.build, "calls"))
                code, _, _ = self.mc(formula("reject", "once"), "--time-limit", "10",
                                     "--estimates", "1", "-cutoff", given)
                self.assertEqual(code, 0)
                self.assertEqual(self.calls()[-1].split()[-4:-2], ["-cutoff", retry])

    def test_a_counter_that_overruns_its_limit_is_stopped(self):
        # cachet has its 4 s and 2 s of grace; the line says it was stopped.
        code, out, _ = self.mc(formula("hang", "estimate"), "--time-limit", "10",
                               "--estimates", "1")
        self.assertEqual(code, 0)
        self.assertIn("c o phase exact: cachet was stopped at its limit after", out)
        self.assertEqual(out.splitlines()[-4:], ESTIMATE_ANSWER)
        self.assertTrue(ended(self.child("cachet-child")), "cachet's child outlived it")

    def test_budget_spent_mid_run_stops_every_child(self):
        # The stand-in morvane would sleep for a minute, in the first
        # hand-off stage and again in the second: the answer that the budget
        # ran out says it was stopped.
        code, out, _ = self.mc(formula("slow", "sleep"), "--time-limit", "4", "--estimates", "1",
                               "-seed", "1")
        self.assertEqual(code, 1)
        self.assertEqual(own_lines(out)[-6:], [
            "c o phase estimate: %s -seed 1, until 4.00 s" % MORVANE_ARGV,
            "c o phase estimate: no answer from the first hand-off stage after T s; again, "
            "with the hand-off once 150 variables are left",
            "c o phase estimate again: %s -seed 1, until 4.00 s" % MORVANE_LATER,
            "c o phase estimate again: stopped at the budget's end after T s",
            "c o answer: none, the budget of 4 s ran out in phase estimate", "s UNKNOWN"])
        self.assertIn("c o iteration 1\n", out)
        # Neither stage's child outlives its run.
        children = self.children("morvane-child")
        self.assertEqual([ended(pid) for pid in children], [True] * len(children))
        self.assertEqual(self.working_files_left(), [])

    def test_signal_from_outside_stops_every_child(self):
        # The kernel hands a signal sent to the process to any of its
        # threads, on a loaded machine at times not to the main thread, which
        # alone runs Python's handler. "thread" sends it to one of the
        # other threads, as such a machine would, every time.
        for target in ("process", "thread"):
            with self.subTest(target=target):
                child = os.path.join(self.build, "morvane-child")
                if os.path.exists(child):
                    os.unlink(child)
                proc = self.start(formula("reject", "sleep"), "--time-limit", "60")
                try:
                    deadline = time.monotonic() + 60
                    while time.monotonic() < deadline and not (os.path.exists(child) and
                                                               os.path.getsize(child)):
                        time.sleep(0.01)
                    if target == "process":
                        proc.send_signal(signal.SIGTERM)
                    else:
                        self.assertTrue(signal_other_thread(proc.pid, signal.SIGTERM))
                    out, _ = proc.communicate(timeout=10)
                finally:
                    if proc.poll() is None:  # a failed check above: leave nothing running
                        proc.kill()
                        proc.communicate()
                self.assertEqual(proc.returncode, 128 + signal.SIGTERM)
                self.assertRegex(out, r"c o answer: none, stopped by signal 15 after "
                                      r"\d+\.\d\d s\ns UNKNOWN\n$")
                self.assertTrue(ended(self.child("morvane-child")))

    def test_morvane_error_is_passed_through(self):
        # Three estimates fail alike; the message comes once.
        code, out, err = self.mc(formula("reject", "bad"), "--time-limit", "10",
                                 "--estimates", "3")
        self.assertEqual((code, err), (255, "Bad input file\n"))
        lines = own_lines(out)
        self.assertEqual(lines[-2:], ["c o answer: none, morvane gave no estimate", "s UNKNOWN"])
        self.assertEqual(sorted(lines[-5:-2]), [
            "c o phase estimate %d: morvane ended with status 255 and no estimate" % k
            for k in (1, 2, 3)])
        # cachet's complaint is a comment line, not a second message.
        self.assertIn("c o cachet: %s: no header\n" % self.path, out)

    def test_failed_handoffs_start_the_run_over_with_a_later_handoff(self):
        later = MORVANE_LATER
        again = ["c o phase estimate again: %s -seed 3, until 20.00 s" % later,
                 "c o phase estimate again: estimate log10 0.756962 after T s (%s -seed 3)"
                 % later[len("./morvane "):],
                 "c o answer: estimate, phase estimate again, after T s"]
        cases = [  # morvane's behaviour, the user's options, the runs, morvane-mc's own lines
            ("handoff", ["-seed", "3"], ["%s -seed 3" % MORVANE_ARGV, "%s -seed 3" % later],
             ["c o phase estimate: %s -seed 3, until 20.00 s" % MORVANE_ARGV,
              "c o phase estimate: 2 hand-offs failed after T s; again, with the hand-off "
              "once 150 variables are left"] + again),
            # A first stage that has not answered within its share of the
            # time goes the same way, failed attempts or not.
            ("sampling", ["-seed", "3"], ["%s -seed 3" % MORVANE_ARGV, "%s -seed 3" % later],
             ["c o phase estimate: %s -seed 3, until 20.00 s" % MORVANE_ARGV,
              "c o phase estimate: no answer from the first hand-off stage after T s; again, "
              "with the hand-off once 150 variables are left"] + again),
            # The user's own hand-off holds, failures or not.
            ("handoff", ["-seed", "3", "-exact_time_limit", "2"],
             ["%s -exact_time_limit 2 -seed 3" % MORVANE_ARGV],
             ["c o phase estimate: %s -exact_time_limit 2 -seed 3, until 20.00 s" % MORVANE_ARGV,
              "c o phase estimate: stopped at the budget's end after T s",
              "c o answer: none, the budget of 20 s ran out in phase estimate"]),
        ]
        for mode, options, calls, lines in cases:
            with self.subTest(mode=mode, options=options):
                if self.calls():
                    os.unlink(os.path.join(self.build, "calls"))
                code, out, err = self.mc(formula("slow", mode), "--time-limit", "20",
                                         "--estimates", "1", *options)
                self.assertEqual(self.calls()[1:], calls)
                self.assertEqual(own_lines(out)[2:], lines + (ESTIMATE_ANSWER if code == 0
                                                              else ["s UNKNOWN"]))
                self.assertEqual(self.working_files_left(), [])

    def test_several_estimates_at_once(self):
        # The stand-in's estimate is its seed: the user's seed and the ones
        # after it. In "slow", the odd seed's run outlasts the budget, and
        # the answer comes from the two that finished; it is started over in
        # the second hand-off stage once the first has had its share.
        cases = [("seeded", 0, ["c o estimates: 3, log10 from 1.000000 to 1.079181, "
                                "mean 1.040191"], "11"),
                 ("seeded slow", 1, ["c o phase estimate 2 again: stopped at the budget's end "
                                     "after T s",
                                     "c o estimates: 2, log10 from 1.000000 to 1.079181, "
                                     "mean 1.039591"], "11")]
        for mode, spent, lines, answer in cases:
            with self.subTest(mode=mode):
                if self.calls():
                    os.unlink(os.path.join(self.build, "calls"))
                code, out, err = self.mc(formula("slow", mode), "--time-limit", "10",
                                         "--estimates", "3", "-seed", "10")
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(sorted(self.calls()[1:]), sorted(
                    ["%s -seed %d" % (MORVANE_ARGV, seed) for seed in (10, 11, 12)] +
                    ["%s -seed 11" % MORVANE_LATER] * spent))
                mine = own_lines(out)
                self.assertEqual(sorted(mine[2:5]), [
                    "c o phase estimate %d: %s -seed %d, until 10.00 s" % (k, MORVANE_ARGV, 9 + k)
                    for k in (1, 2, 3)])
                done = [line for line in mine if "estimate log10" in line]
                self.assertEqual(len(done), 3 - spent)
                self.assertEqual(mine[-5 - len(lines):-4],
                                 lines + ["c o answer: estimate, phase estimate, after T s"])
                self.assertEqual(out.splitlines()[-1], "c s approx arb int " + answer)
                self.assertEqual(self.working_files_left(), [])
                # Each estimate's log is one block of its own lines, also
                # that of the run stopped at the budget's end.
                blocks = re.findall(r"c o morvane version 1.0\n(c o total estimate: .*\n)?", out)
                self.assertEqual(sorted(blocks), [""] * (2 * spent) + [
                    "c o total estimate: %d.000000\n" % seed for seed in (10, 11, 12)
                    if not spent or seed % 2 == 0])

    def test_the_first_processor_probes_a_handoff_at_many_variables(self):
        # After the first stage's failed hand-offs, the first of three
        # estimates hands off at 60% of the variables whatever the pace,
        # the others at 150; the answer keeps the probe's estimate alone, of
        # the fewest sampled steps.
        code, out, err = self.mc(formula("reject", "grid"), "--time-limit", "20",
                                 "--estimates", "3", "-seed", "10")
        self.assertEqual((code, err), (0, ""))
        probe = MORVANE_ARGV.replace("-exact_count 50", "-exact_count -456")
        self.assertEqual(sorted(self.calls()[1:]), sorted(
            ["%s -seed %d" % (MORVANE_ARGV, seed) for seed in (10, 11, 12)] +
            ["%s -seed 10" % probe] + ["%s -seed %d" % (MORVANE_LATER, seed) for seed in (11, 12)]))
        mine = own_lines(out)
        self.assertIn("c o phase estimate 1: 2 hand-offs failed after T s; again, with the "
                      "hand-off once 456 variables are left", mine)
        self.assertIn("c o phase estimate 1 again: estimate log10 2.000000 after T s (%s -seed 10)"
                      % probe[len("./morvane "):], mine)
        self.assertEqual(mine[-6:], [
            "c o estimates of more than 1.25 times the fewest sampled steps (2), left out of "
            "the answer: 2",
            "c o answer: estimate, phase estimate, after T s",
            "s SATISFIABLE", "c s type mc", "c s log10-estimate 2.000000",
            "c s approx arb int 100"])
        self.assertEqual(self.working_files_left(), [])

    def test_a_processor_makes_more_estimates_while_time_is_left(self):
        # Each estimate takes 6 s of a budget of 40: a processor makes three
        # (the most), the later ones from the stage that answered, their
        # seeds 1000 apart; the answer is the mean of all their logarithms.
        # With --estimates the user chose how many: one each.
        sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
        from morvane import schedule
        slots = schedule.estimates_at_once()
        for asked, rounds in ((None, 3), (slots, 1)):
            with self.subTest(asked=asked):
                if self.calls():
                    os.unlink(os.path.join(self.build, "calls"))
                extra = [] if asked is None else ["--estimates", str(asked)]
                code, out, err = self.mc(formula("reject", "seeded wait 6"), "--time-limit",
                                         "40", "-seed", "10", *extra)
                self.assertEqual((code, err), (0, ""))
                seeds = [10 + k + 1000 * r for r in range(rounds) for k in range(slots)]
                self.assertEqual(sorted(self.calls()[1:]),
                                 sorted("%s -seed %d" % (MORVANE_ARGV, seed) for seed in seeds))
                mean = sum(math.log10(seed) for seed in seeds) / len(seeds)
                if len(seeds) > 1:
                    self.assertIn("c o estimates: %d, log10 from %.6f to %.6f, mean %.6f"
                                  % (len(seeds), math.log10(min(seeds)),
                                     math.log10(max(seeds)), mean), own_lines(out))
                self.assertEqual(out.splitlines()[-2], "c s log10-estimate %.6f" % mean)
                self.assertEqual(self.working_files_left(), [])

    def test_usage_errors(self):
        for args in (["--time-limit"], ["--time-limit", "0"], ["--time-limit", "-3"],
                     ["--time-limit", "soon"], ["--time-limit=inf"],
                     ["--time-limit", "5", "--estimates", "0"],
                     ["--time-limit", "5", "--estimates=two"], ["--estimates", "2"]):
            with self.subTest(args=args):
                code, out, err = self.mc(formula("count 1", "estimate"), *args)
                self.assertEqual((code, out), (2, ""))
                self.assertTrue(err.endswith(
                    "usage: morvane-mc FILE [--time-limit SECONDS [--estimates N] [--jobs N] "
                    "[--engine ENGINE]] [morvane options]\n"), err)
                self.assertEqual(self.calls(), [])

    def test_real_programs(self):
        fixtures = os.path.join(SOURCE_DIR, "tests", "fixtures")
        cases = [  # formula, answer lines (the last ones), stderr, exit status
            (read(os.path.join(fixtures, "units.cnf")),
             ["c o exact model count: solutions 2", "c o end of report",
              "c o answer: exact count, phase exact, after T s",
              "s SATISFIABLE", "c s type mc", "c s log10-estimate 0.301030",
              "c s exact arb int 2"], "", 0),
            (read(os.path.join(fixtures, "unsat.cnf")),
             ["c o answer: exact count, phase exact, after T s", "s UNSATISFIABLE",
              "c s type mc", "c s log10-estimate -inf", "c s exact arb int 0"], "", 0),
            ("p cnf x\n",
             ["c o phase estimate: morvane ended with status 255 and no estimate",
              "c o answer: none, morvane gave no estimate", "s UNKNOWN"], "Bad input file\n", 255),
        ]
        for text, answer, err, status in cases:
            with self.subTest(text=text.splitlines()[0]):
                code, out, got_err = self.mc(text, "--time-limit", "30", "--estimates", "1",
                                             build=BUILD_DIR)
                self.assertEqual((code, got_err), (status, err))
                lines = [re.sub(r"after \d+\.\d\d s\b", "after T s", line)
                         for line in out.splitlines()]
                self.assertEqual(lines[-len(answer):], answer)


    def test_weighted_and_projected_problems_go_to_cachet(self):
        hard = "c t pmc\nc p show %s 0\np cnf 240 600\n" % " ".join(map(str, range(1, 121)))
        rng = random.Random(7)
        for _ in range(600):
            hard += " ".join(str(v if rng.random() < 0.5 else -v)
                             for v in rng.sample(range(1, 241), 3)) + " 0\n"
        cases = [  # formula, options, answer lines (the last ones), exit status
            # The projection before the header, untyped, as a user writes it.
            ("c p show 1 2 0\np cnf 3 2\n1 2 3 0\n-1 -2 0\n", [],
             ["c o answer: exact count, phase exact, after T s", "s SATISFIABLE",
              "c s type pmc", "c s log10-estimate 0.477121", "c s exact arb int 3"], 0),
            ("c t wmc\np cnf 2 1\nc p weight 1 0.3 0\nc p weight -1 0.7 0\n"
             "c p weight 2 1/3 0\nc p weight -2 2/3 0\n1 2 0\n", ["--time-limit", "30"],
             ["c o answer: exact count, phase exact, after T s", "s SATISFIABLE",
              "c s type wmc", "c s log10-estimate -0.273001", "c s exact arb frac 8/15"], 0),
            ("c t pwmc\nc p show 1 0\nc p weight 1 0 0\np cnf 2 1\n1 0\n", [],
             ["s SATISFIABLE", "c s type pwmc", "c s log10-estimate -inf",
              "c s exact arb frac 0/1"], 0),
            ("c t pmc\nc p show 1 0\np cnf 2 2\n1 0\n-1 0\n", ["--time-limit", "30"],
             ["s UNSATISFIABLE", "c s type pmc", "c s log10-estimate -inf",
              "c s exact arb int 0"], 0),
            ("c t pmc\np cnf 3 1\nc p show 1 5 0\n1 0\n", [],
             ["c o cachet: F: line 3: shown variable 5 out of the declared range 1..3",
              "c o answer: none, cachet rejected the formula after T s; no estimate is made "
              "for a pmc problem", "s UNKNOWN"], 2),
            (hard, ["--time-limit", "3"],
             ["c o phase exact: ./cachet F -t 1", "c o timed out after 1 seconds",
              "c o answer: none, cachet timed out after T s; no estimate is made for a pmc "
              "problem", "s UNKNOWN"], 1),
        ]
        for text, options, answer, status in cases:
            with self.subTest(text=text[:40]):
                code, out, err = self.mc(text, *options, build=BUILD_DIR)
                self.assertEqual((code, err), (status, ""))
                lines = [re.sub(r"after \d+\.\d\d s\b", "after T s",
                                line.replace(os.path.abspath(self.path), "F"))
                         for line in out.splitlines()]
                lines = [line for line in lines if not line.startswith("c o decisions")
                         and not line.startswith("c o cache entries") and not line.startswith("c o time ")]
                self.assertEqual(lines[-len(answer):], answer)


class FormulaCopies(unittest.TestCase):
    """morvane-mc without a budget on the real programs of BUILD_DIR, its
    temporary copies of the formula in a private TMPDIR."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="morvane_copies_")
        self.copies = os.path.join(self.tmp, "copies")
        os.mkdir(self.copies)
        self.env = dict(os.environ, MORVANE_BUILD_DIR=BUILD_DIR, TMPDIR=self.copies)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def mc(self, path, *args):
        done = subprocess.run([PYTHON, MC, path] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=self.env, timeout=120)
        return done.returncode, done.stdout, done.stderr

    def test_comment_lines_after_the_header_are_not_morvanes(self):
        # The competition's files have comment lines anywhere; morvane takes
        # them only before the header. With the same seed, each file below
        # gives the whole output of the file with the clauses alone.
        clauses = "p cnf 3 2\n1 2 0\n-1 3 0\n"
        plain = os.path.join(self.tmp, "plain.cnf")
        write(plain, clauses)
        want = self.mc(plain, "-seed", "3")
        self.assertEqual((want[0], want[2]), (0, ""))
        self.assertEqual(want[1].splitlines()[-3:-1],
                         ["c s type mc", "c s log10-estimate 0.597703"])
        cases = {
            "typed.cnf": "c t mc\np cnf 3 2\nc p edge 1 2\n1 2 0\nc o\n-1 3 0\nc end\n",
            "crlf.cnf": "p cnf 3 2\r\nc a comment\r\n1 2 0\r\n-1 3 0\r\n",
            "comments.gz": "c before\np cnf 3 2\n1 2\nc inside a clause\n0\n-1 3 0\n",
        }
        for name, text in cases.items():
            with self.subTest(name=name):
                path = os.path.join(self.tmp, name)
                if name.endswith(".gz"):
                    with gzip.open(path, "wt") as f:
                        f.write(text)
                else:
                    write(path, text)
                self.assertEqual(self.mc(path, "-seed", "3"), want)
                self.assertEqual(os.listdir(self.copies), [])

    def test_a_signal_while_the_formula_is_unpacked_leaves_no_copy(self):
        # A named pipe is unpacked whole before morvane starts, and its
        # unpacking waits for the writer: the signal comes while the copy
        # is being written.
        fifo = os.path.join(self.tmp, "formula.fifo")
        os.mkfifo(fifo)
        proc = subprocess.Popen([PYTHON, MC, fifo], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=self.env)
        writer = os.open(fifo, os.O_WRONLY)
        try:
            # Python's tempfile first proves the folder writable with a file
            # of its own, made and removed at once: wait for the copy itself.
            def copies():
                return [n for n in os.listdir(self.copies) if n.startswith("morvane-formula-")]
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not copies():
                time.sleep(0.01)
            self.assertNotEqual(copies(), [])
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate(timeout=60)
        finally:
            os.close(writer)
            if proc.poll() is None:  # a failed check above: leave nothing running
                proc.kill()
                proc.communicate()
        self.assertEqual((proc.returncode, out, err), (128 + signal.SIGTERM, "s UNKNOWN\n", ""))
        self.assertEqual(os.listdir(self.copies), [])


    def test_a_signal_that_interrupts_no_read_still_ends_the_unpacking(self):
        # A signal that comes in the instants before the wait for decompress
        # is in the kernel, or that another thread takes, interrupts no
        # read: its handler must run all the same, with the named pipe's
        # writer still open. Here a thread of this test takes it, once the
        # main thread waits.
        sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
        from morvane import formulafile
        fifo = os.path.join(self.tmp, "formula.fifo")
        os.mkfifo(fifo)

        class Stop(Exception):
            pass

        def stop(signum, frame):
            raise Stop()

        main = threading.get_native_id()
        stopped = threading.Event()
        seen = {}

        def signaller():
            writer = os.open(fifo, os.O_WRONLY)  # decompress has the pipe open
            try:
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    with open("/proc/self/task/%d/syscall" % main) as f:
                        if f.read().split()[0] in ("0", "7", "23", "270", "271"):
                            break  # read, poll, select, pselect6, ppoll
                signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)
                seen["in time"] = stopped.wait(60)
            finally:
                os.close(writer)

        old_handler = signal.signal(signal.SIGUSR1, stop)
        old_tempdir, tempfile.tempdir = tempfile.tempdir, self.copies
        thread = threading.Thread(target=signaller)
        thread.start()
        try:
            with self.assertRaises(Stop):
                with formulafile.plain(fifo, BUILD_DIR):
                    pass
        finally:
            stopped.set()
            thread.join()
            tempfile.tempdir = old_tempdir
            signal.signal(signal.SIGUSR1, old_handler)
        self.assertEqual(seen, {"in time": True})
        self.assertEqual(os.listdir(self.copies), [])
        self.assertEqual(formulafile._writers, set())


class SuiteWithBudget(StandIns):
    """bench/suite --budget: morvane-mc's runs as one more setting."""

    def test_answers_table(self):
        folder = os.path.join(self.tmp, "formulas")
        os.mkdir(folder)
        rows = [("exact.cnf", formula("count 12", "estimate"), 12),
                ("wrong.cnf", formula("count 13", "estimate"), 12),
                ("estimate.cnf", formula("slow", "estimate"), 4),
                ("spent.cnf", formula("reject", "sleep"), 4)]
        lines = ["file\tvars\tclauses\texact\tfamily"]
        for name, text, exact in rows:
            write(os.path.join(folder, name), text)
            lines.append("%s\t3\t2\t%d\tx" % (name, exact))
        write(os.path.join(folder, "COUNTS.tsv"), "\n".join(lines) + "\n")
        out = os.path.join(self.tmp, "out")
        proc = subprocess.run(
            [PYTHON, SUITE, folder, "--build-dir", self.build, "--out", out, "--jobs", "4",
             "--time-limit", "2", "--settings", "", "--budget", "3"],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(os.path.join(out, "results.tsv")) as f:
            table = [line.split("\t") for line in f.read().splitlines()]
        header = table[0]
        got = [tuple(r[header.index(c)] for c in ("file", "setting", "answer", "estimate",
                                                  "log2_error", "state")) for r in table[1:]]
        self.assertEqual(got, [
            ("exact.cnf", "", "estimate", "5.714286", "-1.070389", "ok"),
            ("exact.cnf", "budget 3", "exact", "12", "0.000000", "ok"),
            ("wrong.cnf", "", "estimate", "5.714286", "-1.070389", "ok"),
            ("wrong.cnf", "budget 3", "exact", "", "", "failed: wrong exact count"),
            ("estimate.cnf", "", "estimate", "5.714286", "0.514573", "ok"),
            ("estimate.cnf", "budget 3", "estimate", "6", "0.584963", "ok"),
            ("spent.cnf", "", "none", "", "", "timed out"),
            ("spent.cnf", "budget 3", "none", "", "", "timed out"),
        ])
        answers = read(os.path.join(out, "answers.md"))
        self.assertIn("| `defaults` | 4 | 0 | 3 | 1 | 0 | 1.070 | 1.070 |", answers)
        self.assertIn("| `budget 3` | 4 | 1 | 1 | 1 | 1 | 0.585 | 0.585 |", answers)
        log = read(os.path.join(out, "logs", "estimate.cnf.seed1.budget_3.log"))
        # One estimate or several, as the machine's processors allow.
        self.assertRegex(log, r"c o phase estimate(?: 1)?: %s -seed 1," % re.escape(MORVANE_ARGV))

    def test_run_stopped_at_the_suites_limit_ends_its_counts(self):
        # The suite stops a budget run that overran: cachet (a session of
        # its own) and its child must go with it, not outlive a kill of the
        # run's group. 10 s leaves a loaded machine time to start cachet.
        sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
        from morvane import running
        from morvane.manifest import Formula
        write(self.path, formula("hang", "estimate"))
        out, err = os.path.join(self.tmp, "out"), os.path.join(self.tmp, "err")
        result = running.run_budget(
            Formula(file="f.cnf", vars=3, clauses=2, exact=4, family="x"), self.tmp, 1,
            "budget 60", "", self.build, out, err, limit=10)
        self.assertEqual(result.state, "timed out")
        self.assertTrue(os.path.exists(os.path.join(self.build, "cachet-child")),
                        "cachet had not started by the suite's limit")
        child = self.child("cachet-child")
        deadline = time.monotonic() + 30
        while not ended(child) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(ended(child), "cachet's child outlived the run")
        # morvane-mc took the SIGTERM and said so.
        self.assertEqual(read(out).splitlines()[-1], "s UNKNOWN")


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else \
        os.path.join(SOURCE_DIR, "build")
    unittest.main()
