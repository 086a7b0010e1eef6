#!/usr/bin/python3
"""tools/morvane-mc --jobs / --engine: the exact count cut into pieces, on
the real engines (the local one, a single-node Slurm and GNU parallel over
a private sshd, each started here) with the real cachet of a build folder.

  split_test.py BUILD_DIR [unittest arguments, such as a class name]

The partition itself is checked first against counts by enumeration. Then
every engine must give the count of the whole formula as the sum of its
pieces, retry a piece whose count was killed, resume from its records
without counting a piece twice, and end every count and remove every
piece's file when it is interrupted. As in cluster_test.py, an engine whose
daemons cannot start is skipped (status 77), or fails under
MORVANE_REQUIRE_CLUSTER=1.
"""

import glob
import json
import math
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
MC = os.path.join(SOURCE_DIR, "tools", "morvane-mc")
PYTHON = "/usr/bin/python3"
BUILD_DIR = None

sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
import clusters  # noqa: E402
from cluster_test import (SKIPPED, ended, needs_programs, process_table,  # noqa: E402
                          start_daemons, stop_twice_while_held, wait_for)
from morvane import cubes, pieces, running  # noqa: E402


def cnf_text(nvars, clauses):
    return "p cnf %d %d\n" % (nvars, len(clauses)) + "".join(
        " ".join(map(str, c)) + " 0\n" for c in clauses)


def enumerate_count(nvars, clauses):
    """Models by trying every assignment: shares nothing with cubes.py."""
    total = 0
    for bits in range(1 << nvars):
        if all(any((lit > 0) == bool(bits >> (abs(lit) - 1) & 1) for lit in c)
               for c in clauses):
            total += 1
    return total


def random_clauses(nvars, m, seed, width=3, first=1):
    r = random.Random(seed)
    return [[v if r.random() < 0.5 else -v for v in r.sample(range(first, first + nvars), width)]
            for _ in range(m)]


def copies(clauses, nvars, times):
    """times copies of a formula on disjoint variables."""
    return [[(abs(l) + k * nvars) * (1 if l > 0 else -1) for l in c]
            for k in range(times) for c in clauses]


def queens(n):
    var = lambda r, c: r * n + c + 1  # noqa: E731
    clauses = [[var(r, c) for c in range(n)] for r in range(n)]
    cells = [(r, c) for r in range(n) for c in range(n)]
    for i, (r1, c1) in enumerate(cells):
        for r2, c2 in cells[i + 1:]:
            if r1 == r2 or c1 == c2 or abs(r1 - r2) == abs(c1 - c2):
                clauses.append([-var(r1, c1), -var(r2, c2)])
    return n * n, clauses


def counted_by_pieces(cnf, leaves):
    """The count of cnf as the exact phase takes it: its components under
    the empty cube, each split into `leaves` cubes, each leaf's pieces
    counted by enumeration."""
    top = cubes.Split(cnf, [])
    if top.refuted:
        return 0
    total = 1 << top.free
    for piece in top.pieces:
        cube_list, _ = cubes.cube_tree(piece, leaves)
        part = 0
        for cube in cube_list:
            leaf = cubes.Split(piece, cube)
            product = 0 if leaf.refuted else 1 << leaf.free
            for sub in leaf.pieces:
                product *= enumerate_count(sub.nvars, sub.clauses)
            part += product
        total *= part
    return total


class Partition(unittest.TestCase):
    """The sum over the pieces equals the count, for every split."""

    def test_sum_of_pieces_is_the_count(self):
        small, other = random_clauses(5, 9, 3), random_clauses(5, 12, 5)
        formulas = [  # name, variables, clauses, count (None: by enumeration)
            ("random 14/40", 14, random_clauses(14, 40, 1), None),
            ("random 16/60", 16, random_clauses(16, 60, 2), None),
            ("over-constrained", 12, random_clauses(12, 90, 4), None),
            # Three copies of one formula (one piece, met again), two of
            # another, and two variables in no clause.
            ("components", 27, copies(small, 5, 3) +
             [[(abs(l) + 15) * (1 if l > 0 else -1) for l in c] for c in copies(other, 5, 2)],
             enumerate_count(5, small) ** 3 * enumerate_count(5, other) ** 2 * 4),
            ("units, duplicates, tautologies", 13,
             [[1], [-2], [3, -3, 4], [5, 6, 7], [5, 6, 7], [7, 6, 5], [-1, 8, 9]] +
             random_clauses(8, 20, 6, first=6), None),
            ("queens 4", *queens(4), None),
            ("empty clause", 3, [[1, 2], []], 0),
            ("contradicting units", 4, [[1], [-1, 2], [-2], [3, 4]], 0),
            ("no clauses", 6, [], 64),
        ]
        for name, nvars, clauses, exact in formulas:
            if exact is None:
                exact = enumerate_count(nvars, clauses)
            # The file as the phase reads it, not the list built here.
            parsed = cubes.parse(cnf_text(nvars, clauses).encode())
            for leaves in (1, 2, 5, 16, 1000):
                with self.subTest(formula=name, leaves=leaves):
                    self.assertEqual(counted_by_pieces(cubes.Cnf(*parsed), leaves), exact)

    def test_cube_tree_leaves_are_disjoint_and_cover(self):
        nvars, clauses = 14, random_clauses(14, 30, 7)
        cnf = cubes.Cnf(nvars, clauses)
        cube_list, _ = cubes.cube_tree(cnf, 20)
        self.assertGreater(len(cube_list), 2)
        for bits in range(1 << nvars):
            point = {v: bool(bits >> (v - 1) & 1) for v in range(1, nvars + 1)}
            if not all(any((l > 0) == point[abs(l)] for l in c) for c in clauses):
                continue
            holding = [cube for cube in cube_list
                       if all((l > 0) == point[abs(l)] for l in cube)]
            self.assertEqual(len(holding), 1, (bits, holding))

    def test_dimacs_numbers_as_morvane_reads_them(self):
        self.assertEqual(cubes.parse(b"c x\np cnf 0x3 2\n1 -0x2 0\n03 0\n"),
                         (3, [(1, -2), (3,)]))
        for text in (b"", b"c only\n", b"p cnf 2\n1 0\n", b"p cnf 2 1\n1 3 0\n",
                     b"p cnf 2 1\n1 x 0\n"):
            with self.subTest(text=text):
                with self.assertRaises(cubes.FormulaError):
                    cubes.parse(text)


# --- the real programs ------------------------------------------------------------

def normalise(text):
    return [re.sub(r"\d+\.\d\d s\b", "T s", line) for line in text.splitlines()]


class Formulas:
    """Family formulas made by the project's own generators, shared by the
    engines' tests of one process."""
    root = None

    @classmethod
    def get(cls):
        if cls.root is None:
            cls.root = tempfile.mkdtemp(prefix="morvane_split_")
            fam = os.path.join(cls.root, "fam")
            exact = os.path.join(cls.root, "exact")
            subprocess.run([PYTHON, os.path.join(SOURCE_DIR, "bench", "families"), fam,
                            "--queens", "8", "12", "13", "15", "--squares", "5:6"], check=True,
                           capture_output=True)
            subprocess.run([PYTHON, os.path.join(SOURCE_DIR, "bench", "exact-families"),
                            exact, "--sizes", "small"], check=True, capture_output=True)
            cls.counts = {}
            for folder in (fam, exact):
                with open(os.path.join(folder, "COUNTS.tsv")) as f:
                    rows = [line.rstrip("\n").split("\t") for line in f]
                header = rows[0]
                for row in rows[1:]:
                    cls.counts[os.path.join(folder, row[header.index("file")])] = \
                        int(row[header.index("exact")])
            # Eight copies of 5-queens and three variables in no clause.
            nvars, clauses = queens(5)
            many = os.path.join(cls.root, "many.cnf")
            with open(many, "w") as f:
                f.write(cnf_text(8 * nvars + 3, copies(clauses, nvars, 8)))
            cls.counts[many] = 10 ** 8 * 8
            cls.fam, cls.exact, cls.many = fam, exact, many
        return cls

    @classmethod
    def remove(cls):
        if cls.root:
            shutil.rmtree(cls.root, ignore_errors=True)
            cls.root = None


def mc(path, *extra, env=None, cwd=None, timeout=600):
    proc = subprocess.run([PYTHON, MC, path] + list(extra), capture_output=True, text=True,
                          env=dict(env or os.environ, MORVANE_BUILD_DIR=BUILD_DIR),
                          cwd=cwd, timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


def assert_stopped_by_sigint(test, proc, stdout, err):
    """morvane-mc ended as SIGINT asks: status 130 and no answer."""
    test.assertEqual(proc.returncode, 130, stdout + err)
    test.assertEqual(normalise(stdout)[-2:],
                     ["c o answer: none, stopped by signal 2 after T s", "s UNKNOWN"])


def own_lines(text):
    """morvane-mc's own lines, without the counters' output that it echoes."""
    return [line for line in normalise(text)
            if not line.startswith("c o ") or line.startswith(("c o phase", "c o answer"))]


def answer_lines(count):
    return ["c o answer: exact count, phase exact, after T s", "s SATISFIABLE",
            "c s type mc", "c s log10-estimate %.6f" % math.log10(count),
            "c s exact arb int %d" % count]


def pieces_line(out):
    lines = [line for line in out.splitlines() if line.startswith("c o pieces: ")]
    assert len(lines) == 1, out
    numbers = re.match(r"c o pieces: (\d+) in all, (\d+) counted, (\d+) from records, "
                       r"(\d+) refuted by propagation, (\d+) met again, (\d+) split further, "
                       r"(\d+) retried$", lines[0])
    assert numbers, lines[0]
    keys = ("all", "counted", "records", "refuted", "again", "split", "retried")
    return dict(zip(keys, map(int, numbers.groups())))


def piece_files(formula):
    """The files of formula's pieces left in /tmp."""
    return glob.glob(os.path.join(tempfile.gettempdir(), "morvane-piece.%s.*" %
                                  pieces.formula_digest(formula)[:12]))


def our_cachets(formula):
    """Pids of the cachet processes counting pieces of formula."""
    prefix = os.path.join(tempfile.gettempdir(),
                          "morvane-piece.%s." % pieces.formula_digest(formula)[:12])
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        # A zombie has no command line left; one that is still being
        # reaped is no count any more either.
        if len(argv) > 1 and argv[0].endswith(b"cachet") and \
                argv[1].decode(errors="replace").startswith(prefix) and not ended(int(pid)):
            found.append(int(pid))
    return found


def our_morvanes(seed, runs):
    """{pid: start-up seed or None} of the morvane runs of the build folder
    whose -seed is one of seed .. seed + runs - 1."""
    wanted = {str(seed + k).encode() for k in range(runs)}
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
            cwd = os.readlink("/proc/%s/cwd" % pid)
        except OSError:
            continue
        if argv[0] == b"./morvane" and cwd == os.path.realpath(BUILD_DIR) and \
                any(a == b"-seed" and b in wanted for a, b in zip(argv, argv[1:])) and \
                not ended(int(pid)):
            found[int(pid)] = running._working_file_open(int(pid))
    return found


def working_processes(starts):
    """Live processes whose command line names a working file of these
    start-up seeds (the exact counts that morvane runs)."""
    names = [("cnf_%d" % s).encode() for s in starts]
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if any(a.endswith(n) or (n + b"_") in a for a in argv for n in names) and \
                not ended(int(pid)):
            found.append(int(pid))
    return found


def working_files(starts):
    return [p for s in starts for p in glob.glob("/tmp/*.cnf_%d" % s) +
            glob.glob("/tmp/*.cnf_%d_*" % s)]


def noted_count(folder):
    """The cachet that a task noted in its round's folder, if any."""
    for name in os.listdir(folder):
        if name != "stop" and ".part-" not in name:
            try:
                with open(os.path.join(folder, name)) as f:
                    return json.load(f).get("cachet")
            except (OSError, ValueError):
                pass
    return None


def own_copy(path, folder):
    """A copy of the formula at path whose digest, and so whose piece files
    and cachet command lines, no other test running at the same time shares."""
    copy = os.path.join(folder, "own-" + os.path.basename(path))
    with open(path) as f, open(copy, "w") as out:
        out.write("c copy for %s of process %d\n" % (folder, os.getpid()) + f.read())
    return copy


class EngineChecks:
    """What every engine must do; engine_args() and env come from the class
    that starts the engine's machinery."""
    env = None
    engine = None  # the name that the output gives it

    def runs(self):
        """The estimate phase's runs: one per job of engine_args()."""
        return 3

    def engine_args(self):
        raise NotImplementedError

    def test_sum_of_pieces_is_the_count(self):
        fx = Formulas.get()
        cases = self.formulas(fx)
        for i, path in enumerate(cases):
            with self.subTest(formula=os.path.basename(path)):
                out = os.path.join(self.tmp, "out-%d" % i)
                # The other engines' tests count the same formulas meanwhile.
                copy = own_copy(path, self.tmp)
                code, stdout, err = mc(copy, "--time-limit", "300", "--out", out,
                                       *self.engine_args(), env=self.env)
                self.assertEqual(code, 0, stdout + err)
                lines = normalise(stdout)
                self.assertEqual(lines[-5:], answer_lines(fx.counts[path]))
                got = pieces_line(stdout)
                self.assertEqual((got["records"], got["split"], got["retried"]), (0, 0, 0))
                # Cut, though propagation may refute all cubes but one.
                self.assertGreater(got["all"], 1)
                self.assertGreaterEqual(got["counted"], 1)
                self.assertEqual(piece_files(copy), [])
        self.assertEqual(pieces_line(stdout)["again"], 7)  # the copies of the last formula

    def formulas(self, fx):
        return [os.path.join(fx.fam, "queens-8.cnf"),
                os.path.join(fx.exact, "grid-3col-6x8.cnf"), fx.many]

    def test_interrupt_ends_every_count(self):
        fx = Formulas.get()
        path = own_copy(os.path.join(fx.fam, "queens-15.cnf"), self.tmp)
        out = os.path.join(self.tmp, "stopped")
        proc = subprocess.Popen([PYTHON, MC, path, "--time-limit", "3000", "--out", out] +
                                self.engine_args(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True,
                                env=dict(self.env or os.environ, MORVANE_BUILD_DIR=BUILD_DIR))
        try:
            counts = wait_for(lambda: len(our_cachets(path)) >= 2 and our_cachets(path), 120,
                              "two pieces to be counted")
            proc.send_signal(signal.SIGINT)
            stdout, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        assert_stopped_by_sigint(self, proc, stdout, err)
        wait_for(lambda: all(ended(p) for p in counts), 60, "the counts to end")
        # A task on a node may end a moment after morvane-mc (at scancel's
        # signal, or at the round's stop file); whatever the moment the
        # stop came, none is left counting, and no piece's file.
        wait_for(lambda: our_cachets(path) == [] and piece_files(path) == [], 60,
                 "every count and its file to be gone")
        records = os.listdir(os.path.join(out, "records"))
        self.assertEqual([r for r in records if ".part-" in r], [])
        self.after_interrupt()

    def after_interrupt(self):
        pass

    # The estimate phase's runs ---------------------------------------------------

    # Estimates of queens-13 within a second or two: few tries per step, and
    # one hand-off (whose rest cachet counts at once) rather than the two
    # stages, whose first gets a fifth of the little time left.
    QUICK = ["-tries", "30", "-exact_count", "50", "-exact_time_limit", "5"]

    def estimate_call(self, fx, seed, out, *extra):
        """morvane-mc on a copy of queens-13 with a budget whose exact share
        its pieces need several times over."""
        path = own_copy(os.path.join(fx.fam, "queens-13.cnf"), self.tmp)
        return mc(path, "--time-limit", "20", "--out", out, *self.engine_args(), *extra,
                  *self.QUICK, "-seed", str(seed), env=self.env)

    def test_estimates_are_engine_tasks(self):
        fx = Formulas.get()
        out = os.path.join(self.tmp, "estimates")
        seed = 1000 + os.getpid() % 1000
        code, stdout, err = self.estimate_call(fx, seed, out)
        self.assertEqual(code, 0, stdout + err)
        runs = self.runs()
        lines = normalise(stdout)
        self.assertIn("c o estimates on the %s engine: %d runs, 0 from records, %d jobs at a "
                      "time, records in %s" % (self.engine, runs, runs, out), lines)
        # Every run's own lines, its seed the user's and the ones after it.
        estimates = {}
        for line in lines:
            m = re.match(r"c o phase estimate (\d+): estimate log10 (\S+) after T s "
                         r"\(.* -seed (\d+)\)$", line)
            if m:
                estimates[int(m.group(1))] = (float(m.group(2)), int(m.group(3)))
        self.assertEqual(sorted((k, s) for k, (_, s) in estimates.items()),
                         [(k + 1, seed + k) for k in range(runs)], stdout)
        logs = sorted(v for v, _ in estimates.values())
        # The answer is the mean of the logarithms, which the lines give
        # to six places only.
        spread = [re.match(r"c o estimates: %d, log10 from %.6f to %.6f, mean (\S+)$"
                           % (runs, logs[0], logs[-1]), line) for line in lines]
        spread = [m for m in spread if m]
        self.assertEqual(len(spread), 1, stdout)
        mean = spread[0].group(1)
        self.assertAlmostEqual(float(mean), sum(logs) / len(logs), places=5)
        engine_line = r"c o engine %s: T s of wall time for %d runs, T s in the runs, which " \
            r"started T s to T s after the phase; it ended T s after the last of them$" % (
                self.engine, runs)
        self.assertTrue(any(re.match(engine_line, line) for line in lines), stdout)
        self.assertEqual(lines[-5:-1], ["c o answer: estimate, phase estimate, after T s",
                                        "s SATISFIABLE", "c s type mc",
                                        "c s log10-estimate " + mean])
        records = os.listdir(os.path.join(out, "records"))
        self.assertEqual(len([r for r in records if "-estimate-" in r]), runs)
        self.assertEqual([r for r in records if ".part-" in r], [])
        self.assertEqual(glob.glob(os.path.join(out, "jobs", "*.cnf")), [])

    def test_message_of_failed_runs_comes_once(self):
        bad = os.path.join(self.tmp, "bad.cnf")
        with open(bad, "w") as f:
            f.write("p cnf x\n")
        code, stdout, err = mc(bad, "--time-limit", "30", "--out", os.path.join(self.tmp, "bad"),
                               *self.engine_args(), "-seed", "5", env=self.env)
        self.assertEqual(code, 255, stdout + err)
        self.assertEqual(err.count("Bad input file\n"), 1, err)
        self.assertEqual(normalise(stdout)[-2:],
                         ["c o answer: none, morvane gave no estimate", "s UNKNOWN"])

    def test_interrupt_ends_every_estimate(self):
        fx = Formulas.get()
        path = own_copy(os.path.join(fx.fam, "queens-15.cnf"), self.tmp)
        out = os.path.join(self.tmp, "stopped")
        seed = 2000 + os.getpid() % 1000
        runs = self.runs()
        proc = subprocess.Popen([PYTHON, MC, path, "--time-limit", "40", "--out", out] +
                                self.engine_args() + ["-seed", str(seed)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=dict(self.env or os.environ, MORVANE_BUILD_DIR=BUILD_DIR))
        try:
            def all_running():
                found = our_morvanes(seed, runs)
                return len(found) == runs and None not in found.values() and found

            found = wait_for(all_running, 120, "every estimate to run")
            proc.send_signal(signal.SIGINT)
            stdout, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        assert_stopped_by_sigint(self, proc, stdout, err)
        wait_for(lambda: all(ended(p) for p in found), 60, "the estimates to end")
        started = list(found.values())
        wait_for(lambda: not working_processes(started) and not working_files(started), 60,
                 "every exact count of the estimates and every working file to be gone")
        records = os.listdir(os.path.join(out, "records"))
        self.assertEqual([r for r in records if "-estimate-" in r or ".part-" in r], [])
        self.assertEqual(glob.glob(os.path.join(out, "jobs", "*.cnf")), [])
        self.after_interrupt()

    def test_killed_piece_is_retried(self):
        fx = Formulas.get()
        path = own_copy(os.path.join(fx.fam, "queens-12.cnf"), self.tmp)
        out = os.path.join(self.tmp, "killed")
        killed = []

        def kill_one():
            def attempt():
                for pid in our_cachets(path):
                    try:
                        os.kill(pid, signal.SIGKILL)
                        killed.append(pid)
                        return True
                    except OSError:
                        pass
                return False
            try:
                wait_for(attempt, 120, "a piece's count to kill")
            except AssertionError:
                pass

        killer = threading.Thread(target=kill_one)
        killer.start()
        code, stdout, err = mc(path, "--time-limit", "300", "--out", out, *self.engine_args(),
                               env=self.env)
        killer.join()
        self.assertEqual(len(killed), 1)
        self.assertEqual(code, 0, stdout + err)
        self.assertEqual(normalise(stdout)[-5:], answer_lines(14200))
        self.assertEqual(pieces_line(stdout)["retried"], 1, stdout + err)


class Local(EngineChecks, unittest.TestCase):
    engine = "local"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="morvane_split_local_")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        Formulas.remove()

    def engine_args(self):
        return ["--jobs", "3"]

    def formulas(self, fx):
        return [os.path.join(fx.fam, name) for name in ("queens-8.cnf", "squares-5x6.cnf")] + \
            sorted(p for p in fx.counts if p.startswith(fx.exact + os.sep)) + [fx.many]

    def test_end_tasks_ends_what_a_stopped_round_left(self):
        # What runs on a host after a stop: a task still counting gets
        # SIGTERM; one that was killed outright has left its cachet (in a
        # session of its own) and the piece's file, which go by the pids and
        # the name it noted. A task that starts after the stop counts nothing.
        nvars, clauses = queens(15)
        path = os.path.join(self.tmp, "queens-15.cnf")
        with open(path, "w") as f:
            # A comment of its own: no other test's counts share its digest.
            f.write("c for %s\n" % self.tmp + cnf_text(nvars, clauses))
        records = pieces.Records(os.path.join(self.tmp, "out"), pieces.formula_digest(path),
                                 "test")
        piece = pieces.make_piece(cubes.Cnf(nvars, clauses))
        task_argv = lambda job: [PYTHON, MC, "--run-task", job, "0"]  # noqa: E731
        for killed in (False, True):
            with self.subTest(task_killed_first=killed):
                job, _ = pieces.write_job(records, BUILD_DIR, [(piece, 600)], "r%d" % killed)
                folder = pieces.run_folder(job)
                task = subprocess.Popen(task_argv(job), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    counts = wait_for(lambda: our_cachets(path), 120, "the task's count")
                    if killed:
                        wait_for(lambda: noted_count(folder), 60, "the task to note its count")
                        task.kill()
                        task.wait()
                    ended_tasks = subprocess.run([PYTHON, MC, "--end-tasks", folder],
                                                 capture_output=True, text=True, timeout=120)
                    self.assertEqual(ended_tasks.returncode, 0, ended_tasks.stderr)
                    self.assertEqual(task.wait(timeout=120), -signal.SIGKILL if killed else 143)
                finally:
                    if task.poll() is None:
                        task.kill()
                        task.wait()
                wait_for(lambda: all(ended(p) for p in counts), 60, "the count to end")
                self.assertEqual((our_cachets(path), piece_files(path)), ([], []))
                self.assertEqual(os.listdir(folder), ["stop"])
        late = subprocess.run(task_argv(job), capture_output=True, text=True, timeout=120)
        self.assertEqual((late.returncode, late.stderr), (143, ""))
        self.assertEqual((piece_files(path), os.listdir(folder)), ([], ["stop"]))
        self.assertFalse(os.path.exists(records.path(piece)))

    def test_resume_counts_nothing_twice(self):
        fx = Formulas.get()
        path = os.path.join(fx.fam, "queens-12.cnf")
        out = os.path.join(self.tmp, "out")
        code, first, _ = mc(path, "--time-limit", "300", "--out", out, "--jobs", "3")
        self.assertEqual(code, 0)
        total = pieces_line(first)
        records = os.path.join(out, "records")
        counted = []
        for name in sorted(os.listdir(records)):
            with open(os.path.join(records, name)) as f:
                if json.load(f)["outcome"] == "counted":
                    counted.append(name)
        self.assertEqual(len(counted), total["counted"])
        cases = [  # records removed, and how many pieces the next call counts
            ([], 0),
            (counted[:3], 3),
        ]
        for removed, recount in cases:
            with self.subTest(removed=len(removed)):
                for name in removed:
                    os.unlink(os.path.join(records, name))
                code, again, _ = mc(path, "--time-limit", "300", "--out", out, "--jobs", "2")
                self.assertEqual(code, 0)
                self.assertEqual(normalise(again)[-5:], answer_lines(14200))
                got = pieces_line(again)
                self.assertEqual((got["counted"], got["records"]),
                                 (recount, total["counted"] - recount))

    def test_estimates_of_a_seed_are_taken_again(self):
        fx = Formulas.get()
        seed = 3000 + os.getpid() % 1000

        def estimate_records(out):
            folder, found = os.path.join(out, "records"), {}
            for name in os.listdir(folder):
                if "-estimate-" in name:
                    with open(os.path.join(folder, name)) as f:
                        found[name] = f.read()
            return found

        first_out = os.path.join(self.tmp, "first")
        first = self.estimate_call(fx, seed, first_out)
        self.assertEqual(first[0], 0, first[1] + first[2])
        made = estimate_records(first_out)
        # The estimates' records alone: the pieces of the exact phase, which
        # a resume would count further, are counted from the start again.
        out = os.path.join(self.tmp, "again")
        os.makedirs(os.path.join(out, "records"))
        for name, text in made.items():
            with open(os.path.join(out, "records", name), "w") as f:
                f.write(text)
        again = self.estimate_call(fx, seed, out)
        self.assertEqual(again[0], 0, again[1] + again[2])
        lines = normalise(again[1])
        self.assertIn("c o estimates on the local engine: 3 runs, 3 from records, 3 jobs at a "
                      "time, records in %s" % out, lines)
        self.assertEqual(lines[-5:], normalise(first[1])[-5:])
        self.assertIn("c o engine local: T s of wall time for 0 runs", lines)
        self.assertEqual(estimate_records(out), made)  # no run was made again
        # Without a seed the runs are new ones, and their records go.
        out = os.path.join(self.tmp, "unseeded")
        path = own_copy(os.path.join(fx.fam, "queens-13.cnf"), self.tmp)
        code, stdout, err = mc(path, "--time-limit", "20", "--out", out, "--jobs", "3",
                               *self.QUICK)
        self.assertEqual(code, 0, stdout + err)
        self.assertIn("c o estimates on the local engine: 3 runs, 0 from records, 3 jobs at a "
                      "time, records in %s" % out, normalise(stdout))
        self.assertEqual(estimate_records(out), {})

    def test_records_of_another_formula_or_build_are_refused(self):
        fx = Formulas.get()
        path = os.path.join(fx.fam, "queens-8.cnf")
        out = os.path.join(self.tmp, "out")
        self.assertEqual(mc(path, "--time-limit", "60", "--out", out, "--jobs", "2")[0], 0)
        other = os.path.join(fx.exact, "grid-is-6x8.cnf")
        code, stdout, err = mc(other, "--time-limit", "60", "--out", out, "--jobs", "2")
        self.assertEqual((code, stdout.splitlines()[-2:]), (2, [
            "c o answer: none, the records in the output folder do not fit", "s UNKNOWN"]))
        self.assertRegex(err, r"^morvane-mc: %s holds records of another formula \(\S+ is of "
                              r"sha256 [0-9a-f]{12}, this formula's is [0-9a-f]{12}\); give "
                              r"another --out\n$" % re.escape(out))
        # The same formula and records, with a rebuilt cachet.
        build = os.path.join(self.tmp, "build")
        os.mkdir(build)
        for name in ("morvane", "cachet", "relsat", "pairtally"):
            shutil.copy2(os.path.join(BUILD_DIR, name), build)
        with open(os.path.join(build, "cachet"), "ab") as f:
            f.write(b"\0")
        proc = subprocess.run([PYTHON, MC, path, "--time-limit", "60", "--out", out, "--jobs",
                               "2"], capture_output=True, text=True,
                              env=dict(os.environ, MORVANE_BUILD_DIR=build), timeout=120)
        self.assertEqual(proc.returncode, 2)
        self.assertIn("holds records of another build", proc.stderr)

    def test_one_job_and_no_engine_is_the_count_of_today(self):
        path = os.path.join(SOURCE_DIR, "tests", "fixtures", "units.cnf")
        plain = mc(path, "--time-limit", "30", cwd=self.tmp)
        one = mc(path, "--time-limit", "30", "--jobs", "1", cwd=self.tmp)
        # cachet's own lines, echoed, tell which of its two searches ended
        # first, which varies from run to run.
        self.assertEqual((one[0], own_lines(one[1]), one[2]),
                         (plain[0], own_lines(plain[1]), plain[2]))
        self.assertIn("c o phase exact: ./cachet %s -t 12" % path, one[1])
        self.assertEqual(os.listdir(self.tmp), [])  # and no records either

    def test_formula_that_cannot_be_cut_goes_to_cachet_whole(self):
        bad = os.path.join(self.tmp, "bad.cnf")
        with open(bad, "w") as f:
            f.write("p cnf x\n")
        # One estimate with one seed for both: several estimates end in
        # either order, and without a seed each draws its own.
        plain = mc(bad, "--time-limit", "30", "--estimates", "1", "-seed", "5", cwd=self.tmp)
        cut = mc(bad, "--time-limit", "30", "--estimates", "1", "--jobs", "2", "-seed", "5",
                 cwd=self.tmp)
        self.assertEqual((cut[0], cut[2]), (255, "Bad input file\n"))
        lines = own_lines(cut[1])
        self.assertEqual(lines[0], "c o phase exact: cannot cut %s into pieces: bad header "
                                   "line 'p cnf x'" % bad)
        self.assertEqual(lines[1:], own_lines(plain[1]))

    def test_default_out_is_named_by_the_formula(self):
        path = os.path.join(SOURCE_DIR, "tests", "fixtures", "units.cnf")
        code, stdout, _ = mc(path, "--time-limit", "30", "--jobs", "2", cwd=self.tmp)
        self.assertEqual(code, 0)
        self.assertEqual(os.listdir(self.tmp),
                         ["morvane-mc-%s" % pieces.formula_digest(path)[:12]])

    def test_phase_time_runs_out(self):
        fx = Formulas.get()
        path = own_copy(os.path.join(fx.fam, "queens-15.cnf"), self.tmp)
        code, stdout, err = mc(path, "--time-limit", "8", "--out",
                               os.path.join(self.tmp, "out"), "--jobs", "2")
        lines = normalise(stdout)
        self.assertTrue(any(re.match(r"c o phase exact: the phase's time ran out with \d+ "
                                     r"pieces uncounted, after T s$", line)
                            for line in lines), stdout)
        self.assertNotIn("c s exact arb int", stdout)
        self.assertEqual(our_cachets(path), [])
        self.assertEqual(piece_files(path), [])

    def test_usage_errors(self):
        path = os.path.join(SOURCE_DIR, "tests", "fixtures", "units.cnf")
        cases = [  # arguments, the message before the usage line
            (["--time-limit", "9", "--jobs", "0"], "--jobs must be a positive whole number"),
            (["--time-limit", "9", "--jobs", "x"], "--jobs must be a positive whole number"),
            (["--time-limit", "9", "--engine", "grid"],
             "--engine must be one of local, parallel, slurm"),
            (["--time-limit", "9", "--jobs"], "--jobs needs a value"),
            (["--jobs", "4"], "--jobs, --engine and the engine's options go with --time-limit"),
            (["--time-limit", "9", "--engine", "parallel", "--sshloginfile",
              os.path.join(self.tmp, "none")], "no ssh hosts file %s" %
             os.path.join(self.tmp, "none")),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, stdout, err = mc(path, *args, cwd=self.tmp)
                self.assertEqual((code, stdout), (2, ""))
                self.assertEqual(err, "morvane-mc: %s\nusage: morvane-mc FILE [--time-limit "
                                      "SECONDS [--estimates N] [--jobs N] [--engine ENGINE]] "
                                      "[morvane options]\n" % message)


class Slurm(EngineChecks, unittest.TestCase):
    engine = "slurm"

    @classmethod
    def setUpClass(cls):
        needs_programs("Slurm", "slurmctld", "slurmd", "sbatch", "squeue", "scancel", "sinfo")
        cls.root = tempfile.mkdtemp(prefix="morvane_split_slurm_")
        cls.cluster = clusters.SlurmCluster(os.path.join(cls.root, "cluster"))
        start_daemons("Slurm", cls.cluster, cls.root)
        cls.env = cls.cluster.env

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()
        shutil.rmtree(cls.root, ignore_errors=True)
        Formulas.remove()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(dir=self.root)

    def engine_args(self):
        return ["--engine", "slurm", "--jobs", "3"]

    def after_interrupt(self):
        self.assertEqual(self.cluster.jobs(), [])


class ParallelSsh(EngineChecks, unittest.TestCase):
    engine = "parallel"

    @classmethod
    def setUpClass(cls):
        needs_programs("GNU parallel over ssh", "parallel", "ssh", "ssh-keygen")
        cls.root = tempfile.mkdtemp(prefix="morvane_split_ssh_")
        cls.sshd = clusters.PrivateSshd(os.path.join(cls.root, "sshd"))
        start_daemons("GNU parallel over ssh", cls.sshd, cls.root)
        cls.hosts = os.path.join(cls.root, "hosts")
        with open(cls.hosts, "w") as f:
            f.write("%s\n%s\n" % (cls.sshd.sshlogin(2),
                                  cls.sshd.sshlogin(1).replace("@127.0.0.1", "@localhost")))

    @classmethod
    def tearDownClass(cls):
        cls.sshd.stop()
        shutil.rmtree(cls.root, ignore_errors=True)
        Formulas.remove()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(dir=self.root)

    def engine_args(self):
        return ["--engine", "parallel", "--sshloginfile", self.hosts]

    def test_a_stop_during_the_clean_up_keeps_the_interrupt_s_end(self):
        # GNU parallel is held stopped, so that morvane-mc's clean-up waits
        # for it to take its SIGTERM; a SIGTERM to morvane-mc then comes
        # while that clean-up runs.
        fx = Formulas.get()
        path = own_copy(os.path.join(fx.fam, "queens-15.cnf"), self.tmp)
        proc = subprocess.Popen([PYTHON, MC, path, "--time-limit", "3000", "--out",
                                 os.path.join(self.tmp, "twice")] + self.engine_args(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, MORVANE_BUILD_DIR=BUILD_DIR))

        def engine():
            return [pid for pid, (ppid, _, _) in process_table().items() if ppid == proc.pid
                    and b"parallel" in [os.path.basename(a) for a in
                                        running_argv(pid)]]

        held = None
        try:
            wait_for(lambda: our_cachets(path), 120, "a piece to be counted")
            held = wait_for(engine, 60, "GNU parallel")[0]
            stop_twice_while_held(proc, held, "GNU parallel")
            stdout, err = proc.communicate(timeout=180)
        finally:
            if held is not None:
                try:
                    os.kill(held, signal.SIGCONT)
                except OSError:
                    pass
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        assert_stopped_by_sigint(self, proc, stdout, err)
        wait_for(lambda: our_cachets(path) == [] and piece_files(path) == [], 60,
                 "every count and its file to be gone")


def running_argv(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else \
        os.path.join(SOURCE_DIR, "build")
    import cluster_test
    cluster_test.BUILD_DIR = BUILD_DIR
    outcome = unittest.main(exit=False).result
    if not outcome.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if outcome.skipped else 0)
