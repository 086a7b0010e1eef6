#!/usr/bin/python3
"""The installed programs: cmake --install into a scratch DESTDIR and the
Debian package (cpack -G DEB, unpacked), each run from a folder that holds
nothing of the project, with nothing on PATH of it but its bin/ folder and
no MORVANE_BUILD_DIR.

  install_test.py BUILD_DIR
"""

import csv
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
from morvane import running  # noqa: E402
BUILD_DIR = None
SMALL = os.path.join(SOURCE_DIR, "examples", "small.cnf")
KNOWN = os.path.join(SOURCE_DIR, "tests", "fixtures", "known_counts")

PROGRAMS = ("morvane", "cachet", "relsat", "pairtally", "decompress")
PAGES = ("morvane", "cachet", "relsat", "pairtally", "morvane-mc", "morvane-suite")
# small.cnf's count, as morvane-mc answers it with a time budget.
EXACT_ANSWER = ["s SATISFIABLE", "c s type mc", "c s log10-estimate 2.795185",
                "c s exact arb int 624"]


def clean_env(bin_dir):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("MORVANE") and k not in ("PYTHONPATH",)}
    env["PATH"] = bin_dir + ":/usr/bin:/bin"
    return env


class InstalledTree:
    """Checks shared by both ways of installing: root is the installed
    prefix (its bin/, lib/morvane/, share/)."""

    root = None

    def run_here(self, argv, **kwargs):
        return subprocess.run(argv, cwd=self.empty, env=clean_env(self.bin), capture_output=True,
                              text=True, timeout=600, **kwargs)

    def setUp(self):
        self.bin = os.path.join(self.root, "bin")
        self.libexec = os.path.join(self.root, "lib", "morvane")
        self.empty = tempfile.mkdtemp(prefix="morvane-empty-")
        self.addCleanup(shutil.rmtree, self.empty)

    def test_layout(self):
        self.assertEqual(sorted(os.listdir(self.bin)), ["morvane-mc", "morvane-suite"])
        for name in PROGRAMS:
            self.assertTrue(os.access(os.path.join(self.libexec, name), os.X_OK), name)
        for page in PAGES:
            path = os.path.join(self.root, "share", "man", "man1", page + ".1.gz")
            with gzip.open(path, "rt") as f:
                name = re.search(r"^\.SH NAME\n(.*) \\- ", f.read(), re.M)
            self.assertEqual(name and name.group(1).replace("\\-", "-"), page)

    def test_front_end_counts_from_an_empty_folder(self):
        copy = os.path.join(self.empty, "small.cnf.gz")
        with open(SMALL, "rb") as fin, gzip.open(copy, "wb") as fout:
            fout.write(fin.read())
        for formula in (SMALL, "small.cnf.gz"):
            r = self.run_here(["morvane-mc", formula, "--time-limit", "60"])
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(r.stdout.splitlines()[-4:], EXACT_ANSWER, formula)
        self.assertEqual(os.listdir(self.empty), ["small.cnf.gz"])

    def test_front_end_estimates_as_in_the_source_tree(self):
        # One seed, one log: the installed morvane-mc runs the installed
        # morvane as the source tree's runs the build's.
        argv = [SMALL, "-seed", "7"]
        here = self.run_here(["morvane-mc"] + argv)
        env = dict(os.environ, MORVANE_BUILD_DIR=BUILD_DIR)
        tree = subprocess.run([os.path.join(SOURCE_DIR, "tools", "morvane-mc")] + argv,
                              env=env, capture_output=True, text=True, timeout=600)
        self.assertEqual(here.returncode, 0, here.stdout + here.stderr)
        self.assertEqual(here.stdout, tree.stdout)
        self.assertRegex(here.stdout.splitlines()[-1], r"^c s approx arb int \d+$")

    def test_counters_answer_as_the_build(self):
        for name in ("cachet", "relsat", "pairtally"):
            r = self.run_here([os.path.join(self.libexec, name), "--version"])
            built = subprocess.run([os.path.join(BUILD_DIR, name), "--version"],
                                   capture_output=True, text=True)
            self.assertEqual((r.returncode, r.stdout), (0, built.stdout), name)
            self.assertNotIn("(commit unknown)", r.stdout)
        with open(os.path.join(BUILD_DIR, "VERSION")) as f:
            commit = f.read().split("\n")[1]
        for name in ("morvane-mc", "morvane-suite"):
            r = self.run_here([name, "--version"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(r.stdout.endswith(" 1.0 (commit %s)\n" % commit), r.stdout)
            r = self.run_here([name, "--help"])
            self.assertEqual((r.returncode, r.stdout[:6]), (0, "usage:"), r.stderr)
        r = self.run_here([os.path.join(self.libexec, "cachet"), SMALL])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("exact model count: solutions 624\n", r.stdout)

    def test_morvane_from_its_folder(self):
        out = os.path.join(self.empty, "log")
        finished = running.run(["./morvane", "-seed", "7", "-exact_count", "1"], self.libexec,
                               SMALL, out, os.devnull, limit=300, want_seed=True)
        if finished.start_seed is not None:
            running.remove_working_files(finished.start_seed)
        self.assertEqual(finished.exit_status, "1")
        with open(out) as f:
            log = f.read()
        self.assertIn("cachet finds current formula has 624", log)

    def test_suite_writes_into_the_current_folder(self):
        # A folder of one gzipped formula, which morvane gets decompressed.
        folder = os.path.join(self.empty, "formulas")
        os.mkdir(folder)
        with open(os.path.join(KNOWN, "COUNTS.tsv")) as f:
            lines = f.read().splitlines()
        row = [line for line in lines if line.startswith("queens_6.cnf\t")][0]
        with open(os.path.join(folder, "COUNTS.tsv"), "w") as f:
            f.write(lines[0] + "\n" + row.replace("queens_6.cnf", "queens_6.cnf.gz", 1) + "\n")
        with open(os.path.join(KNOWN, "queens_6.cnf"), "rb") as fin, \
                gzip.open(os.path.join(folder, "queens_6.cnf.gz"), "wb") as fout:
            fout.write(fin.read())
        r = self.run_here(["morvane-suite", "formulas", "--time-limit", "120"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(self.empty, "suite-results", "results.tsv")) as f:
            rows = list(csv.DictReader(f, delimiter="\t"))
        self.assertEqual([row["file"] for row in rows], ["queens_6.cnf.gz"])
        self.assertNotEqual(rows[0]["estimate"], "", rows[0])


class CmakeInstall(InstalledTree, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dest = tempfile.mkdtemp(prefix="morvane-destdir-")
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", "/opt/morvane"], check=True,
                       env=dict(os.environ, DESTDIR=cls.dest), stdout=subprocess.DEVNULL)
        cls.root = cls.dest + "/opt/morvane"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dest)


class DebianPackage(InstalledTree, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="morvane-deb-")
        subprocess.run(["cpack", "-G", "DEB", "--config",
                        os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", cls.work],
                       check=True, cwd=BUILD_DIR, stdout=subprocess.DEVNULL)
        (cls.deb,) = [os.path.join(cls.work, f) for f in os.listdir(cls.work)
                      if f.endswith(".deb")]
        unpacked = os.path.join(cls.work, "unpacked")
        subprocess.run(["dpkg-deb", "-x", cls.deb, unpacked], check=True)
        cls.root = os.path.join(unpacked, "usr")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_depends_on_the_libraries_and_python(self):
        depends = subprocess.run(["dpkg-deb", "-f", self.deb, "Depends"], check=True,
                                 capture_output=True, text=True).stdout
        names = {re.match(r"\s*([^ (]+)", d).group(1) for d in depends.split(",")}
        # CaDiCaL comes as a static library only (libcadical-dev), and so
        # is inside cachet.
        for name in ("libgmp10", "libbdd0c2", "zlib1g", "liblzma5", "libbz2-1.0", "libzstd1",
                     "python3"):
            self.assertIn(name, names)

    def test_lintian_finds_no_error(self):
        if not shutil.which("lintian"):
            self.skipTest("no lintian (make test installs it)")
        r = subprocess.run(["lintian", "--fail-on", "error,warning", self.deb],
                           capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1))
    unittest.main()
