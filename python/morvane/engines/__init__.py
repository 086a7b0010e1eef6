"""Where the tasks of a suite run: here (local), as a Slurm job array
(slurm), or through GNU parallel on this machine or over ssh hosts
(parallel).

Every engine runs the same tasks (see tasks.py) and gets back the same
records in the output folder, which the suite then merges; so the tables
and the plot do not depend on the engine. The slurm and parallel engines
start each task as `suite --run-task JOB INDEX` on its node, so the
formula folder, the build folder and the output folder must have the same
paths on every node.

  common    which tasks need a run, the merge, SIGTERM taken as ^C
  local     a pool of threads here
  parallel  GNU parallel, here or over ssh hosts
  slurm     job arrays on a Slurm cluster
"""

import shlex

from . import parallel, slurm
from .common import EngineError, Plan, Terminated, job_name, merge, stopped_from_outside, \
    take_stop
from .local import run_local
from .parallel import parallel_command, run_parallel
from .slurm import (JOB_NAME, PREVIOUS_JOB, max_array_size, print_sbatch_commands, run_slurm,
                    sbatch_commands, scancel, slurm_time, task_limit, write_slurm_script)

ENGINES = ("local", "slurm", "parallel")

__all__ = ["ENGINES", "EngineError", "JOB_NAME", "PREVIOUS_JOB", "Plan", "add_arguments",
           "check_arguments", "job_name", "max_array_size", "merge", "parallel_command",
           "print_sbatch_commands", "run_local", "run_parallel", "run_slurm",
           "sbatch_commands", "scancel", "slurm_time", "stopped_from_outside", "take_stop",
           "task_limit", "Terminated", "write_slurm_script"]


def add_arguments(p):
    g = p.add_argument_group("engines (where the runs go)")
    g.add_argument("--engine", choices=ENGINES, default="local",
                   help="local (default): runs here; slurm: one Slurm job array; "
                        "parallel: GNU parallel here or over ssh hosts")
    g.add_argument("--merge-only", action="store_true",
                   help="run nothing: merge the records already in --out")
    g.add_argument("--rerun-changed", action="store_true",
                   help="rerun the tasks whose records were made by another build, "
                        "other options or another time limit (else the suite stops)")
    slurm.add_arguments(p)
    parallel.add_arguments(p)


def check_arguments(p, args):
    for name in ("sbatch_args", "parallel_args"):
        try:
            shlex.split(getattr(args, name))
        except ValueError as e:
            p.error("cannot split --%s: %s" % (name.replace("_", "-"), e))
    slurm.check_arguments(p, args)
    parallel.check_arguments(p, args)
