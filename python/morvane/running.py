"""Running a child process under a time limit, in a process group of its own.

Each run gets a session of its own so that the time limit, and an interrupt
of the whole tool, reach whatever the child starts (morvane runs its exact
counters through the shell). Peak memory is the child's own maximum resident
set size, as wait4 reports it.
"""

import fcntl
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from typing import Optional

from . import formulafile, logformat, results

# Process groups of the runs under way, so that an interrupted tool can end
# them: each run has a session of its own and so misses the terminal's ^C.
_ACTIVE_GROUPS = set()
# Morvane runs whose files go with them: pid -> start-up seed (None until known).
_ACTIVE_SEEDS = {}
# Reentrant: a signal handler that ends the runs may interrupt its own thread
# while that thread holds the lock.
_ACTIVE_LOCK = threading.RLock()
_STOPPED = False  # set by kill_active: no run starts from then on
# The runs' note callbacks (see run): pid -> note(pid, seed).
_ACTIVE_NOTES = {}
# Runs that end their own children at SIGTERM (run's term_grace): pid -> the
# seconds they get for it before SIGKILL.
_ACTIVE_GRACES = {}

WORKING_FD_RE = re.compile(r"^/tmp/currentfile1\.cnf_(\d+)$")


@dataclass
class Finished:
    """How a child process ended."""
    exit_status: str          # "0".."255", or "signal N"
    seconds: float            # wall time from start to reaping
    peak_kib: int             # the child's maximum resident set size
    timed_out: bool           # killed at the time limit
    start_seed: Optional[int] = None  # morvane's start-up seed, when asked for


class Stopped(Exception):
    """A run asked for after kill_active: it is not started."""


def kill_active(remove_files=False):
    """Ends the process group of every run still under way, and refuses
    every run asked for from then on: for a tool that is being stopped.

    A run started with a term_grace (a budget run, whose counters each have
    a session of their own, beyond a kill of its group) first gets SIGTERM,
    to end its own children, and SIGKILL only once its leader has ended or
    the grace is over; the others are killed at once.

    With remove_files, also reaps each killed morvane run and removes its
    files in /tmp, as its own caller would have done had the run ended by
    itself. Only for a caller that is about to exit from the thread that
    waits for those runs: a task stopped by its engine."""
    global _STOPPED
    with _ACTIVE_LOCK:
        _STOPPED = True
        graced = {pgid: _ACTIVE_GRACES[pgid] for pgid in _ACTIVE_GROUPS
                  if pgid in _ACTIVE_GRACES}
        for pgid in _ACTIVE_GROUPS:
            if pgid in graced:
                try:
                    os.killpg(pgid, signal.SIGTERM)
                except OSError:
                    pass
            else:
                _kill_group(pgid)
    # Not under the lock: the threads that wait for these runs take it as
    # the runs end.
    for pgid, grace in graced.items():
        deadline = time.monotonic() + grace
        while _running(pgid) and time.monotonic() < deadline:
            time.sleep(0.01)
    with _ACTIVE_LOCK:
        for pgid in graced:
            if pgid in _ACTIVE_GROUPS:
                _kill_group(pgid)
        if not remove_files:
            return
        for pid, seed in list(_ACTIVE_SEEDS.items()):
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
            if seed is not None:
                remove_working_files(seed)


def _kill_group(pgid):
    """Kills a run's process group; its leader is the run. Caller holds
    _ACTIVE_LOCK.

    A morvane run makes its working file first thing, but its caller learns
    the name only a few milliseconds later (working_file_seed): a run killed
    in between would leave its files behind. So a run whose seed is not yet
    known is first stopped where it is, and the name it holds then is kept
    for its caller's removal. Killed, it would have closed its files."""
    if pgid in _ACTIVE_SEEDS and _ACTIVE_SEEDS[pgid] is None:
        _ACTIVE_SEEDS[pgid] = end_run(pgid, find_seed=True)
        if _ACTIVE_SEEDS[pgid] is not None and pgid in _ACTIVE_NOTES:
            _ACTIVE_NOTES[pgid](pgid, _ACTIVE_SEEDS[pgid])
    else:
        end_run(pgid)


def end_run(pgid, find_seed=False):
    """Kills the process group of a run that leads it. With find_seed, the
    run is first stopped where it is, and the seed of the working file it
    then holds open is returned (None if it holds none)."""
    seed = None
    if find_seed:
        try:
            os.killpg(pgid, signal.SIGSTOP)
        except OSError:
            pass
        else:
            if _stopped_or_gone(pgid):
                seed = _working_file_open(pgid)
    try:
        os.killpg(pgid, signal.SIGKILL)
    except OSError:
        pass
    return seed


def _stopped_or_gone(pid):
    """Waits, within a minute, until pid shows as stopped or has ended; True
    if it did. A signal is delivered when the process next runs, which on a
    loaded machine may take a while."""
    deadline = time.monotonic() + 60.0
    while time.monotonic() < deadline:
        if _state(pid) in (None, "T", "t", "Z", "X"):
            return True
        time.sleep(0.001)
    return False


def _state(pid):
    """pid's state letter in /proc, or None once it has gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def start_time(pid):
    """When pid started, in clock ticks since boot; None once it has gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return None


def wait_ended(pid, seconds=60.0):
    """Waits, within seconds, until pid has ended (a zombie has closed its
    files); True if it did."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if _state(pid) in (None, "Z", "X"):
            return True
        time.sleep(0.005)
    return False


def _working_file_open(pid):
    """The seed of the working file that pid holds open now, or None."""
    fd_dir = "/proc/%d/fd" % pid
    try:
        for fd in os.listdir(fd_dir):
            try:
                m = WORKING_FD_RE.match(os.readlink(os.path.join(fd_dir, fd)))
            except OSError:
                continue
            if m:
                return int(m.group(1))
    except OSError:
        pass
    return None


def _running(pid):
    """True while the child pid has not ended; unlike Popen.poll, leaves it
    unreaped, for the wait4 that reads its resource use."""
    try:
        return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
    except ChildProcessError:
        return False


def kill_group_after(proc, grace):
    """Waits up to grace seconds for proc, then kills its whole process
    group (proc leads it) and reaps proc."""
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
        proc.wait()


def working_file_seed(proc):
    """The start-up seed of a morvane child, read off the working file that
    it holds open while it waits for its formula on standard input; None when
    it ends (or takes longer than a few seconds) without opening one.

    A run whose first seed is held by another live run opens that run's
    working file for a moment before it takes a fresh seed, so a name counts
    only once it is seen open in two looks in a row."""
    deadline = time.monotonic() + 5.0
    last = None
    while time.monotonic() < deadline and _running(proc.pid):
        seen = _working_file_open(proc.pid)
        if seen is not None and seen == last:
            return seen
        last = seen
        time.sleep(0.002)
    return None


def _is_own_regular_file(st):
    return st.st_uid == os.getuid() and (st.st_mode & 0o170000) == 0o100000


def remove_working_files(seed):
    """Removes what a finished morvane run left in /tmp: its working file and
    any scratch or result file of the same start-up seed, if they are regular
    files of our own user.

    The names may belong to a live run by now: morvane holds an exclusive
    lock on its working file for as long as it runs, and a new run may take
    a seed as soon as its last holder has ended. So the names are removed
    only under that lock, taken here as a run would take it (the file made
    if absent), and left alone when a live run holds it: a new run never
    finds its scratch files gone under it."""
    work = "/tmp/currentfile1.cnf_%u" % seed
    try:
        fd = os.open(work, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK |
                     os.O_CLOEXEC, 0o600)
    except OSError:
        return
    try:
        st = os.fstat(fd)
        if not _is_own_regular_file(st) or st.st_nlink != 1:
            return
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return  # a live run holds these names
        try:
            now = os.stat(work)
        except OSError:
            return
        if (now.st_dev, now.st_ino) != (st.st_dev, st.st_ino):
            return  # a holder has renamed a new file into place meanwhile
        for suffix in ("", "_02", "_2", "_3"):
            path = "/tmp/tempfile1.cnf_%u%s" % (seed, suffix)
            try:
                if _is_own_regular_file(os.lstat(path)):
                    os.unlink(path)
            except OSError:
                pass
        try:
            os.unlink(work)
        except OSError:
            pass
    finally:
        os.close(fd)


def feed(pipe, path):
    """Copies the file at path into pipe and closes it; a reader that has
    gone is no error."""
    try:
        with open(path, "rb") as fin:
            shutil.copyfileobj(fin, pipe)
    except (BrokenPipeError, OSError):
        pass
    finally:
        try:
            pipe.close()
        except OSError:
            pass


def _open_output(target):
    """A path opens (and truncates) a file; an open file is used as it is."""
    if isinstance(target, (str, bytes, os.PathLike)):
        return open(target, "wb"), True
    return target, False


def _start(argv, cwd, stdin_path, fout, ferr, shell, want_seed, env, note, term_grace):
    """Starts a run and registers it, under the lock, so that kill_active
    either refuses the run or finds it."""
    with _ACTIVE_LOCK:
        if _STOPPED:
            raise Stopped()
        if want_seed:
            proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.PIPE, stdout=fout,
                                    stderr=ferr, start_new_session=True, shell=shell, env=env)
        elif stdin_path is None:
            proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=fout,
                                    stderr=ferr, start_new_session=True, shell=shell, env=env)
        else:
            with open(stdin_path, "rb") as fin:
                proc = subprocess.Popen(argv, cwd=cwd, stdin=fin, stdout=fout, stderr=ferr,
                                        start_new_session=True, shell=shell, env=env)
        _ACTIVE_GROUPS.add(proc.pid)
        if term_grace is not None:
            _ACTIVE_GRACES[proc.pid] = term_grace
        if want_seed:
            _ACTIVE_SEEDS[proc.pid] = None
        if note:
            _ACTIVE_NOTES[proc.pid] = note
            note(proc.pid, None)
    return proc


def run(argv, cwd, stdin_path, stdout, stderr, limit=None, shell=False, want_seed=False,
        env=None, term_grace=None, note=None):
    """Runs a command in its own process group and returns a Finished.

    stdin_path is a file for standard input (None: /dev/null); stdout and
    stderr are paths or open files. At limit seconds (None: no limit) the
    whole group is killed; with term_grace, it first gets SIGTERM, and SIGKILL
    only if its leader has not ended term_grace seconds later. With want_seed,
    the formula goes in through a pipe only once the child's working file,
    and so its start-up seed, is known.
    env replaces the environment. note(pid, seed), if given, is called once
    the child has started (seed None) and again once its seed is known, so
    that a caller killed outright leaves word of what to end. Raises OSError
    when stdin_path cannot be read or the command not started, and Stopped
    once kill_active has been called.
    """
    seed = None
    if _STOPPED:
        raise Stopped()
    fout, close_out = _open_output(stdout)
    try:
        ferr, close_err = _open_output(stderr)
        try:
            t0 = time.monotonic()
            proc = _start(argv, cwd, stdin_path, fout, ferr, shell, want_seed, env, note,
                          term_grace)
            timed_out = threading.Event()

            def kill_hard():
                with _ACTIVE_LOCK:
                    if proc.pid in _ACTIVE_GROUPS:
                        _kill_group(proc.pid)

            # A daemon: a run that ends at the SIGTERM must not hold up the
            # caller's exit for the rest of the grace.
            hard = threading.Timer(term_grace or 0.0, kill_hard)
            hard.daemon = True

            def kill():
                timed_out.set()
                if term_grace is None:
                    kill_hard()
                    return
                with _ACTIVE_LOCK:
                    if proc.pid not in _ACTIVE_GROUPS:
                        return
                    try:
                        os.killpg(proc.pid, signal.SIGTERM)
                    except OSError:
                        pass
                hard.start()

            timer = threading.Timer(limit, kill) if limit is not None else None
            if timer:
                timer.start()
            feeder = None
            try:
                if want_seed:
                    seen = working_file_seed(proc)
                    with _ACTIVE_LOCK:
                        if seen is not None and _ACTIVE_SEEDS.get(proc.pid) is None:
                            _ACTIVE_SEEDS[proc.pid] = seen
                            if note:
                                note(proc.pid, seen)
                    # A daemon: a formula that never comes (a pipe nobody
                    # writes) must not hold up the end of a killed run, nor
                    # the tool's exit.
                    feeder = threading.Thread(target=feed, args=(proc.stdin, stdin_path),
                                              daemon=True)
                    feeder.start()
                _, status, usage = os.wait4(proc.pid, 0)
            finally:
                if timer:
                    timer.cancel()
                hard.cancel()
                with _ACTIVE_LOCK:
                    _ACTIVE_GROUPS.discard(proc.pid)
                    _ACTIVE_NOTES.pop(proc.pid, None)
                    _ACTIVE_GRACES.pop(proc.pid, None)
                    # The name may have been found by a kill, after the look above.
                    found = _ACTIVE_SEEDS.pop(proc.pid, None)
                    if found is not None:
                        seed = found
                if feeder and not (_STOPPED or timed_out.is_set()):
                    feeder.join()
            seconds = time.monotonic() - t0
            proc.returncode = 0  # reaped above; keeps Popen from waiting again
            if timed_out.is_set() or _STOPPED:
                # The group leader is gone; whatever it started goes with it.
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except OSError:
                    pass
        finally:
            if close_err:
                ferr.close()
    finally:
        if close_out:
            fout.close()
    if os.WIFSIGNALED(status):
        text = "signal %d" % os.WTERMSIG(status)
    else:
        text = str(os.WEXITSTATUS(status))
    return Finished(text, seconds, usage.ru_maxrss, timed_out.is_set(), seed)


def slug(text):
    """A setting as part of a file name: "-sa 50 30" is "sa_50_30"."""
    return re.sub(r"[^A-Za-z0-9._-]+", "_", text).strip("_-") or "defaults"


def run_morvane(formula, folder, seed, setting, options, build_dir, out, err, limit,
                keep_tmp=False, note=None):
    """One morvane run on folder/formula.file with -seed seed, then options,
    then setting, from build_dir (where it finds its exact counters). Its
    standard output and error go to the files out and err; the RunResult is
    read off its log."""
    argv = ["./morvane", "-seed", str(seed)] + shlex.split(options) + shlex.split(setting)
    try:
        with formulafile.plain(os.path.join(folder, formula.file), build_dir) as text:
            finished = run(argv, build_dir, text, out, err, limit, want_seed=not keep_tmp,
                           note=note)
        if finished.start_seed is not None:
            remove_working_files(finished.start_seed)
        with open(out, "r", errors="replace") as f:
            log = logformat.Log(f.read())
    except OSError as e:
        # A listed formula that is missing or unreadable fails its runs only.
        return results.failed_run(formula, seed, setting, "failed: %s" % (e.strerror or e))
    return results.morvane_result(formula, seed, setting, finished, log)


MORVANE_MC = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.realpath(__file__)))), "tools", "morvane-mc")
# A budget run ends by itself at its budget; the suite stops it only this much
# later, so that a stop by the suite shows a budget that was not kept.
BUDGET_GRACE = 30.0
# A budget run stopped at that limit gets SIGTERM, so that it ends the
# counts it started (each in a session of its own, beyond a kill of its
# group), and SIGKILL only this much later.
BUDGET_TERM_GRACE = 5.0


def run_budget(formula, folder, seed, setting, options, build_dir, out, err, limit=None,
               note=None):
    """One tools/morvane-mc run with the budget of setting (results.budget_setting)
    on folder/formula.file, with -seed seed and options for morvane; its
    standard output and error go to the paths out and err. The suite stops
    it at limit seconds, by default BUDGET_GRACE after its budget."""
    seconds = results.budget_seconds(setting)
    if limit is None:
        limit = seconds + BUDGET_GRACE
    path = os.path.abspath(os.path.join(folder, formula.file))
    argv = [sys.executable, MORVANE_MC, path, "--time-limit", "%g" % seconds, "-seed",
            str(seed)] + shlex.split(options)
    env = dict(os.environ, MORVANE_BUILD_DIR=build_dir)
    try:
        finished = run(argv, build_dir, None, out, err, limit, env=env,
                       term_grace=BUDGET_TERM_GRACE, note=note)
        with open(out, "r", errors="replace") as f:
            output = f.read()
    except OSError as e:
        return results.failed_run(formula, seed, setting, "failed: %s" % (e.strerror or e))
    return results.budget_result(formula, seed, setting, finished, output)


def run_compare(formula, folder, seed, command, count_re, out, err, limit, cwd=None,
                note=None):
    """One run of another counter: command through /bin/sh from cwd (the
    current folder by default), with {file} the formula's path (quoted) and
    {seed} the seed, and the formula also on standard input."""
    path = os.path.abspath(os.path.join(folder, formula.file))
    command = command.replace("{seed}", str(seed)).replace("{file}", shlex.quote(path))
    try:
        finished = run(command, cwd or os.getcwd(), path, out, err, limit, shell=True,
                       note=note)
        with open(out, "r", errors="replace") as f:
            output = f.read()
    except OSError as e:
        return results.failed_run(formula, seed, "", "failed: %s" % (e.strerror or e),
                                  counter=results.COMPARE)
    return results.compare_result(formula, seed, finished, output, count_re)
