#!/usr/bin/env python3
"""Records the logs of the whole-log comparison with a given build.

    tests/record_logs.py BUILD_DIR [CASE ...]

Runs BUILD_DIR/morvane as "./morvane" from BUILD_DIR (where the counter
programs are) on every case of tests/fixtures/logs/cases.tsv and writes its
standard output to tests/fixtures/logs/<case>.log. Record only with a build
whose logs are known to be right: the test takes these files as the truth.
"""
import os
import subprocess
import sys

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "logs")


def cases():
    with open(os.path.join(HERE, "cases.tsv")) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            name, status, formula, args = line.rstrip("\n").split("\t")
            yield name, int(status), formula, args.split()


def main():
    build = os.path.abspath(sys.argv[1])
    wanted = set(sys.argv[2:])
    for name, status, formula, args in cases():
        if wanted and name not in wanted:
            continue
        with open(os.path.join(HERE, formula), "rb") as f:
            run = subprocess.run(["./morvane"] + args, cwd=build, stdin=f,
                                 capture_output=True)
        if run.returncode != status or run.stderr:
            sys.exit("%s: exit status %d, standard error %r" % (name, run.returncode, run.stderr))
        with open(os.path.join(HERE, name + ".log"), "wb") as f:
            f.write(run.stdout)
        print(name, len(run.stdout))


if __name__ == "__main__":
    main()
