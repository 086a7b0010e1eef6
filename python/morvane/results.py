"""One run's outcome, and results.tsv, the table of all runs of a suite.

A run is one morvane run (one formula, seed and setting) or one run of the
counter it is compared with. Its state is "ok" when it gave an estimate,
"timed out", or "failed: ..." with the reason.
"""

import math
import re
from dataclasses import dataclass, fields
from decimal import Decimal
from typing import Dict, List, Optional, Tuple

from . import logformat

MORVANE = "morvane"
COMPARE = "compare"


@dataclass(kw_only=True)
class RunResult:
    file: str
    family: str = "all"
    vars: int = 0
    clauses: int = 0
    exact: int = 0
    seed: int
    setting: str = ""                 # morvane options of the run; "" is its defaults
    estimate: Optional[Decimal] = None  # set only when state is "ok"
    log2_error: Optional[float] = None  # log2(estimate / exact), when defined
    iterations: int = 0
    sampling_steps: int = 0
    handoff_iteration: Optional[int] = None
    exact_attempts: int = 0
    exact_outcome: str = "none"
    seconds: float = 0.0
    peak_kib: int = 0
    exit_status: str = "-"            # "-" when the run could not be started
    state: str
    # "exact" or "estimate" when the run gave a number, else "none"; a run
    # of morvane alone gives estimates only.
    answer: str = "none"
    counter: str = MORVANE            # MORVANE, or COMPARE for the other counter

    @property
    def ok(self):
        return self.state == "ok"

    @property
    def failed(self):
        return self.state.startswith("failed")

    @property
    def timed_out(self):
        return self.state == "timed out"


TSV_COLUMNS = [f.name for f in fields(RunResult) if f.name != "counter"]
COMPARE_COLUMNS = ["estimate", "log2_error", "seconds", "peak_kib", "exit_status", "state"]


def log2_error(estimate, exact):
    """log2(estimate / exact): 0 when both are 0, None when undefined."""
    if estimate is None or exact is None:
        return None
    if estimate == 0 and exact == 0:
        return 0.0
    e = logformat.log2(estimate)
    x = logformat.log2(exact)
    if math.isnan(e) or math.isinf(x):
        return None if exact != 0 else math.inf
    return e - x


def _formula_fields(formula):
    return dict(file=formula.file, family=formula.family, vars=formula.vars,
                clauses=formula.clauses, exact=formula.exact)


def failed_run(formula, seed, setting, state, counter=MORVANE):
    """A run that could not be made, such as one whose formula is unreadable."""
    return RunResult(**_formula_fields(formula), seed=seed, setting=setting, state=state,
                     counter=counter)


def morvane_result(formula, seed, setting, finished, log):
    """The RunResult of a morvane run from how it ended and its parsed Log.

    morvane ends normally with status 1, so the state comes from the log:
    an estimate, a contradiction (the count 0) or the driver's own stop.
    """
    status = finished.exit_status
    estimate = log.estimate
    if estimate is None and log.end == "contradiction" and status == "1":
        estimate = Decimal(0)
    if finished.timed_out:
        state = "timed out"
    elif estimate is not None and status == "1":
        state = "ok"
    elif log.end == "no solution" and status == "1":
        state = "failed: no solution"
    else:
        state = "failed: exit " + status
    if state == "ok" and estimate == 0 and formula.exact != 0:
        # A count of 0 for a formula with models is a wrong answer whose
        # error has no size; counting it as a failure keeps it in sight.
        state = "failed: contradiction" if log.end == "contradiction" else "failed: estimate 0"
    ok = state == "ok"
    return RunResult(
        **_formula_fields(formula), seed=seed, setting=setting,
        answer="estimate" if ok else "none", estimate=estimate if ok else None,
        log2_error=log2_error(estimate, formula.exact) if ok else None,
        iterations=log.iterations, sampling_steps=log.sampling_steps,
        handoff_iteration=log.handoff, exact_attempts=log.exact_attempts,
        exact_outcome=log.exact_outcome, seconds=finished.seconds,
        peak_kib=finished.peak_kib, exit_status=status, state=state)


BUDGET_PREFIX = "budget "
BUDGET_ANSWER_RE = re.compile(r"(?m)^c o answer: (exact count|estimate|none)")
BUDGET_COUNT_RE = re.compile(r"(?m)^c s (exact|approx) arb int (\d+)$")
BUDGET_SPENT_RE = re.compile(r"(?m)^c o answer: none, the budget of .* ran out")
BUDGET_PHASE_RE = re.compile(
    r"(?m)^c o phase (?:estimate(?: \d+)?(?: retry \d+)?|retry \d+): \./morvane .*\n")


def budget_setting(seconds):
    """The setting name of morvane-mc runs with this --time-limit."""
    return BUDGET_PREFIX + "%g" % seconds


def budget_seconds(setting):
    """The budget of a setting made by budget_setting, else None."""
    if not setting.startswith(BUDGET_PREFIX):
        return None
    try:
        return float(setting[len(BUDGET_PREFIX):])
    except ValueError:
        return None


def budget_result(formula, seed, setting, finished, output):
    """The RunResult of a morvane-mc --time-limit run from its standard output.

    The number is the competition's count line, its kind the line
    "c o answer: ..."; the iterations and exact hand-offs are those of the
    last morvane run that it echoed. A budget that ran out is "timed out",
    like a run of morvane stopped at the suite's limit.
    """
    status = finished.exit_status
    answer = BUDGET_ANSWER_RE.search(output)
    count = BUDGET_COUNT_RE.search(output)
    kind = {"exact count": "exact", "estimate": "estimate"}.get(answer.group(1)) \
        if answer else None
    if finished.timed_out or (status == "1" and BUDGET_SPENT_RE.search(output)):
        state = "timed out"
    elif kind and count and status == "0":
        state = "ok"
    else:
        state = "failed: exit " + status
    estimate = Decimal(count.group(2)) if state == "ok" else None
    error = log2_error(estimate, formula.exact) if state == "ok" else None
    if state == "ok" and kind == "exact" and estimate != formula.exact:
        state = "failed: wrong exact count"
    elif state == "ok" and estimate == 0 and formula.exact != 0:
        state = "failed: estimate 0"
    phases = list(BUDGET_PHASE_RE.finditer(output))
    log = logformat.Log("".join(
        line[4:] + "\n" for line in output[phases[-1].end():].splitlines()
        if line.startswith("c o ")) if phases else "")
    ok = state == "ok"
    gave = kind is not None and count is not None and status == "0" and not finished.timed_out
    return RunResult(
        **_formula_fields(formula), seed=seed, setting=setting,
        answer=kind if gave else "none", estimate=estimate if ok else None,
        log2_error=error if ok else None, iterations=log.iterations,
        sampling_steps=log.sampling_steps, handoff_iteration=log.handoff,
        exact_attempts=log.exact_attempts, exact_outcome=log.exact_outcome,
        seconds=finished.seconds, peak_kib=finished.peak_kib, exit_status=status, state=state)


def compare_result(formula, seed, finished, output, count_re):
    """The RunResult of the other counter, its count the first group of
    count_re's first match in its standard output."""
    match = count_re.search(output)
    estimate = logformat.parse_number(match.group(1)) if match else None
    if finished.timed_out:
        state = "timed out"
    elif estimate is None:
        state = "failed: exit " + finished.exit_status
    else:
        state = "ok"
    return RunResult(
        **_formula_fields(formula), seed=seed, estimate=estimate,
        log2_error=log2_error(estimate, formula.exact), seconds=finished.seconds,
        peak_kib=finished.peak_kib, exit_status=finished.exit_status, state=state,
        answer="estimate" if state == "ok" else "none", counter=COMPARE)


def tsv_value(value):
    if value is None:
        return ""
    if isinstance(value, float):
        return ("%.6f" % value) if math.isfinite(value) else str(value)
    return str(value)


def write_results(path, rows, compares=None):
    """Writes results.tsv: one line per morvane run, and with compares (runs
    of the other counter keyed by (file, seed)) its columns beside each."""
    columns = TSV_COLUMNS + (["compare_" + c for c in COMPARE_COLUMNS]
                             if compares is not None else [])
    with open(path, "w") as f:
        f.write("\t".join(columns) + "\n")
        for r in rows:
            values = [tsv_value(getattr(r, c)) for c in TSV_COLUMNS]
            if compares is not None:
                c = compares.get((r.file, r.seed))
                values += [tsv_value(getattr(c, k) if c else None) for k in COMPARE_COLUMNS]
            f.write("\t".join(values) + "\n")


def _optional(convert):
    return lambda text: convert(text) if text != "" else None


def _float(text):
    return float(text)  # also reads back "inf" and "-inf"


_READERS = {
    "vars": int, "clauses": int, "exact": int, "seed": int,
    "estimate": _optional(Decimal), "log2_error": _optional(_float),
    "iterations": int, "sampling_steps": int, "handoff_iteration": _optional(int),
    "exact_attempts": int, "seconds": float, "peak_kib": int,
}


def read_results(path) -> Tuple[List[RunResult], Dict[Tuple[str, int], RunResult]]:
    """Reads back what write_results wrote: the morvane runs, and the other
    counter's runs keyed by (file, seed) (empty without compare columns)."""
    with open(path) as f:
        lines = f.read().splitlines()
    if not lines:
        raise ValueError("%s is empty" % path)
    header = lines[0].split("\t")
    if header[:len(TSV_COLUMNS)] != TSV_COLUMNS:
        raise ValueError("%s does not start with the columns of results.tsv" % path)
    with_compare = len(header) > len(TSV_COLUMNS)
    rows, compares = [], {}
    for number, line in enumerate(lines[1:], 2):
        cells = line.split("\t")
        if len(cells) != len(header):
            raise ValueError("%s:%d: %d columns, not %d" % (path, number, len(cells),
                                                            len(header)))
        values = dict(zip(header, cells))
        try:
            run = RunResult(**{c: _READERS.get(c, str)(values[c]) for c in TSV_COLUMNS})
            rows.append(run)
            if with_compare and values["compare_state"]:
                compares[(run.file, run.seed)] = RunResult(
                    **_formula_fields(run), seed=run.seed, counter=COMPARE,
                    **{c: _READERS.get(c, str)(values["compare_" + c])
                       for c in COMPARE_COLUMNS})
        except (ValueError, ArithmeticError) as e:
            raise ValueError("%s:%d: %s" % (path, number, e)) from e
    return rows, compares
