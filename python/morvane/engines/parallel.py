"""The parallel engine: GNU parallel runs the tasks of a job file, on this
machine (":") or over the ssh hosts of an sshloginfile, and the suite
watches the records appear."""

import os
import shlex
import signal
import subprocess
import sys
import time

from .. import running, taskruns, tasks as tasklib
from ..taskruns import clean_up_left
from .common import EngineError, OnTerminate, Terminated, runner_command


def add_arguments(p):
    g = p.add_argument_group("parallel")
    g.add_argument("--sshloginfile", default=":",
                   help="GNU parallel's ssh hosts file, or : for this machine (default)")
    g.add_argument("--retries", type=int, default=2,
                   help="tries of a task whose host fails, over ssh hosts (default: 2)")
    g.add_argument("--parallel-args", default="", help="further parallel options, as one string")


def check_arguments(p, args):
    if args.retries < 1:
        p.error("--retries must be positive")
    if args.engine == "parallel" and args.sshloginfile != ":" and \
            not os.path.isfile(args.sshloginfile):
        p.error("no ssh hosts file %s" % args.sshloginfile)
    if args.sshloginfile != ":":
        args.sshloginfile = os.path.abspath(args.sshloginfile)


def parallel_command(config, job_path, count, args, joblog):
    cmd = ["parallel", "--joblog", joblog, "--halt", "never"]
    if args.sshloginfile == ":":
        cmd += ["--sshlogin", ":"]
    else:
        cmd += ["--sshloginfile", args.sshloginfile, "--retries", str(args.retries)]
    if args.jobs_given:
        cmd += ["--jobs", str(args.jobs)]
    cmd += shlex.split(args.parallel_args)
    return cmd + [runner_command(config, job_path) + " {}", ":::"] + \
        [str(i) for i in range(count)]


def _stop_group(proc, grace, args):
    """SIGTERM twice (GNU parallel stops starting jobs at the first and
    ends the running ones at the second), then SIGKILL to the group; the
    waits no longer than the caller's bound allows (clean_up_left)."""
    for _ in range(2):
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except OSError:
            return
        try:
            proc.wait(clean_up_left(args, 1.0))
            return
        except subprocess.TimeoutExpired:
            pass
    running.kill_group_after(proc, clean_up_left(args, grace))


def run_parallel(config, job_path, todo, args, progress):
    joblog = os.path.join(config.out, "jobs", os.path.basename(job_path)[:-5] + ".joblog")
    cmd = parallel_command(config, job_path, len(todo), args, joblog)
    try:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                start_new_session=True)
    except OSError as e:
        raise EngineError("cannot start GNU parallel: %s" % (e.strerror or e)) from e
    waiting = list(todo)
    with OnTerminate() as stops:
        try:
            while True:
                ended = proc.poll() is not None
                still = []
                for t in waiting:
                    if os.path.exists(tasklib.record_path(config.out, t.id)):
                        progress.step(t.formula.file)
                    else:
                        still.append(t)
                waiting = still
                if ended:
                    break
                time.sleep(0.5)
        except (KeyboardInterrupt, Terminated):
            with stops.clean_up():
                _stop_group(proc, 30, args)
                # GNU parallel's kill of a task may land before the task's
                # own clean-up ends; what it leaves goes here, on every host.
                taskruns.end_round(args, job_path, config.runner,
                                   getattr(config, "end_tasks", tasklib.end_tasks))
            raise KeyboardInterrupt()
    try:
        os.rmdir(taskruns.run_folder(job_path))  # empty once every task ended
    except OSError:
        pass
    if proc.returncode != 0 or waiting:
        sys.stderr.write("suite: parallel: %d task%s left no record (see %s)\n" % (
            len(waiting), "" if len(waiting) == 1 else "s", joblog))
