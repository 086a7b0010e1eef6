"""The runs of a suite as tasks that any engine can hand to any node.

A task is one run: morvane on one formula with one seed and one setting, or
the compared counter on one formula with one seed. Its id is made of the
formula, the seed and the setting, so the same suite command gives the same
ids every time, and a task's record is found again by its id alone.

In the output folder (which every node must see under the same path):

  jobs/NAME.json          a batch of tasks as the engines hand them out: the
                          configuration of the runs and the tasks, by index
  logs/ID.log, ID.err     the run's standard output and standard error
  records/ID.json         the task's record: how the run ended, and the
                          build and settings it ran with

A task writes its log and then its record under temporary names and renames
each into place, so that a task killed at any moment, or run twice at once,
leaves a whole record or none: a present record always describes a run that
ended, and its log beside it is that run's.
"""

import datetime
import hashlib
import json
import math
import os
import re
import signal
import socket
import subprocess
import sys
import threading
from dataclasses import asdict, dataclass, fields
from decimal import Decimal

from . import results, running, taskruns
from .manifest import Formula
from .results import COMPARE, MORVANE, RunResult

JOB_VERSION = 1
RECORD_VERSION = 1
# The programs whose bytes make a build: morvane and the counters it runs.
BUILD_PROGRAMS = ("morvane", "cachet", "relsat", "pairtally")


@dataclass
class Task:
    counter: str          # MORVANE or COMPARE
    formula: Formula
    seed: int
    setting: str = ""     # morvane's setting; "" for its defaults and for COMPARE

    @property
    def id(self):
        tail = "compare" if self.counter == COMPARE else running.slug(self.setting)
        return "%s.seed%d.%s" % (self.formula.file, self.seed, tail)


def make_tasks(formulas, seeds, settings, compare):
    """Every run of a suite, in the order a local run starts them."""
    tasks = [Task(MORVANE, f, seed, s) for f in formulas for s in settings for seed in seeds]
    if compare:
        tasks += [Task(COMPARE, f, seed) for f in formulas for seed in seeds]
    return tasks


def clashing_ids(tasks):
    """Pairs of tasks whose ids agree (settings that differ only in what
    the id leaves out, such as blanks), which would share a record."""
    seen, clashes = {}, []
    for t in tasks:
        if t.id in seen:
            clashes.append((seen[t.id], t))
        seen.setdefault(t.id, t)
    return clashes


# --- the configuration of the runs, and what a record must agree with -----

def build_digest(build_dir):
    """sha256 over morvane and the counter programs beside it: two builds
    with the same digest give the same logs."""
    h = hashlib.sha256()
    for name in BUILD_PROGRAMS:
        path = os.path.join(build_dir, name)
        try:
            with open(path, "rb") as f:
                h.update(name.encode() + b"\0")
                for block in iter(lambda: f.read(1 << 20), b""):
                    h.update(block)
        except OSError:
            h.update(name.encode() + b"\0absent\0")
    return h.hexdigest()[:16]


def build_commit(build_dir):
    """The commit of the source tree that the build folder was configured
    from, "-dirty" when that tree has changes; "unknown" without git."""
    source = None
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    source = line.split("=", 1)[1].strip()
                    break
    except OSError:
        pass
    if not source:
        return "unknown"
    try:
        head = subprocess.run(["git", "-C", source, "rev-parse", "--short=12", "HEAD"],
                              capture_output=True, text=True, timeout=30)
        if head.returncode != 0:
            return "unknown"
        dirty = subprocess.run(["git", "-C", source, "status", "--porcelain",
                                "--untracked-files=no"], capture_output=True, text=True,
                               timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"
    return head.stdout.strip() + ("-dirty" if dirty.stdout.strip() else "")


@dataclass(frozen=True)
class RunConfig:
    """Everything a node needs to run a task, besides the task itself; a job
    file carries it to the nodes (see write_job)."""
    folder: str           # the formulas and COUNTS.tsv
    build_dir: str        # morvane and the counters it runs
    out: str              # logs, records and jobs
    cwd: str              # where the compared counter's command runs
    options: str          # morvane options for every run
    time_limit: float     # seconds per run
    keep_tmp: bool        # keep morvane's working files in /tmp
    compare: str | None   # the compared counter's command, with {seed} and {file}
    compare_regex: str    # its count is the first group
    commit: str           # the build's source commit, stated in the records
    build: str            # build_digest(build_dir)
    runner: tuple         # the command that runs one task of a job file (see run_job)

    def to_json(self):
        data = {"version": JOB_VERSION}
        data.update(asdict(self), runner=list(self.runner))
        return data

    @classmethod
    def from_json(cls, data):
        """ValueError for another suite's job file, KeyError for a field missing."""
        if data.get("version") != JOB_VERSION:
            raise ValueError("not a job file of this suite")
        values = {f.name: data[f.name] for f in fields(cls)}
        return cls(**dict(values, time_limit=float(values["time_limit"]),
                          runner=tuple(values["runner"])))


def make_config(*, folder, build_dir, out, options, time_limit, keep_tmp, compare,
                compare_regex, runner):
    """The configuration of a suite's runs, with the build's commit and digest.
    runner is the command that runs one task of a job file (see run_job)."""
    return RunConfig(folder=folder, build_dir=build_dir, out=out, cwd=os.getcwd(),
                     options=options, time_limit=float(time_limit), keep_tmp=keep_tmp,
                     compare=compare, compare_regex=compare_regex,
                     commit=build_commit(build_dir), build=build_digest(build_dir),
                     runner=tuple(runner))


def stamp(config, task):
    """What a record must agree with to stand for a run of task under
    config: the build (for morvane) or the command (for the other counter),
    the options and setting, the time limit and the exact count it is
    measured against. The commit is stated beside it: a commit that changes
    no program needs no new runs."""
    common = {"counter": task.counter, "seed": task.seed, "exact": str(task.formula.exact),
              "time_limit": config.time_limit}
    if task.counter == COMPARE:
        return dict(common, compare=config.compare, compare_regex=config.compare_regex,
                    cwd=config.cwd)
    return dict(common, build=config.build, options=config.options,
                setting=task.setting)


# --- records -----------------------------------------------------------------

def record_path(out, task_id):
    return os.path.join(out, "records", task_id + ".json")


def _part_name(path):
    """A temporary name beside path, of this process alone."""
    return "%s.part-%s-%d" % (path, socket.gethostname(), os.getpid())


def _json_value(value):
    if isinstance(value, Decimal):
        return str(value)
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    return value


def result_to_json(result):
    return {k: _json_value(v) for k, v in asdict(result).items()}


def result_from_json(data, formula):
    values = {f.name: data[f.name] for f in fields(RunResult) if f.name in data}
    if values.get("estimate") is not None:
        values["estimate"] = Decimal(values["estimate"])
    if isinstance(values.get("log2_error"), str):
        values["log2_error"] = float(values["log2_error"])
    # The formula's columns come from today's manifest; the stamp has made
    # sure that its exact count is the one the run was measured against.
    values.update(file=formula.file, family=formula.family, vars=formula.vars,
                  clauses=formula.clauses, exact=formula.exact)
    return RunResult(**values)


def write_atomically(path, text):
    part = _part_name(path)
    try:
        with open(part, "w") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(part, path)
    except BaseException:
        try:
            os.unlink(part)
        except OSError:
            pass
        raise


def write_record(config, task, result):
    record = {
        "version": RECORD_VERSION, "task": task.id, "stamp": stamp(config, task),
        "commit": config.commit, "host": socket.gethostname(),
        "finished": datetime.datetime.now(datetime.timezone.utc).strftime(
            "%Y-%m-%dT%H:%M:%SZ"),
        "result": result_to_json(result),
    }
    write_atomically(record_path(config.out, task.id), json.dumps(record, indent=1) + "\n")


@dataclass
class Record:
    stamp: dict
    commit: str
    result: RunResult


def read_record(out, task):
    """The task's record, or None when there is none (or one that cannot be
    read, which a rerun replaces)."""
    try:
        with open(record_path(out, task.id)) as f:
            data = json.load(f)
        if data.get("version") != RECORD_VERSION or data.get("task") != task.id:
            return None
        return Record(data["stamp"], data.get("commit", "unknown"),
                      result_from_json(data["result"], task.formula))
    except (OSError, ValueError, KeyError, TypeError, ArithmeticError):
        return None


# --- job files ---------------------------------------------------------------

def _task_json(task):
    f = task.formula
    return {"id": task.id, "counter": task.counter, "seed": task.seed,
            "setting": task.setting, "file": f.file, "family": f.family,
            "vars": f.vars, "clauses": f.clauses, "exact": str(f.exact)}


def _task_from_json(data):
    formula = Formula(file=data["file"], vars=data["vars"], clauses=data["clauses"],
                      exact=int(data["exact"]), family=data["family"])
    return Task(data["counter"], formula, data["seed"], data["setting"])


def write_job(config, tasks, name):
    """Writes jobs/NAME.json: the configuration and the tasks, which an
    engine runs by index. Returns its path."""
    folder = os.path.join(config.out, "jobs")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name + ".json")
    data = dict(config.to_json(), tasks=[_task_json(t) for t in tasks])
    write_atomically(path, json.dumps(data, indent=1) + "\n")
    return path


def read_job(path):
    with open(path) as f:
        data = json.load(f)
    try:
        config = RunConfig.from_json(data)
    except ValueError as e:
        raise ValueError("%s: %s" % (path, e)) from e
    return config, [_task_from_json(t) for t in data["tasks"]]


# --- running a task ----------------------------------------------------------

def _run(config, task, out_path, err_path, note):
    if task.counter == COMPARE:
        return running.run_compare(task.formula, config.folder, task.seed,
                                   config.compare, re.compile(config.compare_regex),
                                   out_path, err_path, config.time_limit, cwd=config.cwd,
                                   note=note)
    if results.budget_seconds(task.setting) is not None:
        return running.run_budget(task.formula, config.folder, task.seed, task.setting,
                                  config.options, config.build_dir, out_path, err_path,
                                  note=note)
    return running.run_morvane(task.formula, config.folder, task.seed, task.setting,
                               config.options, config.build_dir, out_path, err_path,
                               config.time_limit, config.keep_tmp, note=note)


# Set when the suite is being stopped: a run that ends from then on was
# killed by the stop, not by its own fault, and must leave no record, so
# that the next suite runs it again.
STOPPING = threading.Event()


def run_task(config, task, note=None):
    """Runs task and writes its log and record; returns its RunResult, or
    None when the suite was stopped while it ran. note goes to running.run."""
    logs = os.path.join(config.out, "logs")
    os.makedirs(logs, exist_ok=True)
    os.makedirs(os.path.join(config.out, "records"), exist_ok=True)
    final = [os.path.join(logs, task.id + ext) for ext in (".log", ".err")]
    parts = [_part_name(p) for p in final]
    try:
        try:
            result = _run(config, task, parts[0], parts[1], note)
        except running.Stopped:
            return None
        if STOPPING.is_set():
            return None
        for part, path in zip(parts, final):
            # A run that could not start (its formula unreadable) has no log.
            if os.path.exists(part):
                os.replace(part, path)
        write_record(config, task, result)
    finally:
        for part in parts:
            try:
                os.unlink(part)
            except OSError:
                pass
    return result


def _terminate(signum, frame):
    # Slurm's scancel and GNU parallel end a task with SIGTERM: the run's
    # process group goes with it, and so do its files in the node's /tmp,
    # and no record is written.
    # Engines repeat the signal; a second one must not cut the clean-up short.
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    running.kill_active(remove_files=True)
    raise SystemExit(128 + signum)


def _note_run(noted):
    """The note of a task's run, for end_tasks: its pid and start time, so
    that a pid taken since by another process is left alone, and the seed
    of its working file once known."""
    def note(pid, seed):
        noted.note(run=pid, started=running.start_time(pid), seed=seed)
    return note


def _end_run(entry):
    """Ends what a task's note names: its run, while the pid is still that
    run's, and the run's working files."""
    pid, seed = entry.get("run"), entry.get("seed")
    started = entry.get("started")
    if isinstance(pid, int) and pid > 0 and started is not None and \
            running.start_time(pid) == started:
        found = running.end_run(pid, find_seed=seed is None)
        if seed is None:
            seed = found
        # The run's lock on its working file goes only as it ends.
        running.wait_ended(pid)
    if isinstance(seed, int):
        running.remove_working_files(seed)
    return []


def end_tasks(folder):
    """After a stop, on this host: the tasks of the run whose folder this
    is, their runs and their runs' working files (taskruns.end_tasks)."""
    taskruns.end_tasks(folder, _end_run)


def run_job(job_path, index):
    """Runs task index of a job file: what an engine starts on a node.
    Exit status 0 when the task's record is written, whatever the run's
    outcome; 1 when the task could not be run at all."""
    signal.signal(signal.SIGTERM, _terminate)
    signal.signal(signal.SIGHUP, _terminate)
    # Noted in the run's folder, for the suite to end on every host what a
    # stop left running; GNU parallel over ssh may start a task after the
    # suite stopped it.
    noted = taskruns.TaskRun(taskruns.run_folder(job_path))
    try:
        os.makedirs(noted.folder, exist_ok=True)
    except OSError:
        noted = taskruns.TaskRun()
    noted.note()
    try:
        if noted.stopped():
            return 128 + signal.SIGTERM
        try:
            config, tasks = read_job(job_path)
            task = tasks[index]
        except (OSError, ValueError, KeyError, IndexError) as e:
            sys.stderr.write("suite: task %d of %s: %s\n" % (index, job_path, e))
            return 1
        try:
            run_task(config, task, _note_run(noted))
        except OSError as e:
            sys.stderr.write("suite: task %s: %s\n" % (task.id, e))
            return 1
        return 0
    finally:
        noted.leave()
