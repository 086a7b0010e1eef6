#!/usr/bin/python3
"""bench/families end to end: the formulas it writes have the counts its
manifest gives, counted by the bundled cachet at sizes where that is quick,
and its tables agree with plain searches where those are cheap; the
colour-sets, gates, lamps, moves and buffered families of bench/exact-families
against enumeration, relsat and cachet;
and bench/study, which runs the suite over such formulas, with the real
programs.

  families_test.py BUILD_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from importlib.machinery import SourceFileLoader

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
FAMILIES = os.path.join(SOURCE_DIR, "bench", "families")
STUDY = os.path.join(SOURCE_DIR, "bench", "study")
PYTHON = "/usr/bin/python3"
BUILD_DIR = None

sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
from morvane import counterreport, manifest  # noqa: E402

fam = SourceFileLoader("families", FAMILIES).load_module()
EXACT_FAMILIES = os.path.join(SOURCE_DIR, "bench", "exact-families")
exact = SourceFileLoader("exact_families", EXACT_FAMILIES).load_module()


def write_cnf(path, nvars, clauses):
    with open(path, "w") as f:
        f.write("p cnf %d %d\n" % (nvars, len(clauses)))
        f.writelines(" ".join(map(str, c)) + " 0\n" for c in clauses)


def assert_relsat_counts(test, path, count):
    relsat = subprocess.run([os.path.join(BUILD_DIR, "relsat"), path, "-t", "60"],
                            capture_output=True, text=True, timeout=120)
    test.assertIn("solutions: %d\n" % count, relsat.stdout)


def assert_cachet_alone_counts(test, path, count):
    """cachet on one processor, where its schedule differs from two."""
    one = {min(os.sched_getaffinity(0))}
    cachet = subprocess.run([os.path.join(BUILD_DIR, "cachet"), path, "-t", "200"],
                            capture_output=True, text=True, timeout=300,
                            preexec_fn=lambda: os.sched_setaffinity(0, one))
    test.assertEqual(counterreport.parse(cachet.stdout, cachet.returncode,
                                         counterreport.MARKERS["cachet"]), (count, None))


class Tables(unittest.TestCase):
    def test_tables_agree_with_searches(self):
        for n in range(1, 6):
            with self.subTest(latin=n):
                self.assertEqual(fam.latin_by_search(n), fam.LATIN[n])
        for n in range(1, 12):
            with self.subTest(langford=n):
                self.assertEqual(fam.langford_by_search(n), fam.langford_count(n))

    def test_domino_transfer_matrix(self):
        # Tilings of small boards, and the 8 x 8 board's 12988816; an odd
        # number of cells has none.
        cases = [((1, 2), 1), ((2, 2), 2), ((2, 3), 3), ((3, 4), 11), ((4, 4), 36),
                 ((6, 6), 6728), ((8, 8), 12988816), ((3, 3), 0), ((1, 1), 0), ((5, 7), 0)]
        for (rows, cols), count in cases:
            with self.subTest(board=(rows, cols)):
                self.assertEqual(fam.domino_count(rows, cols), count)
                self.assertEqual(fam.domino_count(cols, rows), count)


class Written(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="morvane_families_")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def families(self, *args):
        return subprocess.run([PYTHON, FAMILIES, self.tmp] + list(args), capture_output=True,
                              text=True, timeout=120)

    def test_formulas_have_their_manifest_counts(self):
        proc = self.families("--queens", "6", "--latin", "3", "4", "--langford", "7", "8",
                             "--domino", "4:5", "3:3", "--squares", "3:4",
                             "--xor", "20:12:1", "--mix", "latin:3+domino:2:3",
                             "queens:5+xor:10:4:2+langford:4")
        self.assertEqual((proc.returncode, proc.stderr), (0, ""))
        rows = manifest.read_manifest(self.tmp)
        self.assertEqual([(r.file, r.family, r.exact) for r in rows], [
            ("queens-6.cnf", "queens", 4),
            ("xor-20-12-1.cnf", "xor", 2 ** 8),
            ("squares-3x4.cnf", "squares", 227),
            ("latin-3.cnf", "latin", 12), ("latin-4.cnf", "latin", 576),
            ("langford-7.cnf", "langford", 52), ("langford-8.cnf", "langford", 300),
            ("domino-4x5.cnf", "domino", 95), ("domino-3x3.cnf", "domino", 0),
            ("mix-latin-3+domino-2-3.cnf", "mix", 36),
            ("mix-queens-5+xor-10-4-2+langford-4.cnf", "mix", 10 * 2 ** 6 * 2),
        ])
        for row in rows:
            with self.subTest(formula=row.file):
                path = os.path.join(self.tmp, row.file)
                with open(path) as f:
                    header = [line for line in f if line.startswith("p ")][0].split()
                self.assertEqual((int(header[2]), int(header[3])), (row.vars, row.clauses))
                cachet = subprocess.run([os.path.join(BUILD_DIR, "cachet"), path, "-t", "60"],
                                        capture_output=True, text=True, timeout=120)
                self.assertEqual(counterreport.parse(cachet.stdout, cachet.returncode,
                                                     counterreport.MARKERS["cachet"]),
                                 (row.exact, None))

    def test_bad_arguments(self):
        cases = [
            (["--latin", "12"], "--latin takes 1 to 11"),
            (["--langford", "0"], "--langford takes 1 to 28"),
            (["--domino", "3"], "'3' is not 2 numbers joined by ':'"),
            (["--mix", "queens:4+tiles:3"], "no family 'tiles'"),
            (["--mix", "latin:30"], "'latin:30' is beyond the family's table"),
            (["--mix", "xor:2:1:1"], "'xor:2:1:1' is beyond the family's table"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                proc = self.families(*args)
                self.assertEqual(proc.returncode, 2)
                self.assertIn(message, proc.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "COUNTS.tsv")))


class ColourSets(unittest.TestCase):
    """bench/exact-families colour-sets: the count by inclusion and exclusion
    is the number of models, and cachet alone on one processor finds it."""

    def test_inclusion_exclusion_against_enumeration(self):
        # Sparse and dense draws, one colour, and more colours than vertices.
        for n, k in [(1, 3), (2, 5), (3, 1), (3, 4), (4, 3), (5, 3), (6, 2), (7, 2)]:
            with self.subTest(n=n, k=k):
                nvars, clauses, count = exact.colour_sets(n, k)
                self.assertEqual(nvars, n * k)
                self.assertEqual(exact.colour_sets_by_search(nvars, clauses), count)

    def test_counted_on_one_processor(self):
        tmp = tempfile.mkdtemp(prefix="morvane_colour_sets_")
        self.addCleanup(shutil.rmtree, tmp)
        for n, k in [(9, 7), (12, 10), (14, 12)]:
            nvars, clauses, count = exact.colour_sets(n, k)
            path = os.path.join(tmp, "colour-sets-%dx%d.cnf" % (n, k))
            write_cnf(path, nvars, clauses)
            with self.subTest(n=n, k=k):
                assert_cachet_alone_counts(self, path, count)


class Gates(unittest.TestCase):
    """bench/exact-families gates: every assignment of the inputs is one
    model, by enumeration, and cachet alone on one processor counts the
    larger circuits, whose gates the preprocessing resolves away."""

    def test_counted_by_enumeration_and_cachet(self):
        tmp = tempfile.mkdtemp(prefix="morvane_gates_")
        self.addCleanup(shutil.rmtree, tmp)
        for n, m in [(2, 1), (2, 3), (4, 6), (6, 10), (60, 200), (200, 600)]:
            with self.subTest(n=n, m=m):
                nvars, clauses, count = exact.gates(n, m)
                self.assertEqual((nvars, count), (n + m, 2 ** n))
                if nvars <= 16:
                    self.assertEqual(exact.colour_sets_by_search(nvars, clauses), count)
                    continue
                path = os.path.join(tmp, "gates-%dx%d.cnf" % (n, m))
                write_cnf(path, nvars, clauses)
                assert_cachet_alone_counts(self, path, count)


class Lamps(unittest.TestCase):
    """bench/exact-families lamps: the plans counted over the states are the
    models, by enumeration and by relsat, and cachet alone on one processor
    counts them with the complement pairs merged."""

    def write(self, tmp, n, steps):
        nvars, clauses, count = exact.lamps(n, steps)
        path = os.path.join(tmp, "lamps-%dx%d.cnf" % (n, steps))
        write_cnf(path, nvars, clauses)
        return nvars, clauses, count, path

    def test_counted_by_enumeration_relsat_and_cachet(self):
        tmp = tempfile.mkdtemp(prefix="morvane_lamps_")
        self.addCleanup(shutil.rmtree, tmp)
        # Too few steps to light them all, just enough, and more; one lamp;
        # then sizes beyond enumeration.
        for n, steps, count in [(1, 0, 0), (1, 1, 1), (1, 2, 2), (2, 1, 0), (2, 2, 1), (2, 3, 3),
                                (3, 2, 0), (3, 3, 1), (4, 6, 164), (8, 10, 8101644),
                                (10, 12, 26100619624)]:
            with self.subTest(n=n, steps=steps):
                nvars, clauses, got, path = self.write(tmp, n, steps)
                self.assertEqual(got, count)
                if nvars <= 16:
                    self.assertEqual(exact.colour_sets_by_search(nvars, clauses), count)
                elif nvars <= 120:
                    assert_relsat_counts(self, path, count)
                else:
                    assert_cachet_alone_counts(self, path, count)


class Moves(unittest.TestCase):
    """bench/exact-families moves: the closed form is the number of walks
    over the joint places and the number of models, by enumeration and by
    relsat, and cachet alone on one processor counts larger plans, where
    its exactly-one branching meets free move variables."""

    def test_counted_by_enumeration_relsat_and_cachet(self):
        tmp = tempfile.mkdtemp(prefix="morvane_moves_")
        self.addCleanup(shutil.rmtree, tmp)
        # Too few steps, just enough, and more; two places, where each
        # package's group is a binary one; one place, where nothing moves;
        # then sizes beyond enumeration.
        for p, k, steps, count in [(1, 2, 0, 0), (1, 2, 1, 1), (1, 2, 2, 2), (1, 2, 3, 4),
                                   (2, 1, 2, 1), (2, 2, 1, 0), (2, 2, 2, 2), (2, 3, 3, 12),
                                   (3, 3, 4, 60), (3, 4, 6, 13440), (3, 3, 10, 10345500)]:
            with self.subTest(p=p, k=k, steps=steps):
                nvars, clauses, got = exact.moves(p, k, steps)
                self.assertEqual(got, count)
                path = os.path.join(tmp, "moves-%dx%dx%d.cnf" % (p, k, steps))
                write_cnf(path, nvars, clauses)
                if nvars <= 16:
                    self.assertEqual(exact.colour_sets_by_search(nvars, clauses), count)
                elif nvars <= 300:
                    assert_relsat_counts(self, path, count)
                if nvars > 100:
                    assert_cachet_alone_counts(self, path, count)


class Buffered(unittest.TestCase):
    """bench/exact-families buffered-F: the copies along chains of buffers
    and inverters keep the count of F, by relsat on small sizes, and cachet
    alone on one processor counts the two smallest sizes of each family,
    where the preprocessing merges the chains into classes."""

    def test_counted_as_the_family_by_relsat_and_cachet(self):
        tmp = tempfile.mkdtemp(prefix="morvane_buffered_")
        self.addCleanup(shutil.rmtree, tmp)
        small = [("lamps", (2, 3)), ("lamps", (3, 4)), ("grid-domino", (2, 3)),
                 ("grid-domino", (3, 3)), ("grid-3col", (2, 3)), ("queens", (5,)),
                 ("langford", (4,)), ("colour-sets", (5, 3)), ("latin", (4,))]
        counted = [(family[len("buffered-"):], size) for family, sizes in exact.SIZES.items()
                   if family.startswith("buffered-") for size in sizes[:2]]
        for family, size in small + counted:
            with self.subTest(family=family, size=size):
                base_vars, _, count = exact.BUILD[family](*size)
                nvars, clauses, got = exact.BUILD["buffered-" + family](*size)
                self.assertEqual(got, count)
                self.assertGreater(nvars, base_vars)
                path = os.path.join(tmp, "f.cnf")
                write_cnf(path, nvars, clauses)
                if (family, size) in small:
                    assert_relsat_counts(self, path, count)
                else:
                    assert_cachet_alone_counts(self, path, count)


class Study(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="morvane_study_")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def study(self, *args):
        return subprocess.run([PYTHON, STUDY, self.tmp, "--build-dir", BUILD_DIR, "--seeds", "1",
                               "2", "--jobs", "2", "--families", "--queens 5 --latin 3"]
                              + list(args), capture_output=True, text=True, timeout=240)

    def test_runs_are_kept_and_tabulated(self):
        # morvane counts these small formulas at its hand-off; the budget's
        # exact phase counts them before any estimate.
        first = self.study("--settings", "-exact_count 1", "--time-limit", "60")
        self.assertEqual(first.returncode, 0, first.stderr)
        again = self.study("--settings", "-exact_count 1", "-pickrand -exact_count 1",
                           "--budget", "20", "--time-limit", "60")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("suite: 4 of 12 tasks have records", again.stdout)
        with open(os.path.join(self.tmp, "study-60.md")) as f:
            text = f.read()
        for setting in ("-exact_count 1", "-pickrand -exact_count 1"):
            self.assertIn("| `%s` | 4 | 4 | 0.000 | 0.000 |" % setting, text)
        self.assertIn("| queens-5.cnf | 25 | `-exact_count 1` | 2 of 2 | 0.00 0.00 |", text)
        self.assertIn("`budget 20`: every run was counted exactly.", text)


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else \
        os.path.join(SOURCE_DIR, "build")
    unittest.main()
