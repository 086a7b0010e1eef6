#!/usr/bin/env python3
"""Writes the formulas of the whole-log comparison (tests/fixtures/logs).

Each formula is drawn from a fixed seed, so running this again gives the
same files. The recorded logs belong to these exact files: a formula that
changes needs its logs recorded again with a build known to be right.
"""
import os
import random
import sys


def satisfiable(n, clauses):
    # Plain DPLL; the formulas here are small.
    def solve(cls, assigned):
        while True:
            unit = None
            rest = []
            for c in cls:
                lits = [l for l in c if -l not in assigned]
                if any(l in assigned for l in lits):
                    continue
                if not lits:
                    return False
                if len(lits) == 1:
                    unit = lits[0]
                rest.append(lits)
            if not rest:
                return True
            if unit is None:
                break
            assigned = assigned | {unit}
            cls = rest
        v = abs(rest[0][0])
        return solve(rest, assigned | {v}) or solve(rest, assigned | {-v})
    return solve(clauses, frozenset())


def random_clause(rng, n, width, pool=None):
    vs = rng.sample(pool or range(1, n + 1), width)
    return [v if rng.random() < 0.5 else -v for v in vs]


def write(folder, name, comment, n, clauses):
    with open(os.path.join(folder, name), "w") as f:
        f.write("c " + comment + "\n")
        f.write("p cnf %d %d\n" % (n, len(clauses)))
        for c in clauses:
            f.write(" ".join(map(str, c)) + (" 0\n" if c else "0\n"))


def random_sat(rng, n, m, width):
    while True:
        cls = [random_clause(rng, n, width) for _ in range(m)]
        if satisfiable(n, cls):
            return cls


def main(folder):
    rng = random.Random(20261222)
    write(folder, "r3_20.cnf", "random 3-CNF, satisfiable", 20, random_sat(rng, 20, 84, 3))
    write(folder, "r3_60.cnf", "random 3-CNF near the threshold, satisfiable", 60,
          random_sat(rng, 60, 252, 3))

    # Widths 1 to 7, with clauses that repeat a literal, hold both signs of
    # a variable, or repeat a variable in wider clauses: the flip's general
    # path and the literal scans.
    while True:
        cls = []
        for _ in range(90):
            w = rng.choice([1, 2, 2, 3, 3, 3, 3, 4, 5, 7])
            c = random_clause(rng, 30, w)
            kind = rng.random()
            if kind < 0.08:
                c.append(c[0])
            elif kind < 0.14:
                c.append(-c[0])
            elif kind < 0.2 and w >= 3:
                c[1] = -c[0] if rng.random() < 0.5 else c[0]
            rng.shuffle(c)
            cls.append(c)
        cls = [c for c in cls if len(c) > 1] + [c for c in cls if len(c) == 1][:2]
        rng.shuffle(cls)
        if satisfiable(30, cls):
            break
    write(folder, "mixed_30.cnf", "widths 1 to 8 with repeated literals and variables", 30, cls)

    write(folder, "wide_40.cnf", "clauses of 5 to 12 literals", 40,
          [random_clause(rng, 40, rng.randint(5, 12)) for _ in range(400)])

    # Variables 1, 5, 9, ... occur nowhere.
    used = [v for v in range(1, 25) if v % 4 != 1]
    while True:
        cls = [random_clause(rng, 24, 3, used) for _ in range(60)]
        if satisfiable(24, cls):
            break
    write(folder, "free_24.cnf", "every fourth variable occurs nowhere", 24, cls)

    # An empty clause after clause 0 stays unsatisfied in every try.
    cls = [random_clause(rng, 8, 3) for _ in range(10)]
    cls.insert(4, [])
    write(folder, "empty_clause.cnf", "an empty clause that is not clause 0", 8, cls)

    # 600 declared variables: every try's initial assignment takes 600
    # draws, so the tries start at ever other places of any block of
    # precomputed draws. Only 40 of them occur.
    used = sorted(rng.sample(range(1, 601), 40))
    cls = [random_clause(rng, 600, 3, used) for _ in range(150)]
    while not satisfiable(600, cls):
        cls = [random_clause(rng, 600, 3, used) for _ in range(150)]
    write(folder, "edge_600.cnf", "600 variables of which 40 occur", 600, cls)

    # Over 2^15 clauses, with a planted solution: the paths of the flip for
    # formulas beyond the caches.
    n = 400
    planted = [rng.random() < 0.5 for _ in range(n + 1)]
    cls = []
    while len(cls) < 34000:
        c = random_clause(rng, n, rng.choice([2, 3, 3, 3, 3, 3, 4]))
        if any((l > 0) == planted[abs(l)] for l in c):
            cls.append(c)
    write(folder, "planted_400.cnf", "34000 clauses satisfied by a planted assignment", n, cls)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else
         os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "logs"))
