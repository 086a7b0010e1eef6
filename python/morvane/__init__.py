"""The Python side of morvane: reading its log, running it over formulas
with known counts, and reporting how close its estimates come.

  logformat  morvane's log and numbers too large for a double
  manifest   formula folders and their COUNTS.tsv
  running    child processes with a time limit, in a process group of their own
  results    RunResult, one run's outcome, and results.tsv
  reports    the text and markdown tables
  plots      the figures
  api        count() and Counter: counting from a program

The entry points bench/suite, bench/counters and tools/morvane-mc find this
package as python/ beside their own folder.
"""

import sys

# Exact counts of the manifests run to thousands of digits, beyond the
# default limit on converting between int and str.
if hasattr(sys, "set_int_max_str_digits"):
    sys.set_int_max_str_digits(0)

from .api import Counter, CountError, Estimate, MorvaneError, UnsupportedTrack, count  # noqa: E402,F401
