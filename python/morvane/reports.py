"""What a suite reports: the progress line, results.txt (the table of all
runs with summary lines) and settings.md (each setting's error and time per
family of formulas)."""

import math
import statistics
import sys
import time

from . import logformat
from .logformat import Decimal


class Progress:
    """done/total on one line of standard error, with the elapsed time."""

    def __init__(self, total_runs, runs_per_formula, stream=None):
        """runs_per_formula: one number for every formula, or a dict by
        formula (a resumed suite runs what each formula still lacks)."""
        self.stream = stream or sys.stderr
        self.total = total_runs
        self.per_formula = runs_per_formula
        self.formulas_total = len(runs_per_formula) if isinstance(runs_per_formula, dict) \
            else total_runs // max(runs_per_formula, 1)
        self.done = 0
        self.by_formula = {}
        self.start = time.monotonic()
        self.tty = self.stream.isatty()
        self.show()

    def step(self, formula):
        self.done += 1
        self.by_formula[formula] = self.by_formula.get(formula, 0) + 1
        # Into a file or pipe, one line per finished formula is enough.
        if self.tty or self.by_formula[formula] == self.needed(formula):
            self.show()

    def needed(self, formula):
        if isinstance(self.per_formula, dict):
            return self.per_formula.get(formula, 0)
        return self.per_formula

    def show(self):
        width = 30
        filled = width * self.done // max(self.total, 1)
        formulas = sum(1 for f, n in self.by_formula.items() if n == self.needed(f))
        elapsed = int(time.monotonic() - self.start)
        line = "[%s%s] %d/%d formulas, %d/%d runs, %d:%02d elapsed" % (
            "#" * filled, "." * (width - filled), formulas, self.formulas_total,
            self.done, self.total, elapsed // 60, elapsed % 60)
        self.stream.write(("\r" + line) if self.tty else (line + "\n"))
        self.stream.flush()

    def close(self):
        if self.tty:
            self.stream.write("\n")


def fmt_count(value, width=12):
    """A count for the text table: in full while short, else as 1.23e+45."""
    if value is None:
        return "-"
    text = str(logformat.round_to_int(value)) if value == value.to_integral_value() \
        else str(value)
    if len(text) <= width:
        return text
    return "{:.2e}".format(value)


def fmt_err(err):
    if err is None:
        return "-"
    return "%+.3f" % err if math.isfinite(err) else ("inf" if err > 0 else "-inf")


def setting_label(setting):
    return setting if setting.strip() else "defaults"


def summary_line(runs, label="all runs"):
    errs = [abs(r.log2_error) for r in runs if r.log2_error is not None]
    failed = sum(1 for r in runs if r.failed)
    timed = sum(1 for r in runs if r.timed_out)
    if errs:
        med, mx = "%.3f" % statistics.median(errs), "%.3f" % max(errs)
    else:
        med = mx = "-"
    return ("summary (%s): %d runs, median |log2 error| %s, max |log2 error| %s, "
            "%d failed, %d timed out" % (label, len(runs), med, mx, failed, timed))


def summaries(rows, settings, compares=None):
    """The summary lines: per setting when there are several, over all runs,
    and for the other counter."""
    lines = []
    if len(settings) > 1:
        for s in settings:
            lines.append(summary_line([r for r in rows if r.setting == s], setting_label(s)))
    lines.append(summary_line(rows))
    if compares is not None:
        lines.append(summary_line(list(compares.values()), "compare"))
    return lines


def write_text_report(path, rows, settings, compares=None):
    """Writes results.txt, an aligned table of all runs and the summary
    lines, and returns the summary lines."""
    header = ["file", "vars", "exact", "seed", "setting", "estimate", "log2 err", "iters",
              "sampled", "exact counts", "time s", "peak MiB", "exit", "state"]
    if compares is not None:
        header += ["compare est", "compare err", "compare s", "compare state"]
    table = [header]
    for r in rows:
        attempts = "%d %s" % (r.exact_attempts, r.exact_outcome) if r.exact_attempts else "none"
        if r.handoff_iteration is not None:
            attempts += " @%d" % r.handoff_iteration
        line = [r.file, str(r.vars), fmt_count(Decimal(r.exact)), str(r.seed),
                setting_label(r.setting), fmt_count(r.estimate), fmt_err(r.log2_error),
                str(r.iterations), str(r.sampling_steps), attempts, "%.2f" % r.seconds,
                "%.1f" % (r.peak_kib / 1024), r.exit_status, r.state]
        if compares is not None:
            c = compares.get((r.file, r.seed))
            line += [fmt_count(c.estimate if c else None), fmt_err(c.log2_error if c else None),
                     "%.2f" % c.seconds if c else "-", c.state if c else "-"]
        table.append(line)
    widths = [max(len(row[i]) for row in table) for i in range(len(header))]
    numeric = {1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 14, 15, 16}
    lines = []
    for row in table:
        cells = [cell.rjust(w) if i in numeric else cell.ljust(w)
                 for i, (cell, w) in enumerate(zip(row, widths))]
        lines.append("  ".join(cells).rstrip())
    lines.insert(1, "  ".join("-" * w for w in widths))
    summary = summaries(rows, settings, compares)
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n\n" + "\n".join(summary) + "\n")
    return summary


def family_sections(rows):
    """The sections of a report: one per family and one over all formulas
    when there are several families, each as its heading and its rows."""
    families = sorted({r.family for r in rows})
    for family in families + (["all formulas"] if len(families) > 1 else []):
        subset = rows if family == "all formulas" else [r for r in rows if r.family == family]
        formulas = len({r.file for r in subset})
        yield "### %s (%d formula%s)\n" % (family, formulas, "" if formulas == 1 else "s"), subset


def write_settings(path, rows, settings):
    """Writes settings.md: markdown tables, one per family and one over all
    formulas when there are several families, of each setting's error and time."""
    out = []
    for heading, subset in family_sections(rows):
        out.append(heading)
        out.append("| setting | runs | median \\|log2 error\\| | max \\|log2 error\\| "
                   "| median time (s) | failed | timed out |")
        out.append("|---|---:|---:|---:|---:|---:|---:|")
        for s in settings:
            mine = [r for r in subset if r.setting == s]
            errs = [abs(r.log2_error) for r in mine if r.log2_error is not None]
            times = [r.seconds for r in mine]
            out.append("| `%s` | %d | %s | %s | %s | %d | %d |" % (
                setting_label(s), len(mine),
                "%.3f" % statistics.median(errs) if errs else "-",
                "%.3f" % max(errs) if errs else "-",
                "%.2f" % statistics.median(times) if times else "-",
                sum(1 for r in mine if r.failed),
                sum(1 for r in mine if r.timed_out)))
        out.append("")
    with open(path, "w") as f:
        f.write("\n".join(out))


def write_answers(path, rows, settings):
    """Writes answers.md: per family (and over all formulas when there are
    several) and setting, the runs that gave an exact count, an estimate or
    no answer, the error of the estimates alone and the total wall time.
    A wrong exact count is counted apart, so that it cannot pass unseen."""
    out = []
    for heading, subset in family_sections(rows):
        out.append(heading)
        out.append("| setting | runs | exact | estimate | none | wrong exact "
                   "| median \\|log2 error\\| of estimates | max \\|log2 error\\| of estimates "
                   "| total time (s) |")
        out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for s in settings:
            mine = [r for r in subset if r.setting == s]
            errs = [abs(r.log2_error) for r in mine
                    if r.ok and r.answer == "estimate" and r.log2_error is not None]
            exact = sum(1 for r in mine if r.ok and r.answer == "exact")
            estimates = sum(1 for r in mine if r.ok and r.answer == "estimate")
            wrong = sum(1 for r in mine if r.state == "failed: wrong exact count")
            out.append("| `%s` | %d | %d | %d | %d | %d | %s | %s | %.0f |" % (
                setting_label(s), len(mine), exact, estimates,
                len(mine) - exact - estimates - wrong, wrong,
                "%.3f" % statistics.median(errs) if errs else "-",
                "%.3f" % max(errs) if errs else "-", sum(r.seconds for r in mine)))
        out.append("")
    with open(path, "w") as f:
        f.write("\n".join(out))
