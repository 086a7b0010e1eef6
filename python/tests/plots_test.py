#!/usr/bin/python3
"""The suite's figures as a reader meets them: what each names, where it
marks a limit, and that drawing them says nothing on the way.

  plots_test.py
"""

import os
import sys
import tempfile
import unittest
import warnings

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
from morvane import plots  # noqa: E402
from morvane.results import RunResult  # noqa: E402


def run(file, family, exact, setting="", seed=1, error=0.25, seconds=2.0, state="ok"):
    return RunResult(file=file, family=family, exact=exact, seed=seed,
                     setting=setting, state=state, log2_error=error if state == "ok" else None,
                     seconds=seconds)


FORMULAS = [("queens_6.cnf", "queens", 4), ("queens_8.cnf.gz", "queens", 92),
            ("grid_3x20.cnf", "grids", 1000), ("grid_6x6.cnf.xz", "grids", 10)]


def series(settings=("", "-sa 50 30"), fail=None):
    """One run per formula and setting, 1 to 4 s; fail: (file, state) of a
    run without an estimate."""
    out = []
    for setting in settings:
        runs = []
        for k, (file, family, exact) in enumerate(FORMULAS):
            state = fail[1] if fail and fail[0] == file and setting == settings[0] else "ok"
            runs.append(run(file, family, exact, setting, seconds=1.0 + k, state=state))
        out.append((setting or "defaults", runs))
    return out


def legend_texts(ax):
    legend = ax.get_legend()
    return [t.get_text() for t in legend.get_texts()] if legend else []


def labels(ticks):
    return [t.get_text() for t in ticks if t.get_text()]


class Figures(unittest.TestCase):
    def draw(self, draw, *args):
        """The figure, failing on any warning that drawing it gives."""
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            fig = draw(*args)
            with tempfile.TemporaryDirectory() as d:
                fig.savefig(os.path.join(d, "f.png"))
        self.assertEqual([str(w.message) for w in caught], [])
        self.addCleanup(plots._pyplot().close, fig)
        return fig

    def test_error_plot_names_formulas_and_families(self):
        fig = self.draw(plots.draw_error_plot, series(), 30)
        (ax,) = fig.axes  # every run has an estimate: no strip for the others
        # By family, then by exact count.
        self.assertEqual(labels(ax.get_xticklabels()),
                         ["grid_6x6", "grid_3x20", "queens_6", "queens_8"])
        (families,) = ax.child_axes
        self.assertEqual(labels(families.get_xticklabels()), ["grids", "queens"])

    def test_error_plot_strip_marks_runs_without_an_estimate(self):
        fig = self.draw(plots.draw_error_plot, series(fail=("queens_8.cnf.gz", "timed out")), 30)
        strip, ax = fig.axes
        self.assertEqual(legend_texts(strip), ["timed out"])
        self.assertEqual(strip.get_legend().get_title().get_text(), "no estimate")
        self.assertEqual(labels(strip.get_yticklabels()), ["-sa 50 30", "defaults"])

    def test_time_axis_has_labelled_ticks_within_one_decade(self):
        fig = self.draw(plots.draw_time_plot, series(), 30)
        ax = fig.axes[0]
        low, high = ax.get_ylim()
        shown = [t for t in ax.yaxis.get_majorticklocs() if low <= t <= high]
        self.assertGreaterEqual(len(shown), 3, shown)
        for tick in ax.get_xticklabels():
            self.assertGreaterEqual(tick.get_fontsize(), 8)
        self.assertEqual(labels(ax.get_xticklabels()),
                         ["queens_6", "grid_6x6", "queens_8", "grid_3x20"])

    def test_limits_are_each_series_own(self):
        budget = series(settings=("", "budget 20"))
        cactus = self.draw(plots.draw_cactus_plot, budget, 30, 1.0).axes[0]
        time = self.draw(plots.draw_time_plot, budget, 30).axes[0]
        for ax in (cactus, time):
            entries = legend_texts(ax)
            self.assertIn("time limit per run (30 s)", entries)
            self.assertIn("budget 20 s", entries)
            self.assertNotIn("stopped", ax.get_title())
        # Budget runs alone: no line for a time limit that none of them had.
        alone = series(settings=("budget 20",))
        entries = legend_texts(self.draw(plots.draw_cactus_plot, alone, 30, 1.0).axes[0])
        self.assertEqual([e for e in entries if "limit" in e or "budget 20 s" in e],
                         ["budget 20 s"])

    def test_write_plots_writes_the_three_files(self):
        with tempfile.TemporaryDirectory() as d:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                paths = plots.write_plots(d, series(fail=("grid_3x20.cnf", "failed: no solution")),
                                          30)
            self.assertEqual([str(w.message) for w in caught], [])
            for path in paths:
                with open(path, "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    unittest.main()
