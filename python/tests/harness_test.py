#!/usr/bin/python3
"""End-to-end tests of bench/suite and tools/morvane-mc, and of the morvane
package under them.

  harness_test.py BUILD_DIR

Most cases run the tools against a stand-in morvane: a script that prints a
canned log in morvane's format, chosen by a "c stand-in:" comment line of the
formula it reads. Malformed input goes to the real morvane in BUILD_DIR.
"""

import csv
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from processes import ended  # the helper beside this file

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
SUITE = os.path.join(SOURCE_DIR, "bench", "suite")
MC = os.path.join(SOURCE_DIR, "tools", "morvane-mc")
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
from morvane import plots, results  # noqa: E402
BUILD_DIR = None
PYTHON = "/usr/bin/python3"

ECHO = ("-seed {seed}\nwith unit propogation\n-cutoff 10000\n-tries 1000\n-samples 1000\n"
        "-sa 50 10\n-noise 50 100\n-dont_care_fract 0\n-exact_count 50\n"
        "-exact_time_limit 100\nno verify \nno inclnonsoln \nno doublecheck \n"
        "no early sa\n-pickuneven\n" + "_" * 50)
SEPARATOR = "_" * 50 + "\n"

# Each mode is the log after the settings echo, and the exit status.
# "handoff": two sampling steps, a failed exact count with a sampling step
# after it, then a successful one in iteration 4.
MODES = {
    "handoff": ("iteration 1\ncurrent formula has 4 variables and 5 clauses\n"
                "sampling on variable 2, (2 in original formula)\n"
                "number of successful tries: 1000\n"
                "positive appearence: 700   negative appearence: 300\n"
                "asserting literal 2, (2 in original formula)\nmultiplier: 1.428571\n"
                "product so far: 1.428571\n" + SEPARATOR +
                "iteration 2\ncurrent formula has 3 variables and 3 clauses\n"
                "unit propagating -1, (-1 in original formula)\nmultiplier: 1.0\n"
                "product so far: 1.428571\n" + SEPARATOR +
                "iteration 3\ncurrent formula has 2 variables and 2 clauses\n"
                "invoking exact count\ncachet fails in 100 seconds. continue approx count.\n"
                "sampling on variable 1, (3 in original formula)\n"
                "number of successful tries: 1000\n"
                "positive appearence: 500   negative appearence: 500\n"
                "don't care variable\nasserting literal -1, (-3 in original formula)\n"
                "multiplier: 2.000000\nproduct so far: 2.857143\n" + SEPARATOR +
                "iteration 4\ncurrent formula has 1 variables and 1 clauses\n"
                "invoking exact count\ncachet finds current formula has 2.000000 solutions.\n"
                "total estimate: 5.714286\n", 1),
    # Straight after the echo, on its line; a count beyond any integer type.
    "huge": ("total estimate: " + "9" * 300 + ".000000\n", 1),
    "zero": ("iteration 1\ncurrent formula has 2 variables and 1 clauses\n"
             "invoking exact count\ncachet finds current formula has 0.000000 solutions.\n"
             "total estimate: 0.000000\n", 1),
    "contradiction": ("iteration 1\ncurrent formula has 2 variables and 2 clauses\n"
                      "unit propagating 1, (1 in original formula)\nmultiplier: 1.0\n"
                      "product so far: 1.000000\n" + SEPARATOR + "contradiction found\n", 1),
    "nosolution": ("iteration 1\ncurrent formula has 3 variables and 9 clauses\n"
                   "No solution found. Consider increasing cutoff value\n", 1),
    "sleep": ("", 1),
}

STAND_IN = textwrap.dedent("""\
    #!/usr/bin/python3
    # Stand-in morvane: the canned log of the formula's "c stand-in:" mode.
    import os, re, subprocess, sys, time
    MODES = {modes!r}
    ECHO = {echo!r}
    # Like morvane: the working file is created before the formula is read.
    now = time.time()
    start_seed = int(now) % 128 * 1000000 + int(now * 1e6) % 1000000
    work = "/tmp/currentfile1.cnf_%u" % start_seed
    with open(work, "w") as f:
        text = sys.stdin.read()
        f.write(text)
    mode = re.search(r"c stand-in: (\\w+)", text).group(1)
    sys.stderr.write(work + "\\n")
    sys.stdout.write("morvane version 1.0\\ncommand line: " +
                     "".join(" " + a for a in sys.argv) + "\\n\\n")
    seed = sys.argv[sys.argv.index("-seed") + 1] if "-seed" in sys.argv else start_seed
    sys.stdout.write(ECHO.format(seed=seed))
    sys.stdout.flush()
    if mode == "sleep":
        child = subprocess.Popen(["sleep", "60"])
        sys.stderr.write("child %d\\n" % child.pid)
        sys.stderr.flush()
        time.sleep(60)
    log, status = MODES[mode]
    sys.stdout.write(log)
    sys.exit(status)
    """)

# A counter to compare with: prints its count in the competition format.
OTHER_COUNTER = textwrap.dedent("""\
    #!/usr/bin/python3
    import re, sys
    text = open(sys.argv[1]).read()
    print("c seed", sys.argv[2])
    print("s mc", re.search(r"c other: (\\d+)", text).group(1))
    """)


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def formula(mode, other=None):
    return ("c stand-in: %s\n" % mode + ("c other: %s\n" % other if other else "") +
            "p cnf 3 2\n1 2 0\n-1 3 0\n")


def read_text(path):
    with open(path) as f:
        return f.read()


def read_tsv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


class Harness(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="morvane_harness_")
        self.fake_build = os.path.join(self.tmp, "build")
        os.mkdir(self.fake_build)
        write(os.path.join(self.fake_build, "morvane"),
              STAND_IN.format(modes=MODES, echo=ECHO), 0o755)
        self.formulas = os.path.join(self.tmp, "formulas")
        os.mkdir(self.formulas)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def manifest(self, rows):
        lines = ["file\tvars\tclauses\texact\tfamily"]
        for name, text, exact, family in rows:
            write(os.path.join(self.formulas, name), text)
            lines.append("%s\t3\t2\t%s\t%s" % (name, exact, family))
        write(os.path.join(self.formulas, "COUNTS.tsv"), "\n".join(lines) + "\n")

    def suite(self, *extra, build=None):
        out = os.path.join(self.tmp, "out")
        proc = subprocess.run(
            [PYTHON, SUITE, self.formulas, "--build-dir", build or self.fake_build,
             "--out", out, "--jobs", "3"] + list(extra),
            capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return out, proc

    def assert_plots(self, out):
        for name in ("error-per-formula.png", "cactus.png", "time-per-formula.png"):
            with self.subTest(plot=name):
                path = os.path.join(out, name)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
                self.assertGreater(os.path.getsize(path), 10000)
        self.assertFalse(os.path.exists(os.path.join(out, "plot.png")))

    def test_table_summary_plot_and_settings(self):
        self.manifest([("a.cnf", formula("handoff"), 4, "small"),
                       ("b.cnf", formula("huge"), "9" * 300, "small"),
                       ("c.cnf", formula("nosolution"), 5, "hard")])
        out, proc = self.suite("--seeds", "7", "--settings", "", "-sa 50 30",
                               "--options", "-early_sa")
        rows = read_tsv(os.path.join(out, "results.tsv"))
        self.assertEqual(list(rows[0]), [
            "file", "family", "vars", "clauses", "exact", "seed", "setting", "estimate",
            "log2_error", "iterations", "sampling_steps", "handoff_iteration",
            "exact_attempts", "exact_outcome", "seconds", "peak_kib", "exit_status", "state",
            "answer"])
        got = [(r["file"], r["setting"], r["estimate"], r["log2_error"], r["iterations"],
                r["sampling_steps"], r["handoff_iteration"], r["exact_attempts"],
                r["exact_outcome"], r["exit_status"], r["state"]) for r in rows]
        self.assertEqual(got, [
            ("a.cnf", "", "5.714286", "0.514573", "4", "2", "4", "2",
             "counted after 1 failed", "1", "ok"),
            ("a.cnf", "-sa 50 30", "5.714286", "0.514573", "4", "2", "4", "2",
             "counted after 1 failed", "1", "ok"),
            ("b.cnf", "", "9" * 300 + ".000000", "0.000000", "0", "0", "", "0", "none", "1", "ok"),
            ("b.cnf", "-sa 50 30", "9" * 300 + ".000000", "0.000000", "0", "0", "", "0",
             "none", "1", "ok"),
            ("c.cnf", "", "", "", "1", "0", "", "0", "none", "1", "failed: no solution"),
            ("c.cnf", "-sa 50 30", "", "", "1", "0", "", "0", "none", "1",
             "failed: no solution"),
        ])
        log = read_text(os.path.join(out, "logs", "a.cnf.seed7.sa_50_30.log"))
        self.assertIn("command line:  ./morvane -seed 7 -early_sa -sa 50 30\n", log)
        self.assertTrue(all(int(r["peak_kib"]) > 0 and float(r["seconds"]) > 0 for r in rows))

        summary = ("summary (all runs): 6 runs, median |log2 error| 0.257, "
                   "max |log2 error| 0.515, 2 failed, 0 timed out")
        self.assertIn(summary, proc.stdout)
        text = read_text(os.path.join(out, "results.txt"))
        self.assertIn(summary, text)
        self.assertIn("summary (-sa 50 30): 3 runs,", text)
        self.assertIn("  1.00e+300  ", text)  # a long count is shortened in the text table

        settings = read_text(os.path.join(out, "settings.md"))
        self.assertIn("### small (2 formulas)\n", settings)
        self.assertIn("| `defaults` | 2 | 0.257 | 0.515 |", settings)
        self.assertIn("### hard (1 formula)\n", settings)
        self.assertIn("| `-sa 50 30` | 1 | - | - |", settings)

        self.assert_plots(out)

    def test_interrupt_while_the_reports_are_written(self):
        # The runs are done; results.tsv is a pipe that nobody reads, so the
        # suite blocks opening it (the kernel shows it waiting for a reader)
        # and the interrupt comes while it writes its reports.
        self.manifest([("a.cnf", formula("zero"), 0, "x")])
        out, _ = self.suite()
        tsv = os.path.join(out, "results.tsv")
        os.unlink(tsv)
        os.mkfifo(tsv)
        proc = subprocess.Popen([PYTHON, SUITE, self.formulas, "--build-dir", self.fake_build,
                                 "--out", out, "--merge-only"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 60
            while read_text("/proc/%d/wchan" % proc.pid) != "wait_for_partner":
                self.assertLess(time.monotonic(), deadline, "the suite never opened results.tsv")
                time.sleep(0.01)
            proc.send_signal(signal.SIGINT)
            stdout, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual((proc.returncode, stdout, err), (
            130, "", "\nsuite: interrupted; 1 of 1 tasks have records in %s, the same command "
            "runs the others\n" % out))

    def test_timeout_kills_the_group_and_working_files_go(self):
        self.manifest([("slow.cnf", formula("sleep"), 4, "x"),
                       ("zero.cnf", formula("zero"), 0, "x"),
                       ("contra.cnf", formula("contradiction"), 3, "x")])
        out, proc = self.suite("--time-limit", "1")
        rows = {r["file"]: r for r in read_tsv(os.path.join(out, "results.tsv"))}
        self.assertEqual(rows["slow.cnf"]["state"], "timed out")
        self.assertEqual(rows["slow.cnf"]["exit_status"], "signal 9")
        self.assertEqual((rows["zero.cnf"]["state"], rows["zero.cnf"]["log2_error"]),
                         ("ok", "0.000000"))
        self.assertEqual(rows["contra.cnf"]["state"], "failed: contradiction")
        self.assertIn("1 failed, 1 timed out", proc.stdout)

        err = read_text(os.path.join(out, "logs", "slow.cnf.seed1.defaults.err"))
        child = int(err.split("child ")[1].split()[0])
        self.assertTrue(ended(child), "the counter's child outlived the time limit")
        for name in ("slow", "zero", "contra"):
            work = read_text(os.path.join(out, "logs", name + ".cnf.seed1.defaults.err")).splitlines()[0]
            self.assertFalse(os.path.exists(work.strip()), work)

    def test_keep_tmp_keeps_the_working_file(self):
        self.manifest([("a.cnf", formula("huge"), 1, "x")])
        out, _ = self.suite("--keep-tmp")
        work = read_text(os.path.join(out, "logs", "a.cnf.seed1.defaults.err")).splitlines()[0].strip()
        self.assertTrue(os.path.exists(work))
        os.unlink(work)

    def test_compare_side_by_side(self):
        counter = os.path.join(self.tmp, "other-counter")
        write(counter, OTHER_COUNTER, 0o755)
        self.manifest([("a.cnf", formula("handoff", other=8), 4, "x"),
                       ("b.cnf", formula("huge", other="9" * 300), "9" * 300, "x")])
        out, proc = self.suite("--seeds", "1", "2", "--compare", counter + " {file} {seed}")
        rows = read_tsv(os.path.join(out, "results.tsv"))
        got = [(r["file"], r["seed"], r["estimate"], r["compare_estimate"],
                r["compare_log2_error"], r["compare_state"]) for r in rows]
        self.assertEqual(got, [
            ("a.cnf", "1", "5.714286", "8", "1.000000", "ok"),
            ("a.cnf", "2", "5.714286", "8", "1.000000", "ok"),
            ("b.cnf", "1", "9" * 300 + ".000000", "9" * 300, "0.000000", "ok"),
            ("b.cnf", "2", "9" * 300 + ".000000", "9" * 300, "0.000000", "ok"),
        ])
        self.assertIn("c seed 2", read_text(os.path.join(out, "logs", "a.cnf.seed2.compare.log")))
        self.assertIn("summary (compare): 4 runs, median |log2 error| 0.500, "
                      "max |log2 error| 1.000, 0 failed, 0 timed out", proc.stdout)
        self.assert_plots(out)

    def test_real_morvane_bad_input_is_a_failed_run(self):
        self.manifest([("bad.cnf", "p cnf 3 x\n1 2 0\n", 4, "x"),
                       ("good.cnf", "p cnf 3 2\n1 2 0\n-1 3 0\n", 4, "x")])
        out, proc = self.suite("--time-limit", "60", build=BUILD_DIR)
        rows = {r["file"]: r for r in read_tsv(os.path.join(out, "results.tsv"))}
        self.assertEqual((rows["bad.cnf"]["exit_status"], rows["bad.cnf"]["state"]),
                         ("255", "failed: exit 255"))
        self.assertEqual(read_text(os.path.join(out, "logs", "bad.cnf.seed1.defaults.err")),
                         "Bad input file\n")
        self.assertEqual(rows["good.cnf"]["state"], "ok")
        self.assertIn("1 failed, 0 timed out", proc.stdout)

    def test_selection(self):
        self.manifest([("a.cnf", formula("huge"), 1, "x"), ("b.cnf", formula("huge"), 1, "x")])
        out, _ = self.suite("--files", "b*", "--max-vars", "3")
        self.assertEqual([r["file"] for r in read_tsv(os.path.join(out, "results.tsv"))],
                         ["b.cnf"])
        proc = subprocess.run([PYTHON, SUITE, self.formulas, "--build-dir", self.fake_build,
                               "--max-vars", "2"], capture_output=True, text=True)
        self.assertEqual((proc.returncode, proc.stderr), (1, "suite: no formula selected\n"))

    def test_bad_arguments(self):
        self.manifest([("a.cnf", formula("huge"), 1, "x")])
        for extra in (["--build-dir", self.tmp], ["--compare-regex", "("],
                      ["--settings", "", ""], ["--options", "'unclosed"]):
            with self.subTest(extra=extra):
                proc = subprocess.run([PYTHON, SUITE, self.formulas, "--build-dir",
                                       self.fake_build] + extra, capture_output=True, text=True)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn("suite: error:", proc.stderr)


    def test_bad_manifest(self):
        cases = [  # COUNTS.tsv text (None: no file), expected message
            (None, "suite: cannot read %s: No such file or directory\n"),
            ("file\tvars\texact\na.cnf\t3\t1\n", "suite: %s has no column 'clauses'\n"),
            ("file\tvars\tclauses\texact\na.cnf\t3\t2\t1.5\n", "suite: %s: bad row for 'a.cnf'\n"),
            ("file\tvars\tclauses\texact\na.cnf\t3\n", "suite: %s: bad row for 'a.cnf'\n"),
        ]
        path = os.path.join(self.formulas, "COUNTS.tsv")
        for text, message in cases:
            with self.subTest(text=text):
                if text is None:
                    if os.path.exists(path):
                        os.unlink(path)
                else:
                    write(path, text)
                proc = subprocess.run([PYTHON, SUITE, self.formulas, "--build-dir",
                                       self.fake_build], capture_output=True, text=True)
                self.assertEqual((proc.returncode, proc.stderr), (1, message % path))

    def test_results_tsv_reads_back_as_written(self):
        # Every kind of cell: huge and zero counts, failed and timed-out runs
        # (empty cells), an infinite error, compare columns.
        counter = os.path.join(self.tmp, "other-counter")
        write(counter, OTHER_COUNTER, 0o755)
        self.manifest([("a.cnf", formula("handoff", other=8), 4, "x"),
                       ("b.cnf", formula("huge", other="9" * 300), "9" * 300, "y"),
                       ("c.cnf", formula("nosolution", other=5), 5, "x"),
                       ("d.cnf", formula("sleep", other=0), 4, "x"),
                       ("e.cnf", formula("zero", other=3), 0, "x")])
        out, _ = self.suite("--time-limit", "1", "--compare", counter + " {file} {seed}")
        path = os.path.join(out, "results.tsv")
        rows, compares = results.read_results(path)
        self.assertEqual([(r.file, r.state) for r in rows],
                         [("a.cnf", "ok"), ("b.cnf", "ok"), ("c.cnf", "failed: no solution"),
                          ("d.cnf", "timed out"), ("e.cnf", "ok")])
        self.assertEqual(rows[1].estimate, results.Decimal("9" * 300))
        self.assertEqual(compares[("e.cnf", 1)].log2_error, float("inf"))
        again = os.path.join(self.tmp, "again.tsv")
        results.write_results(again, rows, compares)
        self.assertEqual(read_text(again), read_text(path))
        # The figures with runs that have no estimate, of both series.
        self.assert_plots(out)


def run(file, seconds, state="ok", error=0.0, seed=1):
    return results.RunResult(file=file, seed=seed, seconds=seconds, state=state,
                             log2_error=error if state == "ok" else None)


class CactusNumbers(unittest.TestCase):
    RUNS = [
        run("a", 0.5, error=0.0),
        run("b", 2.0, error=-1.0),           # on the 1-bit line: within
        run("c", 3.0, error=1.5),            # answered, not within 1 bit
        run("d", 10.0, error=-6.0),
        run("e", 4.0, state="failed: no solution"),
        run("f", 60.2, state="timed out"),
        run("g", 1.0, error=float("inf")),   # models counted for a formula with none
        run("h", 0.0, state="failed: No such file or directory"),
    ]

    def test_answers_within_each_limit(self):
        cases = [  # limit, answers at all, answers within 1 bit
            (0.1, 0, 0), (0.5, 1, 1), (1.0, 2, 1), (2.0, 3, 2), (2.9, 3, 2),
            (3.0, 4, 2), (9.99, 4, 2), (10.0, 5, 2), (60.0, 5, 2), (1000.0, 5, 2),
        ]
        for limit, at_all, within in cases:
            with self.subTest(limit=limit):
                self.assertEqual(plots.answered_within(self.RUNS, limit), at_all)
                self.assertEqual(plots.answered_within(self.RUNS, limit, 1.0), within)
        self.assertEqual(plots.answer_times(self.RUNS, 2.0), [0.5, 2.0, 3.0])

    def test_several_seeds_count_formulas_on_average(self):
        runs = [run("a", 1.0, seed=1), run("a", 5.0, seed=2),
                run("b", 2.0, seed=1), run("b", 2.0, seed=2, state="timed out")]
        self.assertEqual([plots.answered_within(runs, t) for t in (1.0, 2.0, 5.0)],
                         [0.5, 1.0, 1.5])

    def test_reasons_for_no_estimate(self):
        self.assertEqual([plots.no_estimate_reason(r) for r in self.RUNS], [
            None, None, None, None, "no solution found", "timed out", None,
            "error or refused"])


class CompetitionOutput(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="morvane_mc_")
        write(os.path.join(self.tmp, "morvane"), STAND_IN.format(modes=MODES, echo=ECHO), 0o755)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def mc(self, text, *options, build=None):
        path = os.path.join(self.tmp, "f.cnf")
        write(path, text)
        env = dict(os.environ, MORVANE_BUILD_DIR=build or self.tmp)
        proc = subprocess.run([PYTHON, MC, path] + list(options), capture_output=True,
                              text=True, env=env, timeout=60)
        if build is None:
            work = proc.stderr.splitlines()[0]
            self.assertTrue(work.startswith("/tmp/currentfile1.cnf_"), proc.stderr)
            # One answer per call: the run's working file goes with it.
            self.assertFalse(os.path.exists(work), work)
        return proc

    def test_answers(self):
        cases = [  # mode, expected answer lines, exit status
            ("handoff", ["s SATISFIABLE", "c s type mc", "c s log10-estimate 0.756962",
                         "c s approx arb int 6"], 0),
            ("huge", ["s SATISFIABLE", "c s type mc", "c s log10-estimate 300.000000",
                      "c s approx arb int " + "9" * 300], 0),
            ("zero", ["s UNSATISFIABLE", "c s type mc", "c s log10-estimate -inf",
                      "c s approx arb int 0"], 0),
            ("contradiction", ["s UNSATISFIABLE", "c s type mc", "c s log10-estimate -inf",
                               "c s approx arb int 0"], 0),
            ("nosolution", ["s UNKNOWN"], 1),
        ]
        for mode, answer, status in cases:
            with self.subTest(mode=mode):
                proc = self.mc(formula(mode), "-seed", "5")
                self.assertEqual(proc.returncode, status)
                lines = proc.stdout.splitlines()
                log = lines[:len(lines) - len(answer)]
                self.assertEqual(lines[len(log):], answer)
                self.assertTrue(all(line.startswith("c o ") for line in log))
                expected = ("morvane version 1.0\ncommand line:  ./morvane -seed 5\n\n" +
                            ECHO.format(seed=5) + MODES[mode][0]).splitlines()
                self.assertEqual([line[4:] for line in log], expected)

    def test_real_morvane_answers(self):
        fixtures = os.path.join(SOURCE_DIR, "tests", "fixtures")
        quick = ["-seed", "7", "-tries", "50", "-cutoff", "1000"]
        none = ["s UNSATISFIABLE", "c s type mc", "c s log10-estimate -inf",
                "c s approx arb int 0"]
        cases = [  # fixture or formula text, extra options, expected answer lines, exit status
            ("units.cnf", [], ["s SATISFIABLE", "c s type mc", "c s log10-estimate 0.301030",
                               "c s approx arb int 2"], 0),
            ("unsat.cnf", ["-exact_count", "1"], none, 0),
            ("contradiction.cnf", [], none, 0),
            ("unsat.cnf", [], ["s UNKNOWN"], 1),
            # One empty clause and no variable: no iteration would find it.
            ("p cnf 0 1\n0\n", [], none, 0),
        ]
        for name, extra, answer, status in cases:
            with self.subTest(fixture=name, options=extra):
                text = name if name.startswith("p cnf") else \
                    read_text(os.path.join(fixtures, name))
                proc = self.mc(text, *(quick + extra), build=BUILD_DIR)
                self.assertEqual(proc.returncode, status, proc.stderr)
                lines = proc.stdout.splitlines()
                self.assertEqual(lines[len(lines) - len(answer):], answer)
                self.assertEqual(lines[0], "c o morvane version 1.0")

    def test_real_morvane_bad_input_is_unknown(self):
        proc = self.mc("p cnf x\n", build=BUILD_DIR)
        self.assertEqual(proc.returncode, 255)
        self.assertEqual(proc.stdout.splitlines()[-1], "s UNKNOWN")
        self.assertEqual(proc.stderr, "Bad input file\n")

    def test_signal_while_starting_is_unknown(self):
        # The formula is a pipe: the call blocks on opening it, before it has
        # started anything, and the signal comes as soon as it is there.
        fifo = os.path.join(self.tmp, "f.cnf")
        os.mkfifo(fifo)
        env = dict(os.environ, MORVANE_BUILD_DIR=self.tmp)
        for options in ([], ["--time-limit", "10"]):
            with self.subTest(options=options):
                proc = subprocess.Popen([PYTHON, MC, fifo] + options, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)
                writer = None
                deadline = time.monotonic() + 60
                while writer is None and time.monotonic() < deadline:
                    try:
                        writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                    except OSError:
                        time.sleep(0.001)
                self.assertIsNotNone(writer, "morvane-mc never opened its formula")
                proc.send_signal(signal.SIGTERM)
                os.close(writer)
                out, _ = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 128 + signal.SIGTERM)
                self.assertEqual(out.splitlines()[-1:], ["s UNKNOWN"])

    def test_unreadable_file_is_unknown(self):
        env = dict(os.environ, MORVANE_BUILD_DIR=self.tmp)
        proc = subprocess.run([PYTHON, MC, os.path.join(self.tmp, "missing.cnf")],
                              capture_output=True, text=True, env=env)
        self.assertEqual(proc.returncode, 2)
        self.assertEqual(proc.stdout.splitlines()[-1], "s UNKNOWN")


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else \
        os.path.join(SOURCE_DIR, "build")
    unittest.main()
