"""The tasks of a job file under way, as their run's folder notes them, and
their end on every host after a stop.

GNU parallel ends a task on an ssh host by ending the connection: the
host's side then gives the task's process group a fraction of a second
between its SIGTERM and its SIGKILL, and a loaded host may not run the
task's own clean-up in that time. What a task starts runs in a session of
its own and outlives such a kill, and so may its files. So each task notes
itself, and what it runs, in the folder JOB.run beside its job file; the
caller that stopped the engine then ends on every host what the notes name
(end_tasks), and a file "stop" in the folder tells a task that starts late
not to run at all.
"""

import json
import os
import shlex
import signal
import socket
import subprocess
import time

from . import running, tasks as tasklib

# The ends of a stopped round over ssh hosts: long enough for a slow log-in.
END_TASKS_LIMIT = 60.0
# How long a stopped round's tasks get to leave their notes by themselves
# before the hosts are logged in to, to end them there.
ENTRIES_WAIT = 2.0


# The least time a step of a clean-up gets, even past its caller's bound.
LEAST_STEP = 0.5


def clean_up_left(args, longest):
    """Seconds for one step of an engine's clean-up: at most longest, and no
    later than the caller's bound args.clean_up_by (a time.monotonic(), when
    it has one: a budget that must end on time), but LEAST_STEP at least."""
    by = getattr(args, "clean_up_by", None)
    if by is None:
        return longest
    return max(LEAST_STEP, min(longest, by - time.monotonic()))


def run_folder(job_path):
    return job_path[:-len(".json")] + ".run"


class TaskRun:
    """A task's entry in its run's folder: the file HOST.PID, holding the
    task's pid and the fields of its last note."""

    def __init__(self, folder=None):
        self.folder = folder
        self.entry = None
        if folder is not None:
            self.entry = os.path.join(folder, "%s.%d" % (socket.gethostname(), os.getpid()))

    def stopped(self):
        return self.folder is not None and os.path.exists(os.path.join(self.folder, "stop"))

    def note(self, **fields):
        # A note that cannot be written leaves the task to its signals and
        # the stop file; it never stops a run that started.
        if self.entry is not None:
            try:
                tasklib.write_atomically(self.entry, json.dumps(
                    dict(fields, pid=os.getpid())) + "\n")
            except OSError:
                pass

    def leave(self):
        if self.entry is not None:
            try:
                os.unlink(self.entry)
            except OSError:
                pass


def command_line(pid):
    if not isinstance(pid, int) or pid <= 0:
        return []
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def is_task(pid, folder):
    """True while pid is a task of the run whose folder this is."""
    argv = command_line(pid)
    return b"--run-task" in argv and (folder[:-len(".run")] + ".json").encode() in argv


def read_object(path):
    """The JSON object at path, or None when it is missing, partly written
    or not an object."""
    try:
        with open(path) as f:
            entry = json.load(f)
    except (OSError, ValueError):
        return None
    return entry if isinstance(entry, dict) else None


def end_tasks(folder, end_noted, grace=5.0):
    """On this host: ends the tasks of the run whose folder this is, by the
    pids they noted there; then end_noted(entry) ends what a task's last
    note names and returns the files to remove with it. Only what the run
    itself noted is touched, and a task's pid only while its command line
    is still the task's."""
    try:
        os.makedirs(folder, exist_ok=True)
        tasklib.write_atomically(os.path.join(folder, "stop"), "stop\n")
        names = os.listdir(folder)
    except OSError:
        return
    prefix = socket.gethostname() + "."
    paths = [os.path.join(folder, n) for n in names
             if n.startswith(prefix) and n[len(prefix):].isdigit()]
    for path in paths:
        entry = read_object(path)
        if entry and is_task(entry.get("pid"), folder):
            try:
                os.kill(entry["pid"], signal.SIGTERM)
            except OSError:
                pass
    deadline = time.monotonic() + grace
    for path in paths:
        entry = read_object(path)
        if entry is None:
            continue  # the task ended, and took what it ran with it
        pid = entry.get("pid")
        while is_task(pid, folder) and time.monotonic() < deadline:
            time.sleep(0.05)
        if is_task(pid, folder):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        # Read again: the task may have started its run meanwhile.
        entry = read_object(path) or entry
        files = list(end_noted(entry))
        # The note's own temporary file, of a task killed as it wrote it.
        part = "%s.part-%s-%s" % (path, socket.gethostname(), pid)
        for leftover in files + [path, part]:
            if isinstance(leftover, str):
                try:
                    os.unlink(leftover)
                except OSError:
                    pass


def _entries(folder):
    """The tasks' notes in a run's folder (and any temporary file of one)."""
    try:
        return [n for n in os.listdir(folder) if n != "stop"]
    except OSError:
        return []


def end_round(args, job, runner, end_here):
    """After the engine's stop: ends, on every host, the tasks of job that
    still run (a task that its host was starting as the stop came, or one
    whose run outlived it) and removes their files. runner is the command
    whose --end-tasks FOLDER does that on a host; end_here(folder) does it
    on this one."""
    folder = run_folder(job)
    try:
        os.makedirs(folder, exist_ok=True)
        tasklib.write_atomically(os.path.join(folder, "stop"), "stop\n")
    except OSError:
        pass
    if args.engine != "parallel" or args.sshloginfile == ":":
        # Here, or on Slurm's nodes: scancel has ended the tasks that ran.
        if args.engine == "parallel":
            end_here(folder)
        return
    # A task that ends by itself (at the stop file, or as its connection
    # ends) takes what it ran with it and leaves the folder: once none is
    # noted there, no host has anything to end, and no log-in is needed.
    deadline = time.monotonic() + clean_up_left(args, ENTRIES_WAIT)
    while _entries(folder) and time.monotonic() < deadline:
        time.sleep(0.05)
    if not _entries(folder):
        return
    # Bounded, by the caller's bound too: a host that cannot be reached in
    # that time leaves its tasks to the stop file. In a session of its own,
    # so that the ssh connections go with it at the bound.
    cmd = ["parallel", "--nonall", "--sshloginfile", args.sshloginfile,
           " ".join(shlex.quote(a) for a in list(runner) + ["--end-tasks", folder])]
    try:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
    except OSError:
        return
    try:
        running.kill_group_after(proc, clean_up_left(args, END_TASKS_LIMIT))
    except KeyboardInterrupt:
        running.kill_group_after(proc, 0)
