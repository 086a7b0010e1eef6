"""The suite's figures, one PNG each, drawn with matplotlib (Debian's
python3-matplotlib):

  error-per-formula.png  log2(estimate / exact) for every formula, grouped by
                         family, with bands at 1 and 2 bits and a strip that
                         marks the runs without an estimate
  cactus.png             formulas answered (at all, and within an error)
                         against the time limit, as competitions report
  time-per-formula.png   the wall time of every run

A series is one setting of morvane, or the counter it is compared with; it
keeps its colour and marker in every figure.
"""

import math
import os

from . import logformat
from .reports import setting_label

ERROR_PLOT = "error-per-formula.png"
CACTUS_PLOT = "cactus.png"
TIME_PLOT = "time-per-formula.png"
MARKERS = "osD^v<>"
# Sized to be read at the width of a README page (about 900 pixels): the
# fonts stay above 8 pixels when the 110 dpi figure is scaled down.
DPI = 110
WIDE = 12.0
TALL = 6.0


def _pyplot():
    # Imported on first use: the reports and the other tools need no display
    # and no matplotlib.
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def series_of(rows, settings, compares=None, compare_label="compare"):
    """(label, runs) for each setting, in the given order, then the other counter."""
    series = [(setting_label(s), [r for r in rows if r.setting == s]) for s in settings]
    if compares is not None:
        series.append((compare_label, list(compares.values())))
    return series


def answered(run, max_error=None):
    """Whether a run gave an estimate, and with max_error one within
    max_error bits of the exact count."""
    if not run.ok or run.log2_error is None:
        return False
    return max_error is None or abs(run.log2_error) <= max_error


def answer_times(runs, max_error=None):
    """The sorted wall times of the runs that answered: the steps of a
    cactus curve."""
    return sorted(r.seconds for r in runs if answered(r, max_error))


def answered_within(runs, limit, max_error=None):
    """Formulas answered within a time limit, averaged over the seeds.

    A run answers within limit when it gave an estimate (within max_error
    bits) in at most limit seconds: the count a competition would report
    had it stopped every run at that limit. With several seeds each
    (formula, seed) run counts 1/seeds."""
    seeds = len({r.seed for r in runs}) or 1
    return sum(1 for t in answer_times(runs, max_error) if t <= limit) / seeds


def no_estimate_reason(run):
    """Why a run has no estimate to plot, in a few words, or None if it has one."""
    if run.ok and run.log2_error is not None:
        return None
    if run.timed_out:
        return "timed out"
    if run.state == "failed: no solution":
        return "no solution found"
    if run.state in ("failed: contradiction", "failed: estimate 0"):
        return "estimate 0, has models"
    return "error or refused"


REASON_MARKERS = {"timed out": "X", "no solution found": "x",
                  "estimate 0, has models": "v", "error or refused": "s"}


def _formula_order(rows):
    """Formulas grouped by family (families by name), each family by exact
    count: [(family, [file, ...]), ...]."""
    families = {}
    exact_of = {}
    for r in rows:
        families.setdefault(r.family, set()).add(r.file)
        exact_of[r.file] = r.exact
    return [(family, sorted(files, key=lambda f: (logformat.log2(exact_of[f]), f)))
            for family, files in sorted(families.items())]


def _offsets(count):
    """Each series in its own slot around the formula, side by side."""
    return [(n - (count - 1) / 2) * 0.8 / max(count, 1) for n in range(count)]


def _seeds_text(rows):
    seeds = sorted({r.seed for r in rows})
    return "seed %d" % seeds[0] if len(seeds) == 1 else "%d seeds" % len(seeds)


def _short(file):
    """A formula's name as the figures print it: its file name without the
    usual extensions."""
    for ext in (".gz", ".xz", ".bz2", ".zst"):
        if file.endswith(ext):
            file = file[:-len(ext)]
    return file[:-4] if file.endswith(".cnf") else file


def _name_width(count):
    """Figure width for count formula names side by side, each readable."""
    return max(WIDE, 3.5 + 0.2 * count)


def _stop_of(label, time_limit):
    """Where the suite stopped the runs of a series: a budget series of
    morvane-mc at its budget plus the suite's grace, others at the time
    limit."""
    from .results import budget_seconds
    from .running import BUDGET_GRACE
    budget = budget_seconds(label)
    return (budget, budget + BUDGET_GRACE) if budget is not None else (None, time_limit)


def draw_error_plot(series, time_limit):
    """The figure of write_error_plot, for the caller to save or look at."""
    plt = _pyplot()
    all_runs = [r for _, runs in series for r in runs]
    groups = _formula_order(all_runs)
    position, x = {}, 0
    for _, files in groups:
        for f in files:
            position[f] = x
            x += 1
    count = x
    errors = [abs(r.log2_error) for r in all_runs
              if r.log2_error is not None and math.isfinite(r.log2_error) and r.ok]
    # Wide enough for the largest error, but past 8 bits (a factor 256) an
    # error is just far off: such points sit on the edge as arrows, so that
    # one outlier does not squeeze the 1- and 2-bit bands flat.
    bound = min(8.0, max(3.0, math.ceil(max(errors, default=0.0) + 0.5)))
    # The strip of runs without an estimate only where there are such runs.
    reasons_seen = {no_estimate_reason(r) for r in all_runs} - {None}

    width = _name_width(count)
    if reasons_seen:
        fig, (strip, ax) = plt.subplots(
            2, 1, sharex=True, figsize=(width, TALL + 0.3 * len(series)),
            gridspec_kw={"height_ratios": [0.5 + 0.35 * len(series), 6], "hspace": 0.05})
        top = strip
    else:
        fig, ax = plt.subplots(figsize=(width, TALL))
        strip, top = None, ax
    for _, files in groups[1:]:
        for axis in (ax, strip):
            if axis is not None:
                axis.axvline(position[files[0]] - 0.5, color="0.6", linewidth=0.8, zorder=1)
    ax.axhspan(-2, 2, color="tab:green", alpha=0.10, zorder=0, label="within 2 bits")
    ax.axhspan(-1, 1, color="tab:green", alpha=0.18, zorder=0, label="within 1 bit")
    ax.axhline(0, color="black", linewidth=0.8)

    off_scale = False
    for n, ((label, runs), offset) in enumerate(zip(series, _offsets(len(series)))):
        color = "C%d" % n
        inside = [(position[r.file] + offset, r.log2_error) for r in runs
                  if no_estimate_reason(r) is None and abs(r.log2_error) <= bound]
        above = [position[r.file] + offset for r in runs
                 if no_estimate_reason(r) is None and r.log2_error > bound]
        below = [position[r.file] + offset for r in runs
                 if no_estimate_reason(r) is None and r.log2_error < -bound]
        ax.scatter([p[0] for p in inside], [p[1] for p in inside], s=22, alpha=0.8,
                   color=color, marker=MARKERS[n % len(MARKERS)], label=label, zorder=3)
        for xs, y, arrow in ((above, bound, r"$\uparrow$"), (below, -bound, r"$\downarrow$")):
            if xs:
                off_scale = True
                ax.scatter(xs, [y] * len(xs), s=90, color=color, marker=arrow, zorder=3,
                           clip_on=False)
        if strip is not None:
            row = len(series) - 1 - n
            for reason, marker in REASON_MARKERS.items():
                xs = [position[r.file] + offset for r in runs if no_estimate_reason(r) == reason]
                if xs:
                    strip.scatter(xs, [row] * len(xs), s=30, color=color, marker=marker,
                                  zorder=3)
    if off_scale:
        ax.scatter([], [], s=90, color="0.3", marker=r"$\uparrow$",
                   label="beyond %g bits" % bound)

    if strip is not None:
        for reason, marker in REASON_MARKERS.items():
            if reason in reasons_seen:
                strip.scatter([], [], color="0.3", marker=marker, label=reason)
        strip.set_ylim(-0.7, len(series) - 0.3)
        strip.set_yticks(range(len(series)))
        strip.set_yticklabels([label for label, _ in reversed(series)], fontsize=9)
        strip.tick_params(axis="x", bottom=False)
        strip.legend(fontsize=9, loc="center left", bbox_to_anchor=(1.005, 0.5), frameon=False,
                     title="no estimate", title_fontsize=9)
    # The families name the groups above the figure, the formulas stand
    # below it, each under its own points.
    families = top.secondary_xaxis("top")
    # Centred over its formulas, or, where a family's name is wider than
    # their columns, slanted up from the group's first column.
    crowded = any(len(family) * 0.075 > len(files) * 0.2 for family, files in groups)
    families.set_xticks([position[files[0]] - 0.4 if crowded else
                         (position[files[0]] + position[files[-1]]) / 2 for _, files in groups])
    families.set_xticklabels([family for family, _ in groups], fontsize=9,
                             rotation=25 if crowded else 0, ha="left" if crowded else "center",
                             rotation_mode="anchor")
    families.tick_params(axis="x", length=0)
    top.set_title("Error of the estimate per formula (%s, limit %g s per run)"
                  % (_seeds_text(all_runs), time_limit), fontsize=12, pad=22)

    ax.set_ylim(-bound, bound)
    ax.set_xlim(-0.6, count - 0.4)
    ax.set_ylabel("log2(estimate / exact count)  (bits)", fontsize=10)
    ax.set_xlabel("formula, grouped by family and sorted by exact count within it",
                  fontsize=10)
    order = sorted(position, key=position.get)
    ax.set_xticks([position[f] for f in order])
    ax.set_xticklabels([_short(f) for f in order], rotation=90, fontsize=8)
    ax.legend(fontsize=9, loc="center left", bbox_to_anchor=(1.005, 0.5), frameon=False)
    ax.grid(axis="y", color="0.85", linewidth=0.6)
    return fig


def write_error_plot(path, series, time_limit):
    _save(draw_error_plot(series, time_limit), path)


def draw_cactus_plot(series, time_limit, max_error):
    """The figure of write_cactus_plot."""
    plt = _pyplot()
    from matplotlib import ticker
    all_runs = [r for _, runs in series for r in runs]
    formulas = len({r.file for r in all_runs})
    times = [t for _, runs in series for t in answer_times(runs)]
    stops = [_stop_of(label, time_limit) for label, _ in series]
    # The log axis starts a little below the fastest answer and ends at the
    # latest stop that a run may have reached.
    end = max([time_limit] + times + [b for b, _ in stops if b is not None])
    start = max(1e-3, min(times, default=time_limit) / 1.5)
    if start >= end:
        start = end / 10
    fig, ax = plt.subplots(figsize=(WIDE * 0.7, TALL))
    for n, (label, runs) in enumerate(series):
        color = "C%d" % n
        for max_err, style, text in ((None, "--", "answered"),
                                     (max_error, "-", "within %g bit%s" % (
                                         max_error, "" if max_error == 1 else "s"))):
            steps = answer_times(runs, max_err)
            seeds = len({r.seed for r in runs}) or 1
            xs = [start] + steps + [end]
            ys = [0] + [(k + 1) / seeds for k in range(len(steps))] + [len(steps) / seeds]
            ax.step(xs, ys, where="post", color=color, linestyle=style,
                    linewidth=1.8 if style == "-" else 1.3, label="%s: %s" % (label, text))
    ax.axhline(formulas, color="0.4", linestyle=":", linewidth=1.0)
    ax.text(start * 1.05, formulas, " %d formulas" % formulas, ha="left", va="bottom",
            fontsize=9, color="0.3")
    # Each series' own end: the suite's time limit for morvane's runs (and
    # the compared counter's), the budget that morvane-mc keeps by itself
    # for a budget series.
    if any(budget is None for budget, _ in stops):
        ax.axvline(time_limit, color="red", linestyle=":", linewidth=1.2,
                   label="time limit per run (%g s)" % time_limit)
    for n, (budget, _) in enumerate(stops):
        if budget is not None:
            ax.axvline(budget, color="C%d" % n, linestyle="-.", linewidth=1.2,
                       label="budget %g s" % budget)
    ax.set_xscale("log")
    _log_ticks(ax.xaxis, ticker)
    ax.set_xlim(start, end * 1.05)
    ax.set_ylim(0, formulas * 1.08 + 0.5)
    ax.set_xlabel("time limit per run (s, log scale)", fontsize=10)
    seeds = len({r.seed for r in all_runs})
    ax.set_ylabel("formulas answered" + (" (mean over %d seeds)" % seeds if seeds > 1 else ""),
                  fontsize=10)
    ax.set_title("Formulas answered within a time limit (%s)" % _seeds_text(all_runs),
                 fontsize=12)
    ax.grid(which="both", color="0.9", linewidth=0.6)
    # Beside the axes: a fast counter's curve fills the upper left and a slow
    # one's the lower right, so no corner inside stays free.
    ax.legend(fontsize=9, loc="center left", bbox_to_anchor=(1.01, 0.5), frameon=False)
    return fig


def write_cactus_plot(path, series, time_limit, max_error):
    _save(draw_cactus_plot(series, time_limit, max_error), path)


def _log_ticks(axis, ticker):
    """Labelled ticks at 1, 2 and 5 times the powers of ten, so that an axis
    spanning less than a decade still has several."""
    axis.set_major_locator(ticker.LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
    axis.set_major_formatter(ticker.FuncFormatter(lambda v, _: "%g" % v))
    axis.set_minor_formatter(ticker.NullFormatter())


def draw_time_plot(series, time_limit):
    """The figure of write_time_plot."""
    plt = _pyplot()
    from matplotlib import ticker
    all_runs = [r for _, runs in series for r in runs]
    exact_of = {r.file: r.exact for r in all_runs}
    formulas = sorted(exact_of, key=lambda f: (logformat.log2(exact_of[f]), f))
    position = {f: i for i, f in enumerate(formulas)}
    fig, ax = plt.subplots(figsize=(_name_width(len(formulas)), TALL))
    late_seen = False
    for n, ((label, runs), offset) in enumerate(zip(series, _offsets(len(series)))):
        done = [r for r in runs if not r.timed_out]
        late = [r for r in runs if r.timed_out]
        ax.scatter([position[r.file] + offset for r in done], [r.seconds for r in done],
                   s=18, alpha=0.8, color="C%d" % n, marker=MARKERS[n % len(MARKERS)],
                   label=label)
        if late:
            ax.scatter([position[r.file] + offset for r in late], [r.seconds for r in late],
                       s=40, marker="x", color="red",
                       label=None if late_seen else "stopped at its limit")
            late_seen = True
    ax.set_yscale("log")
    stops = [_stop_of(label, time_limit) for label, _ in series]
    if any(budget is None for budget, _ in stops):
        ax.axhline(time_limit, color="red", linewidth=0.8, linestyle="--",
                   label="time limit per run (%g s)" % time_limit)
    for n, (budget, _) in enumerate(stops):
        if budget is not None:
            ax.axhline(budget, color="C%d" % n, linewidth=0.8, linestyle="-.",
                       label="budget %g s" % budget)
    _log_ticks(ax.yaxis, ticker)
    ax.set_xlim(-0.6, len(formulas) - 0.4)
    ax.set_xticks(range(len(formulas)))
    ax.set_xticklabels([_short(f) for f in formulas], rotation=90, fontsize=8)
    ax.set_xlabel("formula, sorted by exact count", fontsize=10)
    ax.set_ylabel("wall time (s, log scale)", fontsize=10)
    ax.set_title("Wall time per formula (%s)" % _seeds_text(all_runs), fontsize=12)
    ax.grid(axis="y", which="both", color="0.9", linewidth=0.6)
    ax.legend(fontsize=9, loc="center left", bbox_to_anchor=(1.005, 0.5), frameon=False)
    return fig


def write_time_plot(path, series, time_limit):
    _save(draw_time_plot(series, time_limit), path)


def _save(fig, path):
    fig.savefig(path, dpi=DPI, bbox_inches="tight")
    _pyplot().close(fig)


def write_plots(out_dir, series, time_limit, max_error=1.0):
    """Writes the three figures of a suite into out_dir; returns their paths."""
    paths = [os.path.join(out_dir, name) for name in (ERROR_PLOT, CACTUS_PLOT, TIME_PLOT)]
    write_error_plot(paths[0], series, time_limit)
    write_cactus_plot(paths[1], series, time_limit, max_error)
    write_time_plot(paths[2], series, time_limit)
    return paths
