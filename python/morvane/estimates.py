"""morvane-mc's estimate phase over an engine (--jobs, --engine): each of
the phase's independent runs, its hand-off stages and retries included, is
a task of its own on the engine and leaves its outcome and its log as a
record; the phase combines them as it combines the runs it makes itself
(budget.py).

In the output folder, beside the pieces' records (pieces.py):

  records/FORMULA-estimate-RUN.json  a run's outcome, its comment lines and
                                     the standard error it passes on
  jobs/NAME.json, NAME.cnf           the runs of one call as the slurm and
                                     parallel engines hand them out, and the
                                     formula as morvane reads it (removed
                                     when the phase ends)

RUN is a digest of what makes the run: its name, its seed, the user's
options and the budget. A record is taken again only when the user gave
-seed: the same command then makes the same runs, and a call that was
stopped or cut short keeps the estimates an earlier one finished. Without
-seed every call draws new seeds, so its records could never be met again;
they go when the phase ends.

Each run keeps the budget's clock: a task started late (in a queue) has
only what is left of it, and on the slurm and parallel engines a run ends
MARGIN seconds before the budget does, so that its record is in place when
the call gathers them.
"""

import hashlib
import json
import os
import signal
import sys
import threading
import time
from dataclasses import dataclass
from decimal import Decimal

from . import budget as budgetlib, pieces, taskruns, tasks as tasklib

JOB_KIND = "estimates"
MARGIN = pieces.GRACE
_STOPS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def run_count(asked, engine):
    """Runs of the phase on an engine: what the user asked for (--estimates),
    else one for each job the engine is given."""
    return asked if asked is not None else max(1, engine.jobs)


@dataclass
class Run:
    name: str
    seed: int
    first: bool   # the run whose standard error is passed on


def run_key(run, options, seconds):
    text = json.dumps([run.name, run.seed, list(options), repr(float(seconds))])
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def outcome_json(o):
    return dict(name=o.name, argv=o.argv, kind=o.kind, seconds=o.seconds, log10=o.log10,
                count=None if o.count is None else str(o.count), status=o.status,
                tries=getattr(o, "tries", None), steps=getattr(o, "steps", None))


def outcome_from_json(d):
    count = d.get("count")
    o = budgetlib.Outcome(d["name"], d.get("argv"), d["kind"], float(d["seconds"]),
                          d.get("log10"), None if count is None else Decimal(count),
                          d.get("status"))
    # Records written before these were kept have neither.
    if d.get("tries") is not None:
        o.tries = d["tries"]
    o.steps = d.get("steps")
    return o


class RunLines:
    """The comment lines of one run: kept for its record, and passed on at
    once to `live` when there is one."""

    def __init__(self, live=None):
        self.live = live
        self.lines = []

    def comment(self, text):
        self.lines.append(text)
        if self.live is not None:
            self.live.comment(text)

    def comments(self, texts):
        texts = list(texts)
        self.lines.extend(texts)
        if self.live is not None:
            self.live.comments(texts)

    def line(self, text):
        self.comment(text)


class PerThread:
    """The call's output while its own threads make runs: each thread's
    comment lines go out as before and into the lines of its run."""

    def __init__(self, out):
        self.out = out
        self.local = threading.local()

    def _run(self):
        return getattr(self.local, "run", None)

    def comment(self, text):
        run = self._run()
        (run or self.out).comment(text)

    def comments(self, texts):
        run = self._run()
        (run or self.out).comments(texts)

    def line(self, text):
        self.out.line(text)


# --- the phase, in the call ---------------------------------------------------------

class Phase:
    """The runs of the estimate phase over budget.engine; run() returns
    their Outcomes in the order of `runs`."""

    def __init__(self, budget, runs, seeded):
        self.budget = budget
        self.engine = budget.engine
        self.runs = runs
        self.seeded = seeded
        formula = pieces.formula_digest(budget.path)
        self.out_dir = os.path.abspath(self.engine.out) if self.engine.out else \
            pieces.default_out(formula)
        self.records = pieces.Records(self.out_dir, formula,
                                      tasklib.build_digest(budget.build_dir))
        self.records.check_folder()
        self.names = ["%s-estimate-%s" % (formula[:12], run_key(r, budget.user_options,
                                                                  budget.seconds))
                      for r in runs]
        self.made = []  # records of this call, removed at its end without -seed
        self.ran = {}   # run -> (start, end) in wall-clock seconds

    def path(self, k):
        return os.path.join(self.records.folder, self.names[k] + ".json")

    def stamp(self, run):
        return dict(name=run.name, seed=run.seed, options=list(self.budget.user_options),
                    seconds=float(self.budget.seconds))

    def reusable(self, k):
        data = taskruns.read_object(self.path(k))
        if data is None or data.get("version") != pieces.RECORD_VERSION or \
                data.get("kind") != JOB_KIND or data.get("formula") != self.records.formula or \
                data.get("build") != self.records.build or \
                data.get("stamp") != self.stamp(self.runs[k]):
            return None
        try:
            outcome = outcome_from_json(data["outcome"])
        except (KeyError, TypeError, ValueError, ArithmeticError):
            return None
        return (outcome, data) if outcome.kind == "estimate" else None

    def run(self):
        b, out = self.budget, self.budget.out
        outcomes = [None] * len(self.runs)
        reused = {}
        if self.seeded:
            for k in range(len(self.runs)):
                found = self.reusable(k)
                if found:
                    reused[k] = found
                    outcomes[k] = found[0]
        todo = [k for k in range(len(self.runs)) if k not in reused]
        jobs = self.engine.jobs
        out.comment("estimates on the %s engine: %d run%s, %d from records, %d job%s at a "
                    "time, records in %s" % (self.engine.engine, len(self.runs),
                                             "" if len(self.runs) == 1 else "s", len(reused),
                                             jobs, "" if jobs == 1 else "s", self.out_dir))
        for k in sorted(reused, key=lambda k: reused[k][1].get("ended", 0)):
            out.comment("phase %s: from the record %s of an earlier call"
                        % (self.runs[k].name, self.path(k)))
            out.comments(reused[k][1].get("lines", []))
        start = time.time()
        try:
            if todo and self.engine.engine == "local":
                self.run_here(todo, outcomes)
            elif todo:
                self.run_remote(todo, outcomes)
        finally:
            if not self.seeded:
                for path in self.made + [self.path(k) for k in todo]:
                    try:
                        os.unlink(path)
                    except OSError:
                        pass
        for k in todo:
            if outcomes[k] is None:
                outcomes[k] = budgetlib.Outcome(self.runs[k].name, None, "lost", b.elapsed())
        self.report(start, todo)
        return outcomes

    def report(self, start, todo):
        wall = time.time() - start
        ran = [self.ran[k] for k in todo if k in self.ran]
        text = "engine %s: %.2f s of wall time for %d run%s" % (
            self.engine.engine, wall, len(todo), "" if len(todo) == 1 else "s")
        if ran:
            # What the engine adds: the start of the runs, and the wait for
            # it to let the last one go.
            text += ", %.2f s in the runs, which started %.2f s to %.2f s after the phase; " \
                "it ended %.2f s after the last of them" % (
                    sum(e - s for s, e in ran), min(s for s, _ in ran) - start,
                    max(s for s, _ in ran) - start, start + wall - max(e for _, e in ran))
        self.budget.out.comment(text)

    def write(self, k, outcome, lines, stderr, started, ended):
        write_record(self.path(k), self.records, self.stamp(self.runs[k]), outcome, lines,
                     stderr, started, ended)
        self.made.append(self.path(k))

    # The local engine: threads of this call, as without an engine, each
    # run's lines echoed as it makes them.

    def run_here(self, todo, outcomes):
        b = self.budget
        shared = PerThread(b.out)
        slots = threading.Semaphore(self.engine.jobs)
        failures = []
        done = set()

        def one(k):
            try:
                with slots:
                    run = self.runs[k]
                    shared.local.run = RunLines(shared.out)
                    started = time.time()
                    try:
                        outcome = b.estimate(run.name, run.seed, first=run.first)
                    except OSError as e:  # the formula vanished: main() reports it
                        failures.append(e)
                        outcome = budgetlib.Outcome(run.name, None, "stopped", b.elapsed())
                    ended = time.time()
                    self.ran[k] = (started, ended)
                    outcomes[k] = outcome
                    if outcome.kind != "stopped" and b.signal is None:
                        self.write(k, outcome, shared.local.run.lines, "", started, ended)
            finally:
                done.add(k)
                b.wakeup.wake()

        b.out = shared
        try:
            threads = [threading.Thread(target=one, args=(k,)) for k in todo]
            for thread in threads:
                thread.start()
            # Not join(): a signal must reach the budget's handler meanwhile.
            b.wakeup.wait(lambda: len(done) == len(threads))
            for thread in threads:
                thread.join()
        finally:
            b.out = shared.out
        if b.signal is not None:
            raise budgetlib.Stopped()
        if failures:
            raise failures[0]

    # The slurm and parallel engines: a job file, the runs as its tasks,
    # their records gathered once the engine is done or the budget ends.

    def run_remote(self, todo, outcomes):
        from . import engines
        b = self.budget
        name = engines.job_name()
        folder = os.path.join(self.out_dir, "jobs")
        os.makedirs(folder, exist_ok=True)
        cnf = os.path.join(folder, name + ".cnf")
        job = os.path.join(folder, name + ".json")
        try:
            with open(b.for_morvane, "rb") as f:
                _copy_atomically(f, cnf)
            data = {"version": pieces.JOB_VERSION, "kind": JOB_KIND,
                    "formula": self.records.formula, "build": self.records.build,
                    "build_dir": b.build_dir, "out": self.out_dir, "cnf": cnf,
                    "seconds": b.seconds, "start": time.time() - b.elapsed(),
                    "margin": MARGIN, "options": list(b.user_options),
                    "runs": [dict(name=self.runs[k].name, seed=self.runs[k].seed,
                                  first=self.runs[k].first, record=self.names[k])
                             for k in todo]}
            tasklib.write_atomically(job, json.dumps(data) + "\n")
            todo_tasks = [pieces.JobTask(self.names[k], pieces._Label(self.runs[k].name))
                          for k in todo]
            config = pieces.JobConfig(self.out_dir, tuple(pieces.RUNNER), pieces.end_tasks)
            self.engine.time_limit = max(1.0, b.remaining()) + pieces.GRACE
            # The engine's stop at the budget's end leaves time for the answer.
            self.engine.clean_up_by = b.start + b.seconds + pieces.GRACE
            progress = Progress(len(todo))
            b.interruptible = True
            try:
                with pieces.Deadline(b.remaining()) as deadline:
                    if self.engine.engine == "slurm":
                        engines.run_slurm(config, job, todo_tasks, self.engine)
                    else:
                        engines.run_parallel(config, job, todo_tasks, self.engine, progress)
            except (KeyboardInterrupt, engines.Terminated):
                # Only SIGTERM reaches the engines' own handler unseen. The
                # engine has ended the round's tasks on every host.
                if b.signal is None:
                    b.signal = signal.SIGTERM
                raise budgetlib.Stopped()
            finally:
                b.interruptible = False
            if not deadline.hit:
                try:
                    os.rmdir(pieces.run_folder(job))  # empty once every run ended
                except OSError:
                    pass
        finally:
            try:
                os.unlink(cnf)
            except OSError:
                pass
        self.gather(todo, outcomes)

    def gather(self, todo, outcomes):
        """The records of the runs, echoed in the order in which they ended."""
        got = []
        for k in todo:
            data = taskruns.read_object(self.path(k))
            if data is None or data.get("kind") != JOB_KIND or \
                    data.get("stamp") != self.stamp(self.runs[k]):
                continue
            try:
                outcome = outcome_from_json(data["outcome"])
            except (KeyError, TypeError, ValueError, ArithmeticError):
                continue
            got.append((data.get("ended", 0), k, outcome, data))
        for ended, k, outcome, data in sorted(got, key=lambda g: g[:2]):
            outcomes[k] = outcome
            self.ran[k] = (data.get("started", ended), ended)
            self.budget.out.comments(data.get("lines", []))
            if self.runs[k].first and data.get("stderr"):
                sys.stderr.write(data["stderr"])
                sys.stderr.flush()
        lost = [self.runs[k].name for k in todo if outcomes[k] is None]
        if lost:
            self.budget.out.comment("phase estimate: no record of %s" % ", ".join(lost))


def _copy_atomically(source, path):
    part = "%s.part-%d" % (path, os.getpid())
    try:
        with open(part, "wb") as f:
            for block in iter(lambda: source.read(1 << 20), b""):
                f.write(block)
        os.replace(part, path)
    except BaseException:
        try:
            os.unlink(part)
        except OSError:
            pass
        raise


class Progress:
    """A line on standard error as the runs of a parallel job end."""

    def __init__(self, total):
        self.total = total
        self.ended = 0
        self.start = time.monotonic()

    def step(self, name):
        self.ended += 1
        sys.stderr.write("morvane-mc: estimates: %d of %d ended, %.0f s\n"
                         % (self.ended, self.total, time.monotonic() - self.start))
        sys.stderr.flush()


def write_record(path, records, stamp, outcome, lines, stderr, started, ended):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = dict(version=pieces.RECORD_VERSION, kind=JOB_KIND, formula=records.formula,
                build=records.build, stamp=stamp, outcome=outcome_json(outcome),
                lines=list(lines), stderr=stderr, started=started, ended=ended,
                host=os.uname().nodename)
    tasklib.write_atomically(path, json.dumps(data, indent=1) + "\n")


# --- one run, on a node -----------------------------------------------------------

class TaskBudget(budgetlib.Budget):
    """The budget as a run on a node sees it: the call's clock, less the
    margin, and every standard error captured, the first run's for the
    record to pass on."""

    def __init__(self, data, out):
        super().__init__(data["cnf"], float(data["seconds"]), list(data["options"]),
                         data["build_dir"], out, data["cnf"])
        self.start = time.monotonic() - (time.time() - float(data["start"]))
        self.margin = float(data.get("margin", 0.0))
        self.user_options = list(data["options"])
        self.passed_on = []

    def remaining(self):
        return self.seconds - self.margin - self.elapsed()

    def start_child(self, argv, capture_stderr=False, working_file=False, echo=True,
                    watch=None):
        child = super().start_child(argv, True, working_file, echo, watch)
        if not capture_stderr:
            # Not into the run's block: the call passes it on as it is.
            self.passed_on.append(child.errors)
            del child.errors
        return child


def _watch(parent, task, run):
    # GNU parallel ends a task on an ssh host by ending the connection, and
    # the shell it started there may go without a signal to the task; the
    # call's stop file in the run's folder says the same to a task whose
    # connection outlives the stop (pieces.TaskRun).
    while os.getppid() == parent and not run.stopped():
        time.sleep(0.2)
    task.on_signal(signal.SIGHUP, None)


def run_job(job_path, index):
    """Runs task index of a job file, the estimates' or the pieces': what an
    engine starts on a node. Status 0 once the task's record is written."""
    data = taskruns.read_object(job_path)
    if data is None or data.get("kind") != JOB_KIND:
        return pieces.run_job(job_path, index)
    try:
        if data.get("version") != pieces.JOB_VERSION:
            raise ValueError("not a job file of morvane-mc")
        entry = data["runs"][index]
        run = Run(entry["name"], int(entry["seed"]), bool(entry["first"]))
        records = pieces.Records(data["out"], data["formula"], data["build"])
        path = os.path.join(records.folder, entry["record"] + ".json")
        lines = RunLines()
        task = TaskBudget(data, lines)
    except (ValueError, KeyError, IndexError, TypeError) as e:
        sys.stderr.write("morvane-mc: estimate %d of %s: %s\n" % (index, job_path, e))
        return 1
    for signum in _STOPS:
        signal.signal(signum, task.on_signal)
    # Noted in the run's folder, for the call to end on every host what a
    # stop left running (pieces.end_tasks); GNU parallel over ssh may start
    # a task after the call stopped it.
    noted = pieces.TaskRun(pieces.run_folder(job_path))
    try:
        os.makedirs(noted.folder, exist_ok=True)
        noted.note(None, None)
    except OSError:
        noted = pieces.TaskRun()
    try:
        if noted.stopped():
            return 128 + signal.SIGTERM
        threading.Thread(target=_watch, args=(os.getppid(), task, noted), daemon=True).start()
        return _estimate(task, run, path, records, data, index, job_path)
    finally:
        noted.leave()


def _estimate(task, run, path, records, data, index, job_path):
    started = time.time()
    try:
        outcome = task.estimate(run.name, run.seed, first=run.first)
    except OSError as e:
        sys.stderr.write("morvane-mc: estimate %d of %s: %s\n" % (index, job_path, e))
        return 1
    if outcome.kind == "stopped" or task.signal is not None:
        return 128 + (task.signal or signal.SIGTERM)
    stderr = "".join("".join(lines_) for lines_ in task.passed_on)
    stamp = dict(name=run.name, seed=run.seed, options=list(data["options"]),
                 seconds=float(data["seconds"]))
    try:
        write_record(path, records, stamp, outcome, task.out.lines, stderr, started,
                     time.time())
    except OSError as e:
        sys.stderr.write("morvane-mc: estimate %d of %s: %s\n" % (index, job_path, e))
        return 1
    return 0
