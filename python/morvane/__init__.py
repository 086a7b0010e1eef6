"""The Python side of morvane: reading its log, running it over formulas
with known counts, and reporting how close its estimates come.

  logformat      morvane's log and numbers too large for a double
  counterreport  a bundled exact counter's count, only from a whole report
  manifest       formula folders and their COUNTS.tsv
  running        child processes with a time limit, in a process group of
                 their own, and morvane's working files in /tmp
  budget         morvane-mc's time budget: an exact count, then morvane
  cubes          a formula cut into pieces: cubes, propagation, components
  pieces         the exact phase's pieces counted over an engine, with
                 records, and one piece as an engine's task
  schedule       the budget's estimate phase: setting, seeds, hand-off and
                 the mean of the logarithms of several estimates
  results        RunResult, one run's outcome, and results.tsv
  tasks          a suite's runs as tasks, the run configuration, records and
                 job files
  engines        where the tasks run: local, parallel (GNU parallel) and
                 slurm, one module each
  reports        the progress line and the text and markdown tables
  plots          the figures
  study          bench/study's tables of settings per family, and its targets
  version        the version and commit that --version prints
  locations      where the programs lie: a build folder or an installed copy
  formulafile    compressed formula files, decompressed for morvane
  api            count() and Counter: counting from a program

The entry points bench/suite, bench/study, bench/counters and tools/morvane-mc find this
package as python/ beside their own folder.
"""

import sys

# Exact counts of the manifests run to thousands of digits, beyond the
# default limit on converting between int and str.
if hasattr(sys, "set_int_max_str_digits"):
    sys.set_int_max_str_digits(0)

from .api import Counter, CountError, Estimate, MorvaneError, UnsupportedTrack, count  # noqa: E402,F401
