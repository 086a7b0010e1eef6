"""The slurm engine: the tasks of a job file go to the cluster as job
arrays (more than one when there are more tasks than its MaxArraySize), and
the suite watches squeue and the records until the arrays have ended, or
cancels them when it is interrupted."""

import math
import os
import shlex
import subprocess
import sys
import time

from .. import running, taskruns, tasks as tasklib
from ..taskruns import clean_up_left
from .common import EngineError, OnTerminate, Terminated, elapsed, runner_command

JOB_NAME = "morvane-suite"


def add_arguments(p):
    g = p.add_argument_group("slurm")
    g.add_argument("--partition", help="sbatch --partition")
    g.add_argument("--account", help="sbatch --account")
    g.add_argument("--slurm-time",
                   help="sbatch --time of each task (default: the time limit and 2 minutes)")
    g.add_argument("--mem", help="sbatch --mem of each task, such as 4G")
    g.add_argument("--sbatch-args", default="", help="further sbatch options, as one string")
    g.add_argument("--script-only", action="store_true",
                   help="write the job script and print the sbatch commands, submit nothing")


def check_arguments(p, args):
    if args.script_only and args.engine != "slurm":
        p.error("--script-only goes with --engine slurm")


def slurm_time(limit):
    """sbatch's --time, as [D-]HH:MM:SS, for limit seconds."""
    seconds = int(math.ceil(limit))
    days, rest = divmod(seconds, 86400)
    text = "%02d:%02d:%02d" % (rest // 3600, rest % 3600 // 60, rest % 60)
    return ("%d-%s" % (days, text)) if days else text


def _slurm(argv, what, timeout=120):
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    except OSError as e:
        raise EngineError("cannot run %s: %s" % (argv[0], e.strerror or e)) from e
    except subprocess.TimeoutExpired as e:
        raise EngineError("%s did not answer within %g s" % (what, timeout)) from e


def max_array_size():
    """The cluster's MaxArraySize: array indices run from 0 to one less."""
    got = _slurm(["scontrol", "show", "config"], "scontrol")
    if got.returncode != 0:
        raise EngineError("scontrol show config: %s" % (got.stderr.strip() or got.returncode))
    for line in got.stdout.splitlines():
        key, _, value = line.partition("=")
        if key.strip() == "MaxArraySize":
            return max(int(value.strip()), 1)
    return 1001  # Slurm's own default


def task_limit(args):
    """The longest a task may run: the time limit, or a budget run's budget
    and the graces after it."""
    return max([args.time_limit] + [seconds + running.BUDGET_GRACE + running.BUDGET_TERM_GRACE
                                    for seconds in getattr(args, "budget", [])])


def write_slurm_script(config, job_path, args):
    folder = os.path.join(config.out, "slurm")
    os.makedirs(folder, exist_ok=True)
    lines = ["#!/bin/sh",
             "#SBATCH --job-name=%s" % JOB_NAME,
             "#SBATCH --output=%s/%%A_%%a.out" % folder,
             "#SBATCH --ntasks=1",
             "#SBATCH --cpus-per-task=1",
             "#SBATCH --time=%s" % (args.slurm_time or slurm_time(task_limit(args) + 120))]
    for option, value in (("partition", args.partition), ("account", args.account),
                          ("mem", args.mem)):
        if value:
            lines.append("#SBATCH --%s=%s" % (option, value))
    lines += ["# Element i of an array submitted with first task F (the script's one",
              "# argument) runs task F + i of the job file.",
              'exec %s "$(( ${1:-0} + SLURM_ARRAY_TASK_ID ))"' % runner_command(
                  config, job_path)]
    path = job_path[:-5] + ".sbatch"
    tasklib.write_atomically(path, "\n".join(lines) + "\n")
    os.chmod(path, 0o755)
    return path


PREVIOUS_JOB = "{previous}"


def sbatch_commands(script, count, array_limit, args):
    """[(first task, sbatch command)]: one command per chunk of at most
    array_limit tasks, each with its first task as the script's argument.

    A throttle (--jobs) holds for one array only, so with it each later
    array waits for the one before (PREVIOUS_JOB stands for its id): the
    suite never has more than --jobs tasks running."""
    throttle = "%%%d" % args.jobs if args.jobs_given else ""
    commands = []
    for first in range(0, count, array_limit):
        n = min(array_limit, count - first)
        argv = ["sbatch", "--parsable", "--array=0-%d%s" % (n - 1, throttle)]
        if throttle and first:
            argv.append("--dependency=afterany:" + PREVIOUS_JOB)
        commands.append((first, argv + shlex.split(args.sbatch_args) + [script, str(first)]))
    return commands


def print_sbatch_commands(commands):
    chained = any(PREVIOUS_JOB in a for _, c in commands for a in c)
    for _, c in commands:
        if chained:
            # Each array's id is kept in $j for the dependency of the next.
            words = " ".join(shlex.quote(a.replace(PREVIOUS_JOB, "")) + "$j"
                             if PREVIOUS_JOB in a else shlex.quote(a) for a in c)
            print("  j=$(%s)" % words)
        else:
            print("  " + " ".join(shlex.quote(a) for a in c if a != "--parsable"))


def _squeue(job_ids):
    """{(job id, array index): state} of the jobs' elements still queued,
    or None when squeue gives no answer."""
    got = _slurm(["squeue", "--noheader", "--array", "--jobs=" + ",".join(job_ids),
                  "--format=%i %T"], "squeue")
    if got.returncode != 0:
        # Jobs that ended long ago are no longer known at all.
        return {} if "Invalid job id" in got.stderr else None
    states = {}
    for line in got.stdout.splitlines():
        ident, _, state = line.strip().partition(" ")
        job, _, index = ident.partition("_")
        if index.isdigit():
            states[(job, int(index))] = state
    return states


class SlurmProgress:
    def __init__(self, job_ids, total):
        self.job_ids = job_ids
        self.total = total
        self.start = time.monotonic()
        self.tty = sys.stderr.isatty()
        self.last = None

    def show(self, pending, running_, done, failed):
        counts = (pending, running_, done, failed)
        if counts == self.last and not self.tty:
            return
        self.last = counts
        line = "slurm job%s %s: %d tasks: %d pending, %d running, %d done, %d failed, " \
               "%s elapsed" % ("s" if len(self.job_ids) > 1 else "", ",".join(self.job_ids),
                               self.total, pending, running_, done, failed,
                               elapsed(self.start))
        sys.stderr.write(("\r" + line) if self.tty else (line + "\n"))
        sys.stderr.flush()

    def close(self):
        if self.tty:
            sys.stderr.write("\n")


def scancel(job_ids, wait=60.0, args=None):
    """Cancels the jobs and waits until none of their elements is left, no
    longer than the caller's bound allows (clean_up_left); False when some
    are still there."""
    try:
        _slurm(["scancel"] + job_ids, "scancel", clean_up_left(args, 120))
    except EngineError:
        return False
    deadline = time.monotonic() + clean_up_left(args, wait)
    while time.monotonic() < deadline:
        states = _squeue(job_ids)
        if states == {}:
            return True
        time.sleep(0.5)
    return False


def run_slurm(config, job_path, todo, args):
    """Submits the tasks and waits for them; False when it only wrote the
    script (--script-only)."""
    script = write_slurm_script(config, job_path, args)
    try:
        limit = max_array_size()
    except EngineError:
        if not args.script_only:
            raise
        limit = 1001  # no controller here to ask: Slurm's own default
    commands = sbatch_commands(script, len(todo), limit, args)
    if args.script_only:
        print("job script: %s" % script)
        print("submit with:")
        print_sbatch_commands(commands)
        print("then, once the jobs have ended, merge the records with the same suite "
              "command and --merge-only")
        return False
    job_ids, firsts = [], {}
    with OnTerminate() as stops:
        try:
            for first, c in commands:
                if job_ids:
                    c = [a.replace(PREVIOUS_JOB, job_ids[-1]) for a in c]
                got = _slurm(c, "sbatch")
                if got.returncode != 0:
                    raise EngineError("sbatch: %s" % (got.stderr.strip() or got.returncode))
                job = got.stdout.strip().split(";")[0]
                job_ids.append(job)
                firsts[job] = first
            _wait_slurm(config, todo, job_ids, firsts)
        except (KeyboardInterrupt, Terminated, EngineError) as e:
            if job_ids:
                with stops.clean_up():
                    gone = scancel(job_ids, args=args)
                    # A task that its node starts late runs nothing.
                    taskruns.end_round(args, job_path, config.runner,
                                       getattr(config, "end_tasks", tasklib.end_tasks))
                    sys.stderr.write("\nsuite: cancelled slurm job%s %s%s\n" % (
                        "s" if len(job_ids) > 1 else "", ",".join(job_ids),
                        "" if gone else " (some elements are still ending)"))
            if isinstance(e, EngineError):
                raise
            raise KeyboardInterrupt()
    try:
        os.rmdir(taskruns.run_folder(job_path))  # empty once every task ended
    except OSError:
        pass
    return True


def _sleep_watching(config, todo, recorded, seconds):
    """Sleeps for seconds, or until every task has its record. One listing
    of the records' folder a step, however many tasks there are."""
    deadline = time.monotonic() + seconds
    folder = os.path.dirname(tasklib.record_path(config.out, "x"))
    while True:
        try:
            names = set(os.listdir(folder))
        except OSError:
            names = set()
        for i, t in enumerate(todo):
            if not recorded[i]:
                recorded[i] = os.path.basename(tasklib.record_path(config.out, t.id)) in names
        left = deadline - time.monotonic()
        if all(recorded) or left <= 0:
            return
        time.sleep(min(0.25, left))


def _wait_slurm(config, todo, job_ids, firsts):
    progress = SlurmProgress(job_ids, len(todo))
    recorded = [False] * len(todo)
    failures, pause = 0, 1.0
    while True:
        states = _squeue(job_ids)
        if states is None:
            failures += 1
            if failures > 60:
                raise EngineError("squeue gives no answer")
            time.sleep(pause)
            continue
        failures = 0
        pending = running_ = failed = 0
        for i, t in enumerate(todo):
            if not recorded[i]:
                recorded[i] = os.path.exists(tasklib.record_path(config.out, t.id))
        queued = {}
        for (job, index), state in states.items():
            queued[firsts[job] + index] = state
        for i in range(len(todo)):
            if recorded[i]:
                continue
            state = queued.get(i)
            if state is None:
                failed += 1
            elif state == "PENDING":
                pending += 1
            else:
                running_ += 1
        done = sum(recorded)
        progress.show(pending, running_, done, failed)
        if not states:
            break
        # Polls come quickly while the first tasks start, then every few
        # seconds: squeue is a call to the cluster's controller. The records
        # are only files, watched in between: once every task has written
        # its own, the tasks are ending, and polls come quickly again until
        # the queue has let them go.
        _sleep_watching(config, todo, recorded, pause)
        pause = 0.5 if all(recorded) else min(pause * 1.25, 10.0)
    progress.close()
    # Slurm's own output of an element is kept only when it says something.
    for job in job_ids:
        for i in range(len(todo)):
            path = os.path.join(config.out, "slurm", "%s_%d.out" % (job, i))
            try:
                if os.path.getsize(path) == 0:
                    os.unlink(path)
            except OSError:
                pass
