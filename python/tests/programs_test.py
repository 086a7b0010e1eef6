#!/usr/bin/python3
"""--help, --version and usage errors of the Python programs (bench/suite,
bench/counters, tools/morvane-mc and the formula generators), run as a user
runs them: from the checkout, without git on the PATH, and as a copy outside
any checkout, with and without the COMMIT file that an install writes.

  programs_test.py [unittest arguments]
"""

import ast
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
PYTHON = "/usr/bin/python3"
VERSION = "1.0"
# (path under the source folder, the name it gives itself)
PROGRAMS = [("bench/suite", "suite"), ("bench/counters", "counters"),
            ("tools/morvane-mc", "morvane-mc"), ("bench/families", "families"),
            ("bench/exact-families", "exact-families")]


def run(path, *args, env=None):
    proc = subprocess.run([PYTHON, path] + list(args), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=120, env=env)
    return proc.returncode, proc.stdout, proc.stderr


def docstring(path):
    with open(path) as f:
        return ast.get_docstring(ast.parse(f.read()), clean=False)


def checkout_commit():
    got = subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "--short", "HEAD"],
                         capture_output=True, text=True)
    return got.stdout.strip() if got.returncode == 0 and got.stdout.strip() else "unknown"


class Programs(unittest.TestCase):
    def test_help_is_the_whole_usage_on_standard_output(self):
        for rel, name in PROGRAMS:
            path = os.path.join(SOURCE_DIR, rel)
            for flag in ("--help", "-h"):
                with self.subTest(program=name, flag=flag):
                    code, out, err = run(path, flag)
                    self.assertEqual((code, err), (0, ""))
                    self.assertTrue(out.startswith("usage: %s " % name), out)
                    self.assertIn("  --version ", out)
                    # The module's docstring closes the help, as it stands.
                    self.assertTrue(out.endswith(docstring(path).strip("\n") + "\n"), out)

    def test_help_wins_over_what_else_is_given(self):
        for rel, args in (("tools/morvane-mc", ["no-such.cnf", "-seed", "3", "--help"]),
                          ("bench/suite", ["no-such-folder", "--jobs", "0", "--help"]),
                          ("bench/counters", ["--limit", "5", "-h"])):
            with self.subTest(program=rel):
                code, out, err = run(os.path.join(SOURCE_DIR, rel), *args)
                self.assertEqual((code, err), (0, ""))
                self.assertTrue(out.startswith("usage: "), out)

    def test_usage_errors_keep_status_2(self):
        MC_USAGE = ("usage: morvane-mc FILE [--time-limit SECONDS [--estimates N] [--jobs N] "
                    "[--engine ENGINE]] [morvane options]")
        cases = [  # program, arguments, the last line of standard error
            ("tools/morvane-mc", [],
             MC_USAGE),
            ("tools/morvane-mc", ["f.cnf", "--time-limit", "0"],
             MC_USAGE),
            ("bench/suite", [], "suite: error: the following arguments are required: folder"),
            ("bench/counters", ["--bogus"], "counters: error: unrecognized arguments: --bogus"),
            # An output folder that cannot be made: a refusal must come first.
            ("bench/families", ["/nonexistent/out", "--queens", "0"],
             "families: error: --queens takes 1 to 23"),
            ("bench/exact-families", ["/nonexistent/out", "--sizes", "huge"],
             "exact-families: error: argument --sizes: invalid choice: 'huge' "
             "(choose from 'small', 'all')"),
        ]
        for rel, args, last in cases:
            with self.subTest(program=rel, args=args):
                code, out, err = run(os.path.join(SOURCE_DIR, rel), *args)
                self.assertEqual((code, out), (2, ""))
                self.assertEqual(err.splitlines()[-1], last)

    def test_version_names_the_commit_of_the_checkout(self):
        commit = checkout_commit()
        # Without git the programs still answer, with the commit unknown.
        no_git = tempfile.mkdtemp(prefix="morvane_nogit_")
        self.addCleanup(shutil.rmtree, no_git)
        for env, expected in ((None, commit), (dict(os.environ, PATH=no_git), "unknown")):
            for rel, name in PROGRAMS:
                with self.subTest(program=name, path=env and env["PATH"]):
                    self.assertEqual(run(os.path.join(SOURCE_DIR, rel), "--version", env=env),
                                     (0, "%s %s (commit %s)\n" % (name, VERSION, expected), ""))

    def test_version_of_a_copy_outside_the_checkout(self):
        root = tempfile.mkdtemp(prefix="morvane_copy_")
        self.addCleanup(shutil.rmtree, root)
        shutil.copytree(os.path.join(SOURCE_DIR, "python", "morvane"),
                        os.path.join(root, "python", "morvane"),
                        ignore=shutil.ignore_patterns("__pycache__", "COMMIT"))
        for rel, _ in PROGRAMS:
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            shutil.copy(os.path.join(SOURCE_DIR, rel), os.path.join(root, rel))
        commit_file = os.path.join(root, "python", "morvane", "COMMIT")
        for text, expected in ((None, "unknown"), ("0123abc\n", "0123abc"),
                               ("", "unknown")):
            if text is not None:
                with open(commit_file, "w") as f:
                    f.write(text)
            for rel, name in PROGRAMS:
                with self.subTest(program=name, commit_file=text):
                    self.assertEqual(run(os.path.join(root, rel), "--version"),
                                     (0, "%s %s (commit %s)\n" % (name, VERSION, expected), ""))


if __name__ == "__main__":
    unittest.main()
