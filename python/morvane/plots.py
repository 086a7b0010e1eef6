"""The suite's figures, drawn with matplotlib (Debian's python3-matplotlib)."""

from . import logformat
from .reports import setting_label

MARKERS = "os^vD<>"


def _pyplot():
    # Imported on first use: the reports and the other tools need no display
    # and no matplotlib.
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def series_of(rows, settings, compares=None):
    """(label, runs) for each setting, in the given order, then the other counter."""
    series = [(setting_label(s), [r for r in rows if r.setting == s]) for s in settings]
    if compares is not None:
        series.append(("compare", list(compares.values())))
    return series


def write_plot(path, rows, settings, compares, time_limit):
    """Estimate against exact count, and the wall time per formula."""
    plt = _pyplot()
    series = series_of(rows, settings, compares)
    exact_of = {r.file: r.exact for r in rows}
    formulas = sorted(exact_of, key=lambda f: (logformat.log2(exact_of[f]), f))
    position = {f: i for i, f in enumerate(formulas)}

    # Room for one readable file name per formula under the time panel.
    fig, (left, right) = plt.subplots(
        1, 2, figsize=(max(14, 7 + 0.13 * len(formulas)), 6),
        gridspec_kw={"width_ratios": [1, max(1, 0.019 * len(formulas))]})
    xs_all = []
    for n, (label, items) in enumerate(series):
        pts = [(logformat.log2(exact_of[r.file]), logformat.log2(r.estimate))
               for r in items if r.ok and r.estimate > 0 and exact_of[r.file] > 0]
        xs_all += [p[0] for p in pts]
        left.scatter([p[0] for p in pts], [p[1] for p in pts], s=18, alpha=0.7,
                     marker=MARKERS[n % 7], label=label)
        # Side by side: each series in its own slot around the formula.
        offset = (n - (len(series) - 1) / 2) * 0.8 / max(len(series), 1)
        ok = [r for r in items if not r.timed_out]
        late = [r for r in items if r.timed_out]
        right.scatter([position[r.file] + offset for r in ok], [r.seconds for r in ok],
                      s=18, alpha=0.7, marker=MARKERS[n % 7], label=label)
        if late:
            right.scatter([position[r.file] + offset for r in late],
                          [r.seconds for r in late], s=40, marker="x", color="red",
                          label="timed out" if n == 0 else None)
    lo, hi = (min(xs_all), max(xs_all)) if xs_all else (0.0, 1.0)
    line = [lo - 1, hi + 1]
    left.fill_between(line, [v - 1 for v in line], [v + 1 for v in line], color="grey",
                      alpha=0.2, label="within a factor 2")
    left.plot(line, line, color="black", linewidth=0.8)
    left.set_xlabel("log2(exact count)")
    left.set_ylabel("log2(estimate)")
    left.set_title("estimate against exact count")
    left.legend(fontsize=8)
    right.set_yscale("log")
    right.axhline(time_limit, color="red", linewidth=0.6, linestyle="--")
    right.set_xticks(range(len(formulas)))
    right.set_xticklabels(formulas, rotation=90, fontsize=6)
    right.set_ylabel("wall time (s)")
    right.set_title("wall time per formula (limit %g s)" % time_limit)
    right.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
