"""The settings study's tables: per family and setting, how many runs
answered within their time, how far the answers lay from the exact counts
and how long they took; and for the budgeted front end, the same over the
formulas whose exact phase gave no count, against the targets."""

import glob
import json
import os
import statistics

from . import tasks
from .reports import family_sections, setting_label

# What the front end must reach on the formulas beyond its exact phase.
TARGET_ANSWERED = 0.9
TARGET_MEDIAN_BITS = 0.7
TARGET_MAX_BITS = 1.5


def read_records(runs, formulas):
    """Every morvane and budget run recorded in a suite's folder whose
    formula is in the manifest, in the order of the manifest and setting."""
    by_file = {f.file: f for f in formulas}
    rows = []
    for path in sorted(glob.glob(os.path.join(runs, "records", "*.json"))):
        try:
            with open(path) as f:
                data = json.load(f)
            formula = by_file.get(data["result"]["file"])
            if formula is not None and data["result"].get("counter") != "compare":
                rows.append(tasks.result_from_json(data["result"], formula))
        except (OSError, ValueError, KeyError, TypeError):
            continue  # a record being written, or not one of a suite
    order = {f.file: i for i, f in enumerate(formulas)}
    rows.sort(key=lambda r: (order[r.file], r.setting, r.seed))
    return rows


def answered(run):
    """A number within the run's time (a count of 0 for a formula with
    models is no answer: results.py makes it a failure)."""
    return run.ok and run.log2_error is not None


def _stats(runs):
    good = [r for r in runs if answered(r)]
    errs = [abs(r.log2_error) for r in good]
    times = [r.seconds for r in good]
    return dict(
        runs=len(runs), answered=len(good),
        median="%.3f" % statistics.median(errs) if errs else "-",
        max="%.3f" % max(errs) if errs else "-",
        time="%.1f" % statistics.median(times) if times else "-",
        max_time="%.1f" % max(times) if times else "-")


ROW = "| `%s` | %d | %d | %s | %s | %s | %s |"
HEAD = ("| setting | runs | answered | median \\|log2 error\\| | max \\|log2 error\\| "
        "| median time to the answer (s) | max time (s) |\n"
        "|---|---:|---:|---:|---:|---:|---:|")


def table(runs, settings):
    lines = [HEAD]
    for s in settings:
        st = _stats([r for r in runs if r.setting == s])
        if st["runs"]:
            lines.append(ROW % (setting_label(s), st["runs"], st["answered"], st["median"],
                                st["max"], st["time"], st["max_time"]))
    return lines


def beyond_exact(runs):
    """The formulas on which a budget run's exact phase gave no count, for
    any seed: the formulas that the targets are about."""
    return sorted({r.file for r in runs if r.answer != "exact"})


def target_lines(runs, setting):
    """The targets' verdicts for one budget setting, over the formulas
    beyond its exact phase."""
    mine = [r for r in runs if r.setting == setting]
    files = beyond_exact(mine)
    subset = [r for r in mine if r.file in files]
    if not subset:
        return ["`%s`: every run was counted exactly." % setting_label(setting)]
    good = [r for r in subset if answered(r)]
    errs = sorted(abs(r.log2_error) for r in good)
    share = len(good) / len(subset)
    median = statistics.median(errs) if errs else None
    worst = errs[-1] if errs else None
    wrong = sum(1 for r in mine if r.state == "failed: wrong exact count")
    return [
        "`%s` over the %d formulas beyond the exact phase (%d runs):" % (
            setting_label(setting), len(files), len(subset)),
        "",
        "- answered: %d of %d (%.0f%%; target at least %.0f%%)" % (
            len(good), len(subset), 100 * share, 100 * TARGET_ANSWERED),
        "- median |log2 error|: %s (target at most %.1f)" % (
            "%.3f" % median if median is not None else "-", TARGET_MEDIAN_BITS),
        "- max |log2 error|: %s (target at most %.1f); beyond it: %d" % (
            "%.3f" % worst if worst is not None else "-", TARGET_MAX_BITS,
            sum(1 for e in errs if e > TARGET_MAX_BITS)),
        "- longest run: %.1f s; wrong exact counts: %d" % (
            max(r.seconds for r in mine), wrong),
    ]


def write_study(path, command, rows, settings, budgets):
    """study.md: the command, the tables per family and over all, the
    answers per formula, and the targets for each budget setting."""
    out = ["# Settings study", "", "Made by", "", "```sh", command, "```", ""]
    for heading, subset in family_sections(rows):
        out.append(heading)
        out += table(subset, settings)
        out.append("")
    out.append("### per formula\n")
    out.append("| formula | vars | setting | answered | \\|log2 error\\| per seed | "
               "times (s) |")
    out.append("|---|---:|---|---:|---|---|")
    for f in sorted({r.file for r in rows}):
        for s in settings:
            mine = sorted((r for r in rows if r.file == f and r.setting == s),
                          key=lambda r: r.seed)
            if not mine:
                continue
            out.append("| %s | %d | `%s` | %d of %d | %s | %s |" % (
                f, mine[0].vars, setting_label(s), sum(1 for r in mine if answered(r)),
                len(mine),
                " ".join("%.2f" % abs(r.log2_error) if answered(r) else "-" for r in mine),
                " ".join("%.0f" % r.seconds for r in mine)))
    out.append("")
    for b in budgets:
        out.append("### targets\n")
        out += target_lines(rows, b)
        out.append("")
    with open(path, "w") as f:
        f.write("\n".join(out))
