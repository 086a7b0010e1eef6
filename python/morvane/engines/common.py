"""What the engines share: which tasks need a run, the merge of the records,
the command that runs one task of a job file on a node, and SIGTERM taken
as an interrupt while an engine waits."""

import os
import shlex
import signal
import time

from .. import tasks as tasklib
from ..results import COMPARE, failed_run


class EngineError(Exception):
    """An engine that cannot run: its program missing, or a failed submission."""


class Plan:
    def __init__(self, config, all_tasks):
        self.done, self.missing, self.changed = [], [], []
        for task in all_tasks:
            record = tasklib.read_record(config.out, task)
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
        record = tasklib.read_record(config.out, task)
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


def runner_command(config, job_path):
    """The shell command that runs one task of the job file, less its index."""
    return " ".join(shlex.quote(a) for a in list(config.runner) + ["--run-task", job_path])


def elapsed(start):
    seconds = int(time.monotonic() - start)
    return "%d:%02d" % (seconds // 60, seconds % 60)


class Terminated(Exception):
    pass


def _raise_terminated(signum, frame):
    raise Terminated()


class OnTerminate:
    """Treats SIGTERM like ^C while an engine waits, so that a suite ended
    by a batch system or a kill cancels its runs as an interrupted one does."""

    def __enter__(self):
        self.old = signal.signal(signal.SIGTERM, _raise_terminated)
        return self

    def __exit__(self, *exc):
        signal.signal(signal.SIGTERM, self.old)
        return False
