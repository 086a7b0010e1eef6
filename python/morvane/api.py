"""Counting from a program: morvane.count() and morvane.Counter.

    import morvane
    morvane.count("formula.cnf.gz")              # 624, or an Estimate
    c = morvane.Counter(time_limit=60)
    c.add_clause([1, -2])
    c.add_clause([2, 3])
    c.count()                                    # 4

Both run the installed programs (morvane-mc, which runs cachet first and
morvane after within the time limit) in a process of their own, and read
the answer off its output in the model counting competition's format. An
exact count is an int (a Fraction where a track's counts are fractions);
an estimate is an Estimate, which says so. No answer raises CountError with
the counters' own messages.
"""

import fractions
import math
import os
import re
import shutil
import subprocess
import tempfile
from dataclasses import dataclass

from . import locations

DEFAULT_TIME_LIMIT = 300.0

# "c s exact arb int 624", "c s approx arb int 581", "c s exact arb frac 3/8"
ANSWER_RE = re.compile(r"^c s (exact|approx) (\S+) (int|frac|float|log10) (\S+)\s*$")
LOG10_RE = re.compile(r"^c s log10-estimate (\S+)\s*$")
# Comment lines that carry a counter's or the front end's own complaint.
MESSAGE_RE = re.compile(r"^c o ((?:cachet|relsat|pairtally|morvane-mc): .*|cannot read .*)$")


class MorvaneError(Exception):
    """The programs gave no answer. message is what they said; status is
    morvane-mc's exit status (None when it could not be run)."""

    def __init__(self, message, status=None):
        super().__init__(message)
        self.message = message
        self.status = status


class CountError(MorvaneError):
    """A formula that got no count: unreadable, malformed, or neither
    counted nor estimated within the time limit."""


class UnsupportedTrack(MorvaneError):
    """A track that the installed programs do not count."""


@dataclass(frozen=True)
class Estimate:
    """An approximate count: value, the nearest whole number, and log10 of
    the estimate (-inf for 0). kind is "approx"."""
    value: int
    log10: float
    kind: str = "approx"

    def __int__(self):
        return self.value


def _find_programs(programs):
    """The folder of morvane-mc's programs: the one given, $MORVANE_BUILD_DIR,
    the tree this package lies in, or the installed morvane-mc on PATH."""
    candidates = [programs, os.environ.get("MORVANE_BUILD_DIR")]
    here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
    candidates.append(locations.programs_dir(here))
    on_path = shutil.which("morvane-mc")
    if on_path:
        candidates.append(locations.programs_dir(
            os.path.dirname(os.path.dirname(os.path.realpath(on_path)))))
    for folder in candidates:
        if folder and os.access(os.path.join(folder, "morvane"), os.X_OK):
            return os.path.abspath(folder)
    raise MorvaneError("no installed morvane found (install it, or give programs= "
                       "or MORVANE_BUILD_DIR the folder of its programs)")


def _source_of_build(programs):
    """The source tree that a build folder was configured from, or None."""
    try:
        with open(os.path.join(programs, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def _front_end(programs):
    """morvane-mc for the programs in programs: the installed one beside
    them, the one of the source tree of a build folder, the one of the tree
    this package lies in, or the one on PATH."""
    here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
    source = _source_of_build(programs)
    for script in (os.path.join(programs, "tools", "morvane-mc"),
                   source and os.path.join(source, "tools", "morvane-mc"),
                   os.path.join(here, "tools", "morvane-mc"), shutil.which("morvane-mc")):
        if script and os.path.isfile(script):
            return script
    raise MorvaneError("no morvane-mc for the programs in %s" % programs)


_TRACKS = {}


def _check_track(front_end, track):
    """Raises UnsupportedTrack unless morvane-mc counts this track. mc, the
    plain model count, is always there; other tracks need morvane-mc's
    --track option."""
    if track == "mc":
        return
    if front_end not in _TRACKS:
        done = subprocess.run([front_end, "--help"], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
        _TRACKS[front_end] = "--track" in done.stdout + done.stderr
    if not _TRACKS[front_end]:
        raise UnsupportedTrack("track %r is not counted by %s, which counts only the "
                               "model count (track 'mc')" % (track, front_end))


def _number(form, text):
    if form == "int":
        return int(text)
    if form == "frac":
        return fractions.Fraction(text)
    return fractions.Fraction(text) if form == "float" else None


def _answer(output, errors, status):
    """The count, the Estimate or a CountError from morvane-mc's output."""
    kind = value = None
    log10 = None
    messages = []
    for line in output.splitlines():
        m = ANSWER_RE.match(line)
        if m:
            kind, form, text = m.group(1), m.group(3), m.group(4)
            value = 10 ** fractions.Fraction(text) if form == "log10" else _number(form, text)
            continue
        m = LOG10_RE.match(line)
        if m:
            log10 = float(m.group(1))
            continue
        m = MESSAGE_RE.match(line)
        if m:
            messages.append(m.group(1))
    if status == 0 and kind == "exact" and value is not None:
        return value
    if status == 0 and kind == "approx" and value is not None:
        whole = int(round(value))
        if log10 is None:
            log10 = math.log10(whole) if whole > 0 else float("-inf")
        return Estimate(whole, log10)
    messages += [line for line in errors.splitlines() if line.strip()]
    raise CountError("; ".join(messages) or "no answer (morvane-mc status %d)" % status, status)


def _dimacs(clauses, variables):
    """The DIMACS text of the clauses over at least `variables` variables."""
    lines = []
    top = variables or 0
    for clause in clauses:
        literals = list(clause)
        for lit in literals:
            if isinstance(lit, bool) or not isinstance(lit, int):
                raise TypeError("a literal must be an int, not %r" % (lit,))
            if lit == 0:
                raise ValueError("0 is not a literal (a clause is given without its ending 0)")
            top = max(top, abs(lit))
        lines.append(" ".join(map(str, literals)) + " 0")
    return "p cnf %d %d\n%s" % (top, len(lines), "".join(line + "\n" for line in lines))


def count(formula, time_limit=DEFAULT_TIME_LIMIT, track="mc", *, seed=None, options=(),
          variables=None, programs=None):
    """Counts the models of formula: the path of a DIMACS CNF file (plain or
    compressed with gzip, xz, bzip2 or zstd), or clauses, each a list of
    nonzero ints.

    time_limit: the seconds for an exact count first and an estimate after
    (None: no exact count first, morvane's estimate alone). track: what to
    count ("mc", the model count). seed and options (a list of strings) go
    to morvane; variables declares at least that many variables for
    clauses; programs is the folder of the installed programs (found by
    itself otherwise).

    Returns an int (or a Fraction) for an exact count, an Estimate for an
    estimate; raises CountError when there is neither.
    """
    folder = _find_programs(programs)
    front_end = _front_end(folder)
    _check_track(front_end, track)
    copy = None
    if isinstance(formula, (str, bytes, os.PathLike)):
        path = os.fsdecode(os.path.abspath(formula))
    else:
        text = _dimacs(formula, variables)
        fd, copy = tempfile.mkstemp(prefix="morvane-clauses-", suffix=".cnf")
        with os.fdopen(fd, "w") as f:
            f.write(text)
        path = copy
    argv = [front_end, path]
    if time_limit is not None:
        if not time_limit > 0:
            raise ValueError("time_limit must be a positive number of seconds")
        argv += ["--time-limit", "%g" % time_limit]
    if track != "mc":
        argv += ["--track", track]
    if seed is not None:
        argv += ["-seed", str(int(seed))]
    argv += [str(option) for option in options]
    env = dict(os.environ, MORVANE_BUILD_DIR=folder)
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, env=env)
    except OSError as e:
        raise MorvaneError("cannot run %s: %s" % (front_end, e.strerror))
    finally:
        if copy:
            os.unlink(copy)
    return _answer(done.stdout.decode("utf-8", errors="replace"),
                   done.stderr.decode("utf-8", errors="replace"), done.returncode)


class Counter:
    """Clauses gathered one by one, then counted:

        c = Counter()
        c.add_clause([1, 2])
        c.count()

    The settings are count()'s; count() may be called again after more
    clauses."""

    def __init__(self, time_limit=DEFAULT_TIME_LIMIT, track="mc", *, seed=None, options=(),
                 variables=None, programs=None):
        self.time_limit = time_limit
        self.track = track
        self.seed = seed
        self.options = list(options)
        self.variables = variables
        self.programs = programs
        self.clauses = []

    def add_clause(self, clause):
        """Adds one clause: nonzero ints, -v the negation of variable v."""
        literals = list(clause)
        _dimacs([literals], None)  # checks the literals now, not at count()
        self.clauses.append(literals)

    def add_clauses(self, clauses):
        for clause in clauses:
            self.add_clause(clause)

    def count(self):
        return count(self.clauses, self.time_limit, self.track, seed=self.seed,
                     options=self.options, variables=self.variables, programs=self.programs)


__all__ = ["count", "Counter", "Estimate", "MorvaneError", "CountError", "UnsupportedTrack"]
