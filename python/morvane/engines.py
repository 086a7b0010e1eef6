"""Where the tasks of a suite run: here (local), as a Slurm job array
(slurm), or through GNU parallel on this machine or over ssh hosts
(parallel).

Every engine runs the same tasks (see tasks.py) and gets back the same
records in the output folder, which the suite then merges; so the tables
and the plot do not depend on the engine. The slurm and parallel engines
start each task as `suite --run-task JOB INDEX` on its node, so the
formula folder, the build folder and the output folder must have the same
paths on every node.
"""

import math
import os
import shlex
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor, as_completed

from . import running, tasks as tasklib
from .results import COMPARE, failed_run

ENGINES = ("local", "slurm", "parallel")
JOB_NAME = "morvane-suite"


class EngineError(Exception):
    """An engine that cannot run: its program missing, or a failed submission."""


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
    g = p.add_argument_group("slurm")
    g.add_argument("--partition", help="sbatch --partition")
    g.add_argument("--account", help="sbatch --account")
    g.add_argument("--slurm-time",
                   help="sbatch --time of each task (default: the time limit and 2 minutes)")
    g.add_argument("--mem", help="sbatch --mem of each task, such as 4G")
    g.add_argument("--sbatch-args", default="", help="further sbatch options, as one string")
    g.add_argument("--script-only", action="store_true",
                   help="write the job script and print the sbatch commands, submit nothing")
    g = p.add_argument_group("parallel")
    g.add_argument("--sshloginfile", default=":",
                   help="GNU parallel's ssh hosts file, or : for this machine (default)")
    g.add_argument("--retries", type=int, default=2,
                   help="tries of a task whose host fails, over ssh hosts (default: 2)")
    g.add_argument("--parallel-args", default="", help="further parallel options, as one string")


def check_arguments(p, args):
    for name in ("sbatch_args", "parallel_args"):
        try:
            shlex.split(getattr(args, name))
        except ValueError as e:
            p.error("cannot split --%s: %s" % (name.replace("_", "-"), e))
    if args.script_only and args.engine != "slurm":
        p.error("--script-only goes with --engine slurm")
    if args.retries < 1:
        p.error("--retries must be positive")
    if args.engine == "parallel" and args.sshloginfile != ":" and \
            not os.path.isfile(args.sshloginfile):
        p.error("no ssh hosts file %s" % args.sshloginfile)
    if args.sshloginfile != ":":
        args.sshloginfile = os.path.abspath(args.sshloginfile)


# --- which tasks need a run ------------------------------------------------

class Plan:
    def __init__(self, config, all_tasks):
        self.done, self.missing, self.changed = [], [], []
        for task in all_tasks:
            record = tasklib.read_record(config["out"], task)
            if record is None:
                self.missing.append(task)
            elif record.stamp != tasklib.stamp(config, task):
                self.changed.append((task, record))
            else:
                self.done.append(task)

    def describe_change(self, config):
        task, record = self.changed[0]
        now = tasklib.stamp(config, task)
        diffs = ["%s %r, now %r" % (k, record.stamp.get(k), now.get(k))
                 for k in sorted(set(now) | set(record.stamp))
                 if record.stamp.get(k) != now.get(k)]
        return "%s (made at commit %s: %s)" % (task.id, record.commit, "; ".join(diffs))


def merge(config, all_tasks):
    """The morvane runs in task order, and the other counter's runs keyed by
    (file, seed); a task without a record is a failed run."""
    rows, compares = [], {}
    for task in all_tasks:
        record = tasklib.read_record(config["out"], task)
        if record is not None and record.stamp == tasklib.stamp(config, task):
            result = record.result
        else:
            result = failed_run(task.formula, task.seed, task.setting, "failed: no record",
                                counter=task.counter)
        if task.counter == COMPARE:
            compares[(task.formula.file, task.seed)] = result
        else:
            rows.append(result)
    return rows, compares


def job_name():
    return time.strftime("%Y%m%d-%H%M%S", time.gmtime()) + "-%d" % os.getpid()


def _elapsed(start):
    seconds = int(time.monotonic() - start)
    return "%d:%02d" % (seconds // 60, seconds % 60)


class _Terminated(Exception):
    pass


def _raise_terminated(signum, frame):
    raise _Terminated()


class _OnTerminate:
    """Treats SIGTERM like ^C while an engine waits, so that a suite ended
    by a batch system or a kill cancels its runs as an interrupted one does."""

    def __enter__(self):
        self.old = signal.signal(signal.SIGTERM, _raise_terminated)
        return self

    def __exit__(self, *exc):
        signal.signal(signal.SIGTERM, self.old)
        return False


# --- local -------------------------------------------------------------------

def run_local(config, todo, jobs, progress):
    with ThreadPoolExecutor(max_workers=jobs) as pool, _OnTerminate():
        futures = {pool.submit(tasklib.run_task, config, t): t for t in todo}
        try:
            for fut in as_completed(futures):
                fut.result()
                progress.step(futures[fut].formula.file)
        except (KeyboardInterrupt, _Terminated):
            tasklib.STOPPING.set()
            for fut in futures:
                fut.cancel()
            running.kill_active()
            raise KeyboardInterrupt()


# --- GNU parallel --------------------------------------------------------------

def _runner_command(config, job_path):
    return " ".join(shlex.quote(a) for a in config["runner"] + ["--run-task", job_path])


def parallel_command(config, job_path, count, args, joblog):
    cmd = ["parallel", "--joblog", joblog, "--halt", "never"]
    if args.sshloginfile == ":":
        cmd += ["--sshlogin", ":"]
    else:
        cmd += ["--sshloginfile", args.sshloginfile, "--retries", str(args.retries)]
    if args.jobs_given:
        cmd += ["--jobs", str(args.jobs)]
    cmd += shlex.split(args.parallel_args)
    return cmd + [_runner_command(config, job_path) + " {}", ":::"] + \
        [str(i) for i in range(count)]


def _stop_group(proc, grace):
    """SIGTERM twice (GNU parallel stops starting jobs at the first and
    ends the running ones at the second), then SIGKILL to the group."""
    for _ in range(2):
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except OSError:
            return
        try:
            proc.wait(1.0)
            return
        except subprocess.TimeoutExpired:
            pass
    running.kill_group_after(proc, grace)


def run_parallel(config, job_path, todo, args, progress):
    joblog = os.path.join(config["out"], "jobs", os.path.basename(job_path)[:-5] + ".joblog")
    cmd = parallel_command(config, job_path, len(todo), args, joblog)
    try:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                start_new_session=True)
    except OSError as e:
        raise EngineError("cannot start GNU parallel: %s" % (e.strerror or e)) from e
    waiting = list(todo)
    with _OnTerminate():
        try:
            while True:
                ended = proc.poll() is not None
                still = []
                for t in waiting:
                    if os.path.exists(tasklib.record_path(config["out"], t.id)):
                        progress.step(t.formula.file)
                    else:
                        still.append(t)
                waiting = still
                if ended:
                    break
                time.sleep(0.5)
        except (KeyboardInterrupt, _Terminated):
            _stop_group(proc, 30)
            raise KeyboardInterrupt()
    if proc.returncode != 0 or waiting:
        sys.stderr.write("suite: parallel: %d task%s left no record (see %s)\n" % (
            len(waiting), "" if len(waiting) == 1 else "s", joblog))


# --- Slurm -------------------------------------------------------------------

def slurm_time(limit):
    """sbatch's --time, as [D-]HH:MM:SS, for limit seconds."""
    seconds = int(math.ceil(limit))
    days, rest = divmod(seconds, 86400)
    text = "%02d:%02d:%02d" % (rest // 3600, rest % 3600 // 60, rest % 60)
    return ("%d-%s" % (days, text)) if days else text


def _slurm(argv, what):
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=120)
    except OSError as e:
        raise EngineError("cannot run %s: %s" % (argv[0], e.strerror or e)) from e
    except subprocess.TimeoutExpired as e:
        raise EngineError("%s did not answer within 2 minutes" % what) from e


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
    and the grace after it."""
    return max([args.time_limit] + [seconds + running.BUDGET_GRACE
                                    for seconds in getattr(args, "budget", [])])


def write_slurm_script(config, job_path, args):
    folder = os.path.join(config["out"], "slurm")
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
              'exec %s "$(( ${1:-0} + SLURM_ARRAY_TASK_ID ))"' % _runner_command(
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
                               _elapsed(self.start))
        sys.stderr.write(("\r" + line) if self.tty else (line + "\n"))
        sys.stderr.flush()

    def close(self):
        if self.tty:
            sys.stderr.write("\n")


def scancel(job_ids, wait=60.0):
    """Cancels the jobs and waits until none of their elements is left."""
    _slurm(["scancel"] + job_ids, "scancel")
    deadline = time.monotonic() + wait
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
    with _OnTerminate():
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
        except (KeyboardInterrupt, _Terminated, EngineError) as e:
            if job_ids:
                gone = scancel(job_ids)
                sys.stderr.write("\nsuite: cancelled slurm job%s %s%s\n" % (
                    "s" if len(job_ids) > 1 else "", ",".join(job_ids),
                    "" if gone else " (some elements are still ending)"))
            if isinstance(e, EngineError):
                raise
            raise KeyboardInterrupt()
    return True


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
                recorded[i] = os.path.exists(tasklib.record_path(config["out"], t.id))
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
        time.sleep(pause)
        # Polls come quickly while the first tasks start, then every few
        # seconds: squeue is a call to the cluster's controller.
        pause = min(pause * 1.25, 10.0)
    progress.close()
    # Slurm's own output of an element is kept only when it says something.
    for job in job_ids:
        for i in range(len(todo)):
            path = os.path.join(config["out"], "slurm", "%s_%d.out" % (job, i))
            try:
                if os.path.getsize(path) == 0:
                    os.unlink(path)
            except OSError:
                pass
