"""A formula cut into pieces that are counted one by one and summed.

A piece is a formula of its own: the clauses of one connected component of
the formula left under a cube (an assignment to a few variables, with unit
propagation), its variables renumbered 1..k in the order they first appear.
Its count is the number of models over those k variables. A formula, or a
piece, is counted as

  count(F) = 2^(variables that no clause left holds) * prod(count(component))

under the cube of the empty assignment, and a piece that is split on a cube
tree is the sum over the tree's leaves of the same product under each leaf.
The leaves of a decision tree partition the assignments, so the sum misses
no model and counts none twice; a leaf that propagation refutes has count 0
and is dropped when the split is made.

The pieces are named by a digest of their clause text, so two components
with the same clauses (copies of one sub-formula, or the same residue under
two cubes) are one piece, counted once.
"""

import hashlib
import heapq

# Split variables are looked for among the variables with the most
# occurrences only: the look-ahead propagates both values of each.
LOOKAHEAD = 32
# Below this many variables a piece is not worth a split: cachet counts it
# in well under a second, and the split costs as much.
MIN_SPLIT_VARS = 12


class FormulaError(ValueError):
    """A formula file that cannot be read as DIMACS CNF."""


def _number(token):
    """A literal as morvane's readers take it (C's "%i": decimal, 0x
    hexadecimal, leading-0 octal); FormulaError otherwise."""
    text, sign = token, 1
    if text[:1] in "+-":
        sign = -1 if text[0] == "-" else 1
        text = text[1:]
    try:
        if text[:2].lower() == "0x":
            return sign * int(text[2:], 16)
        if len(text) > 1 and text[0] == "0":
            return sign * int(text, 8)
        if text.isdigit():
            return sign * int(text)
    except ValueError:
        pass
    raise FormulaError("%r is not a number" % token)


def parse(data):
    """(variables, [clause tuples]) of DIMACS CNF text (bytes or str)."""
    if isinstance(data, bytes):
        data = data.decode("ascii", errors="replace")
    lines = data.splitlines()
    i = 0
    while i < len(lines) and (not lines[i].strip() or lines[i].lstrip().startswith("c")):
        i += 1
    if i == len(lines):
        raise FormulaError("no header line \"p cnf VARIABLES CLAUSES\"")
    header = lines[i].split()
    if len(header) != 4 or header[:2] != ["p", "cnf"]:
        raise FormulaError("bad header line %r" % lines[i].strip())
    nvars, nclauses = _number(header[2]), _number(header[3])
    if nvars < 0 or nclauses < 0:
        raise FormulaError("bad header line %r" % lines[i].strip())
    clauses, clause = [], []
    for line in lines[i + 1:]:
        # Comment lines after the header carry a track's weights or shown
        # variables, which the pieces of a model count do not need.
        if line.lstrip().startswith("c"):
            continue
        for token in line.split():
            lit = _number(token)
            if lit == 0:
                clauses.append(tuple(clause))
                clause = []
            elif abs(lit) > nvars:
                raise FormulaError("literal %d beyond the %d variables of the header"
                                   % (lit, nvars))
            else:
                clause.append(lit)
    if clause:
        clauses.append(tuple(clause))
    return nvars, clauses


class Cnf:
    """Clauses over variables 1..nvars, with occurrence lists."""

    def __init__(self, nvars, clauses):
        self.nvars = nvars
        self.clauses = clauses
        self.occ = {}
        for i, c in enumerate(clauses):
            for lit in c:
                self.occ.setdefault(lit, []).append(i)

    def text(self):
        return "p cnf %d %d\n" % (self.nvars, len(self.clauses)) + "".join(
            " ".join(map(str, c)) + " 0\n" for c in self.clauses)

    def digest(self):
        return hashlib.sha256(self.text().encode()).hexdigest()

    def propagate(self, cube):
        """The assignment {var: bool} that the cube's literals force by unit
        propagation, or None when they contradict the clauses."""
        value = {}
        queue = []
        for lit in cube:
            v = abs(lit)
            if v in value:
                if value[v] != (lit > 0):
                    return None
                continue
            value[v] = lit > 0
            queue.append(lit)
        # A clause with no literal at all is false under every assignment.
        if any(not c for c in self.clauses):
            return None
        head = 0
        while head < len(queue):
            false_lit = -queue[head]
            head += 1
            for ci in self.occ.get(false_lit, ()):
                unit = None
                free = 0
                satisfied = False
                for lit in self.clauses[ci]:
                    val = value.get(abs(lit))
                    if val is None:
                        free += 1
                        unit = lit
                        if free > 1:
                            break
                    elif val == (lit > 0):
                        satisfied = True
                        break
                if satisfied or free > 1:
                    continue
                if free == 0:
                    return None
                value[abs(unit)] = unit > 0
                queue.append(unit)
        return value

    def residue(self, value):
        """The clauses that value leaves undecided, without its false literals."""
        left = []
        for c in self.clauses:
            kept = []
            for lit in c:
                val = value.get(abs(lit))
                if val is None:
                    kept.append(lit)
                elif val == (lit > 0):
                    break
            else:
                left.append(tuple(kept))
        return left


def components(clauses):
    """The clauses grouped by connected component of their variables, each
    group in the clauses' order; groups ordered by their first clause."""
    parent = {}

    def find(v):
        while parent[v] != v:
            parent[v] = parent[parent[v]]
            v = parent[v]
        return v

    for c in clauses:
        first = abs(c[0])
        parent.setdefault(first, first)
        for lit in c[1:]:
            v = abs(lit)
            parent.setdefault(v, v)
            a, b = find(first), find(v)
            if a != b:
                parent[b] = a
    groups = {}
    for c in clauses:
        groups.setdefault(find(abs(c[0])), []).append(c)
    return list(groups.values())


def canonical(clauses):
    """A component as a Cnf of its own: variables renumbered 1..k in the
    order of first appearance, literals sorted, duplicate clauses dropped.
    Neither changes the count over the component's variables."""
    number = {}
    out = []
    seen = set()
    for c in clauses:
        renamed = []
        for lit in c:
            v = abs(lit)
            if v not in number:
                number[v] = len(number) + 1
            renamed.append(number[v] if lit > 0 else -number[v])
        key = tuple(sorted(set(renamed), key=lambda l: (abs(l), l)))
        # A clause with both literals of a variable holds under every assignment.
        if any(-l in key for l in key if l > 0):
            continue
        if key not in seen:
            seen.add(key)
            out.append(key)
    return Cnf(len(number), out)


class Split:
    """What a cube leaves of a Cnf: the number of variables no clause holds
    any more, and the remaining components as pieces (None when the cube is
    refuted)."""

    def __init__(self, cnf, cube):
        value = cnf.propagate(cube)
        if value is None:
            self.refuted, self.free, self.pieces = True, 0, []
            return
        left = cnf.residue(value)
        used = {abs(lit) for c in left for lit in c}
        self.refuted = False
        self.free = cnf.nvars - len(value) - len(used)
        # Tautologies can drop a component's variables: those are free too.
        self.pieces = []
        for group in components(left):
            piece = canonical(group)
            self.free += len({abs(lit) for c in group for lit in c}) - piece.nvars
            self.pieces.append(piece)


def _lookahead_variable(cnf, value):
    """The variable whose two values force the most, by the product of the
    variables each one fixes; a value that is refuted counts as all of them.
    None when no candidate is left."""
    occurrences = {}
    for c in cnf.residue(value):
        for lit in c:
            occurrences[abs(lit)] = occurrences.get(abs(lit), 0) + 1
    candidates = sorted(occurrences, key=lambda v: (-occurrences[v], v))[:LOOKAHEAD]
    base = list(_as_cube(value))
    best, best_score = None, -1
    for v in candidates:
        sizes = []
        for lit in (v, -v):
            got = cnf.propagate(base + [lit])
            sizes.append(cnf.nvars if got is None else len(got) - len(value))
        score = (sizes[0] + 1) * (sizes[1] + 1)
        if score > best_score:
            best, best_score = v, score
    return best


def _as_cube(value):
    return [v if val else -v for v, val in sorted(value.items())]


def cube_tree(cnf, leaves):
    """Cubes over cnf's variables whose leaves, with the refuted ones left
    out, partition its models: at least `leaves` of them where the formula
    has variables enough (fewer when propagation refutes most branches).
    The leaf with the most variables left is split first, so a side that a
    split hardly simplifies is split again. Returns (cubes, refuted)."""
    start = cnf.propagate([])
    if start is None:
        return [], 1
    # (minus free variables, sequence, cube, assignment)
    heap = [(-(cnf.nvars - len(start)), 0, [], start)]
    done, refuted, order = [], 0, 1
    while heap and len(heap) + len(done) < leaves:
        size, _, cube, value = heapq.heappop(heap)
        if -size < MIN_SPLIT_VARS:
            done.append(cube)
            continue
        v = _lookahead_variable(cnf, value)
        if v is None:
            done.append(cube)
            continue
        for lit in (v, -v):
            child = cnf.propagate(_as_cube(value) + [lit])
            if child is None:
                refuted += 1
                continue
            heapq.heappush(heap, (-(cnf.nvars - len(child)), order, cube + [lit], child))
            order += 1
    cubes = done + [cube for _, _, cube, _ in sorted(heap, key=lambda e: e[1])]
    return cubes, refuted
