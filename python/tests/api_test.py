#!/usr/bin/python3
"""The Python API (morvane.count, morvane.Counter) against the real
programs of BUILD_DIR, and the package installed by pip.

  api_test.py BUILD_DIR
"""

import csv
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
import morvane  # noqa: E402
BUILD_DIR = None
KNOWN = os.path.join(SOURCE_DIR, "tests", "fixtures", "known_counts")
SMALL = os.path.join(SOURCE_DIR, "examples", "small.cnf")


def known_counts():
    with open(os.path.join(KNOWN, "COUNTS.tsv")) as f:
        return [(row["file"], int(row["exact"])) for row in csv.DictReader(f, delimiter="\t")]


def clauses_of(path):
    """(declared variables, clauses) of a plain DIMACS file."""
    with open(path) as f:
        words = [w for line in f if not line.startswith("c") for w in line.split()]
    assert words[:2] == ["p", "cnf"], path
    declared, numbers = int(words[2]), [int(w) for w in words[4:]]
    clauses, clause = [], []
    for n in numbers:
        if n == 0:
            clauses.append(clause)
            clause = []
        else:
            clause.append(n)
    return declared, clauses


class Counts(unittest.TestCase):
    def test_known_counts_exactly_by_path_and_by_clauses(self):
        for name, exact in known_counts():
            path = os.path.join(KNOWN, name)
            got = morvane.count(path, time_limit=120, programs=BUILD_DIR)
            self.assertEqual((type(got), got), (int, exact), name)
            declared, clauses = clauses_of(path)
            counter = morvane.Counter(time_limit=120, variables=declared, programs=BUILD_DIR)
            for clause in clauses:
                counter.add_clause(clause)
            self.assertEqual(counter.count(), exact, name)

    def test_compressed_path(self):
        with tempfile.TemporaryDirectory() as d:
            copy = os.path.join(d, "small.cnf.gz")
            with open(SMALL, "rb") as fin, gzip.open(copy, "wb") as fout:
                fout.write(fin.read())
            self.assertEqual(morvane.count(copy, time_limit=60, programs=BUILD_DIR), 624)

    def test_edge_formulas(self):
        cases = [
            ("no clauses, no variables", [], None, 1),
            ("no clauses, declared variables", [], 70, 2 ** 70),
            ("contradiction", [[1], [-1]], None, 0),
            ("unused variables beyond the clauses", [[1, 2]], 5, 24),
        ]
        for what, clauses, variables, exact in cases:
            got = morvane.count(clauses, time_limit=60, variables=variables, programs=BUILD_DIR)
            self.assertEqual(got, exact, what)

    def test_estimate_says_so(self):
        # No time budget: morvane's estimate alone, as morvane-mc answers it.
        got = morvane.count(SMALL, time_limit=None, seed=7, programs=BUILD_DIR)
        self.assertIsInstance(got, morvane.Estimate)
        self.assertEqual(got.kind, "approx")
        mc = subprocess.run([os.path.join(SOURCE_DIR, "tools", "morvane-mc"), SMALL, "-seed", "7"],
                            env=dict(os.environ, MORVANE_BUILD_DIR=BUILD_DIR),
                            capture_output=True, text=True)
        lines = mc.stdout.splitlines()
        self.assertEqual("c s approx arb int %d" % got.value, lines[-1])
        self.assertEqual("c s log10-estimate %.6f" % got.log10, lines[-2])


class Errors(unittest.TestCase):
    def test_counters_messages_become_exceptions(self):
        with tempfile.TemporaryDirectory() as d:
            bad = os.path.join(d, "bad.cnf")
            with open(bad, "w") as f:
                f.write("p cnf 2 1\n1 x 0\n")
            corrupt = os.path.join(d, "corrupt.cnf.gz")
            with open(corrupt, "wb") as f:
                f.write(gzip.compress(b"p cnf 1 0\n")[:12])
            missing = os.path.join(d, "missing.cnf")
            cases = [
                (bad, ["cachet: %s: a token that is not an integer" % bad, "Bad input file"]),
                (corrupt, ["cannot read %s: corrupt gzip archive" % corrupt]),
                (missing, ["cannot read %s: No such file or directory" % missing]),
            ]
            for path, messages in cases:
                with self.assertRaises(morvane.CountError) as raised:
                    morvane.count(path, time_limit=30, programs=BUILD_DIR)
                self.assertEqual(raised.exception.message, "; ".join(messages))
                self.assertNotEqual(raised.exception.status, 0)

    def test_bad_clauses_are_refused_at_once(self):
        counter = morvane.Counter(programs=BUILD_DIR)
        for clause, error in (([1, 0], ValueError), ([1, "2"], TypeError),
                              ([True], TypeError), ([1.0], TypeError)):
            with self.assertRaises(error, msg=repr(clause)):
                counter.add_clause(clause)
        self.assertEqual(counter.clauses, [])
        with self.assertRaises(ValueError):
            morvane.count([[1]], time_limit=0, programs=BUILD_DIR)

    def test_unknown_track(self):
        mc = subprocess.run([os.path.join(SOURCE_DIR, "tools", "morvane-mc"), "--help"],
                            capture_output=True, text=True)
        if "--track" in mc.stdout + mc.stderr:
            self.skipTest("morvane-mc counts tracks")
        with self.assertRaises(morvane.UnsupportedTrack) as raised:
            morvane.count([[1]], track="wmc", programs=BUILD_DIR)
        self.assertIn("'wmc'", raised.exception.message)


class PipInstall(unittest.TestCase):
    """pip install of the package into a fresh environment, with the
    programs installed by cmake, then counting from a folder that holds
    nothing of the project."""

    def test_pip_installed_package_counts(self):
        with tempfile.TemporaryDirectory() as d:
            # A copy of what the package is made of: a build writes beside
            # its sources.
            tree = os.path.join(d, "tree")
            os.makedirs(os.path.join(tree, "python"))
            for name in ("pyproject.toml", "README.md"):
                shutil.copy(os.path.join(SOURCE_DIR, name), tree)
            shutil.copytree(os.path.join(SOURCE_DIR, "python", "morvane"),
                            os.path.join(tree, "python", "morvane"),
                            ignore=shutil.ignore_patterns("__pycache__"))
            env_dir = os.path.join(d, "env")
            subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", env_dir],
                           check=True)
            pip = subprocess.run([os.path.join(env_dir, "bin", "pip"), "install", "--no-index",
                                  "--no-build-isolation", tree], capture_output=True, text=True)
            self.assertEqual(pip.returncode, 0, pip.stdout + pip.stderr)
            dest = os.path.join(d, "dest")
            subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr/local"],
                           check=True, env=dict(os.environ, DESTDIR=dest),
                           stdout=subprocess.DEVNULL)
            empty = os.path.join(d, "empty")
            os.mkdir(empty)
            code = ("import morvane, sys; print(morvane.__file__.startswith(sys.prefix)); "
                    "c = morvane.Counter(time_limit=60); c.add_clause([1, -2]); "
                    "c.add_clause([2, 3]); print(c.count())")
            # The programs as installed, found through morvane-mc on PATH.
            env = {k: v for k, v in os.environ.items()
                   if k != "PYTHONPATH" and not k.startswith("MORVANE")}
            env["PATH"] = dest + "/usr/local/bin:/usr/bin:/bin"
            r = subprocess.run([os.path.join(env_dir, "bin", "python"), "-c", code], cwd=empty,
                               env=env, capture_output=True, text=True)
            self.assertEqual((r.returncode, r.stdout), (0, "True\n4\n"), r.stderr)


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main()
