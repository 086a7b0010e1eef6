"""What the engines share: which tasks need a run, the merge of the records,
the command that runs one task of a job file on a node, and SIGTERM taken
as an interrupt while an engine waits."""

import contextlib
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


STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# The first stop from outside that an engine's wait took (see take_stop):
# the caller is ending, and every later stop is held off until it has.
_stopped_by = None
# Stops that came while a clean-up held them off.
_held = []


def _hold(signum, frame):
    _held.append(signum)


def _hold_stops():
    # A handler of our own, not SIG_IGN, which the programs that a clean-up
    # starts (scancel, parallel) would inherit.
    for signum in STOPS:
        signal.signal(signum, _hold)


def take_stop(signum, exc):
    """From the handler of a stop from outside that ends an engine's wait:
    raises exc, and every later stop is held off from now on, so that the
    engine's clean-up (each step of which is bounded) runs to its end and
    the caller ends as the first stop asked, not cut short by a second."""
    global _stopped_by
    if _stopped_by is None:
        _stopped_by = signum
    _hold_stops()
    raise exc


def stopped_from_outside():
    return _stopped_by is not None


def _raise_terminated(signum, frame):
    take_stop(signum, Terminated())


def _raise_interrupt(signum, frame):
    take_stop(signum, KeyboardInterrupt())


class OnTerminate:
    """Treats SIGTERM like ^C while an engine waits, so that a suite ended
    by a batch system or a kill cancels its runs as an interrupted one does;
    ^C as well, where nothing else takes it, so that a second stop is held
    off as the first one's clean-up runs."""

    def __enter__(self):
        self.old = {signal.SIGTERM: signal.signal(signal.SIGTERM, _raise_terminated)}
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            self.old[signal.SIGINT] = signal.signal(signal.SIGINT, _raise_interrupt)
        return self

    @contextlib.contextmanager
    def clean_up(self):
        """Around an engine's clean-up once its wait has ended early: the
        stops that come meanwhile wait for its end. After a stop from
        outside they are dropped, the caller ending as the first one asked;
        after the caller's deadline or an engine's error they are passed on
        once the clean-up is done."""
        before = {signum: signal.getsignal(signum) for signum in STOPS}
        _hold_stops()
        try:
            yield
        finally:
            if _stopped_by is None:
                for signum, handler in before.items():
                    signal.signal(signum, handler)
                came = list(dict.fromkeys(_held))
                del _held[:]
                for signum in came:
                    signal.raise_signal(signum)

    def __exit__(self, *exc):
        if _stopped_by is None:
            for signum, handler in self.old.items():
                signal.signal(signum, handler)
        return False
