#!/usr/bin/env python3
"""Writes the formulas of known model count (tests/fixtures/known_counts).

Each formula encodes a combinatorial family whose number of members is
published; this script counts every one a second way, by a transfer matrix,
a closed form or enumeration, independent of the exact counters, and stops
when that count and the published one disagree. The exact counters' test
compares their counts with the manifest, COUNTS.tsv.
"""
import itertools
import os
import sys


class Cnf:
    def __init__(self):
        self.vars = 0
        self.clauses = []

    def var(self):
        self.vars += 1
        return self.vars

    def add(self, *lits):
        self.clauses.append(list(lits))

    def at_most_one(self, lits):
        for a, b in itertools.combinations(lits, 2):
            self.add(-a, -b)

    def exactly_one(self, lits):
        self.add(*lits)
        self.at_most_one(lits)

    def text(self, comment):
        lines = ["c " + comment, "p cnf %d %d" % (self.vars, len(self.clauses))]
        lines += [" ".join(str(l) for l in c) + " 0" for c in self.clauses]
        return "\n".join(lines) + "\n"


def queens(n):
    f = Cnf()
    q = [[f.var() for _ in range(n)] for _ in range(n)]
    for r in range(n):
        f.exactly_one(q[r])
    for c in range(n):
        f.at_most_one([q[r][c] for r in range(n)])
    for d in range(-n + 1, n):
        f.at_most_one([q[r][r - d] for r in range(n) if 0 <= r - d < n])
        f.at_most_one([q[r][d + n - 1 - r] for r in range(n) if 0 <= d + n - 1 - r < n])
    return f


def queens_count(n):
    def place(row, cols, d1, d2):
        if row == n:
            return 1
        return sum(place(row + 1, cols | {c}, d1 | {row - c}, d2 | {row + c})
                   for c in range(n) if c not in cols and row - c not in d1 and row + c not in d2)
    return place(0, set(), set(), set())


def hard_squares(rows, cols):
    """Independent sets of the rows x cols grid graph."""
    f = Cnf()
    x = [[f.var() for _ in range(cols)] for _ in range(rows)]
    for r in range(rows):
        for c in range(cols):
            if c + 1 < cols:
                f.add(-x[r][c], -x[r][c + 1])
            if r + 1 < rows:
                f.add(-x[r][c], -x[r + 1][c])
    return f


def hard_squares_count(rows, cols):
    ok = [m for m in range(1 << cols) if m & (m >> 1) == 0]
    ways = {m: 1 for m in ok}
    for _ in range(rows - 1):
        ways = {m: sum(w for p, w in ways.items() if p & m == 0) for m in ok}
    return sum(ways.values())


def cycle_colourings(n, k):
    """Proper k-colourings of the cycle of n vertices, one-hot."""
    f = Cnf()
    x = [[f.var() for _ in range(k)] for _ in range(n)]
    for v in range(n):
        f.exactly_one(x[v])
        for c in range(k):
            f.add(-x[v][c], -x[(v + 1) % n][c])
    return f


def cycle_colourings_count(n, k):
    return sum(1 for col in itertools.product(range(k), repeat=n)
               if all(col[v] != col[(v + 1) % n] for v in range(n)))


def domino_tilings(rows, cols):
    """Perfect matchings of the rows x cols grid graph: one edge per cell."""
    f = Cnf()
    at = {(r, c): [] for r in range(rows) for c in range(cols)}
    for r in range(rows):
        for c in range(cols):
            for dr, dc in ((0, 1), (1, 0)):
                if r + dr < rows and c + dc < cols:
                    e = f.var()
                    at[(r, c)].append(e)
                    at[(r + dr, c + dc)].append(e)
    for cell in sorted(at):
        f.exactly_one(at[cell])
    return f


def domino_tilings_count(rows, cols):
    # Fill column by column; a mask holds the cells of the column already
    # covered by horizontal dominoes from the left.
    def fill(col_mask, r, next_mask):
        if r == rows:
            yield next_mask
            return
        if col_mask >> r & 1:
            yield from fill(col_mask, r + 1, next_mask)
            return
        yield from fill(col_mask, r + 1, next_mask | 1 << r)
        if r + 1 < rows and not col_mask >> (r + 1) & 1:
            yield from fill(col_mask, r + 2, next_mask)
    ways = {0: 1}
    for _ in range(cols):
        nxt = {}
        for m, w in ways.items():
            for m2 in fill(m, 0, 0):
                nxt[m2] = nxt.get(m2, 0) + w
        ways = nxt
    return ways.get(0, 0)


def latin_squares(n):
    f = Cnf()
    x = [[[f.var() for _ in range(n)] for _ in range(n)] for _ in range(n)]
    for r in range(n):
        for c in range(n):
            f.exactly_one(x[r][c])
    for s in range(n):
        for r in range(n):
            f.exactly_one([x[r][c][s] for c in range(n)])
        for c in range(n):
            f.exactly_one([x[r][c][s] for r in range(n)])
    return f


def latin_squares_count(n):
    rows = list(itertools.permutations(range(n)))
    def extend(square):
        if len(square) == n:
            return 1
        return sum(extend(square + [p]) for p in rows
                   if all(p[c] != q[c] for q in square for c in range(n)))
    return extend([])


def pigeons(holes):
    """holes + 1 pigeons in `holes` holes: no model."""
    f = Cnf()
    x = [[f.var() for _ in range(holes)] for _ in range(holes + 1)]
    for p in range(holes + 1):
        f.add(*x[p])
    for h in range(holes):
        f.at_most_one([x[p][h] for p in range(holes + 1)])
    return f


def odd_parity(n):
    """x1 xor ... xor xn = 1 through a chain of Tseitin variables."""
    f = Cnf()
    x = [f.var() for _ in range(n)]
    acc = x[0]
    for v in x[1:]:
        t = f.var()
        f.add(-t, acc, v)
        f.add(-t, -acc, -v)
        f.add(t, -acc, v)
        f.add(t, acc, -v)
        acc = t
    f.add(acc)
    return f


def odd_parity_count(n):
    even, odd = 1, 0
    for _ in range(n):
        even, odd = even + odd, odd + even
    return odd


def disjoint_copies(make, copies, unused):
    """`copies` renumbered copies of one formula side by side, and `unused`
    declared variables that occur nowhere."""
    one = make()
    f = Cnf()
    for k in range(copies):
        base = k * one.vars
        for c in one.clauses:
            f.add(*[l + base if l > 0 else l - base for l in c])
    f.vars = copies * one.vars + unused
    return f


FAMILIES = [
    # file, formula, count a second way, published count (None: not known
    # to us), what it counts
    ("queens_6.cnf", lambda: queens(6), lambda: queens_count(6), 4, "6-queens placements"),
    ("queens_8.cnf", lambda: queens(8), lambda: queens_count(8), 92, "8-queens placements"),
    ("hard_squares_6x6.cnf", lambda: hard_squares(6, 6), lambda: hard_squares_count(6, 6),
     5598861, "independent sets of the 6x6 grid"),
    ("hard_squares_3x20.cnf", lambda: hard_squares(3, 20), lambda: hard_squares_count(3, 20),
     None, "independent sets of the 3x20 grid"),
    ("cycle_colourings_9_3.cnf", lambda: cycle_colourings(9, 3),
     lambda: cycle_colourings_count(9, 3), 2 ** 9 - 2, "3-colourings of the 9-cycle"),
    ("domino_tilings_6x6.cnf", lambda: domino_tilings(6, 6), lambda: domino_tilings_count(6, 6),
     6728, "domino tilings of the 6x6 square"),
    ("domino_tilings_4x9.cnf", lambda: domino_tilings(4, 9), lambda: domino_tilings_count(4, 9),
     6336, "domino tilings of the 4x9 rectangle"),
    ("latin_squares_4.cnf", lambda: latin_squares(4), lambda: latin_squares_count(4), 576,
     "Latin squares of order 4"),
    ("pigeons_6_in_5.cnf", lambda: pigeons(5), lambda: 0, 0, "6 pigeons in 5 holes, none"),
    ("odd_parity_40.cnf", lambda: odd_parity(40), lambda: odd_parity_count(40), 2 ** 39,
     "40-bit words of odd parity"),
    # Components that the counter must multiply, and 2^5 for the unused ones.
    ("four_cycle_colourings_and_unused.cnf",
     lambda: disjoint_copies(lambda: cycle_colourings(7, 3), 4, 5),
     lambda: cycle_colourings_count(7, 3) ** 4 * 2 ** 5, (2 ** 7 - 2) ** 4 * 2 ** 5,
     "four 3-coloured 7-cycles side by side, five unused variables"),
]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "fixtures", "known_counts")
    os.makedirs(out, exist_ok=True)
    rows = ["file\tvars\tclauses\texact\tcounts"]
    for name, make, count, published, what in FAMILIES:
        f = make()
        exact = count()
        if published is not None and exact != published:
            sys.exit("%s: counted %d, published %d" % (name, exact, published))
        with open(os.path.join(out, name), "w") as fh:
            fh.write(f.text(what))
        rows.append("\t".join([name, str(f.vars), str(len(f.clauses)), str(exact), what]))
    with open(os.path.join(out, "COUNTS.tsv"), "w") as fh:
        fh.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
