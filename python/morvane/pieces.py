"""morvane-mc's exact phase over an engine: the formula cut into pieces
(cubes.py), each counted by cachet as a task of its own, the counts summed.

In the output folder (every node must see it under the same path):

  records/FORMULA-PIECE.json   a piece's count, or how it was split further,
                               or why its last count ended without one
  jobs/NAME.json               a batch of pieces as the slurm and parallel
                               engines hand them out

FORMULA is the start of the formula's digest and PIECE the digest of the
piece's clauses. A record is written under a temporary name and renamed into
place, so a piece killed at any moment leaves a whole record or none. Every
record states the formula and the build it was made with; another formula or
build in the folder stops the phase with a message rather than mix counts.

The count is the sum over every piece: a piece without a count leaves the
phase without an answer, never with a part of one.
"""

import hashlib
import json
import os
import queue
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass

from . import counterreport, cubes, taskruns, tasks as tasklib

# Held while a record is written; see Records.write.
_writing = threading.Lock()
_STOPS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)

RECORD_VERSION = 1
JOB_VERSION = 1
# Pieces per job at the start: enough that the ones which end early leave
# no processor idle while a slow one runs.
PIECES_PER_JOB = 4
# A piece that runs out of its share is split into this many per job, at
# least SPLIT_MIN.
SPLIT_PER_JOB = 2
SPLIT_MIN = 8
# The first share of a piece: this part of the phase, at least MIN_SHARE s.
SHARE = 0.125
MIN_SHARE = 2.0
# Tries of a piece whose count was killed from outside, or that left no record.
RETRIES = 2
# A counter that reports its own time-out gets this long to write it.
GRACE = 2.0
COUNTED, TIMED_OUT = "counted", "timed out"
# Outcomes that a smaller piece may well get past.
SPLIT_OUTCOMES = (TIMED_OUT, "ran out of memory")


class RecordError(Exception):
    """The output folder holds records that this formula and build must not use."""


def formula_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def default_out(formula_hash):
    return os.path.abspath("morvane-mc-%s" % formula_hash[:12])


@dataclass
class Piece:
    cnf: cubes.Cnf
    digest: str


def make_piece(cnf):
    return Piece(cnf, cnf.digest())


# --- records -----------------------------------------------------------------

class Records:
    def __init__(self, out, formula_hash, build):
        self.out = out
        self.folder = os.path.join(out, "records")
        self.formula = formula_hash
        self.build = build

    def name(self, piece):
        return "%s-%s" % (self.formula[:12], piece.digest[:24])

    def path(self, piece):
        return os.path.join(self.folder, self.name(piece) + ".json")

    def check_folder(self):
        """RecordError at the first record of another formula or build."""
        try:
            names = sorted(os.listdir(self.folder))
        except FileNotFoundError:
            return
        for name in names:
            if not name.endswith(".json"):
                continue
            data = _read_json(os.path.join(self.folder, name))
            if data is None:
                continue
            if data.get("formula") != self.formula:
                raise RecordError("%s holds records of another formula (%s is of sha256 %s, "
                                  "this formula's is %s); give another --out" % (
                                      self.out, name, str(data.get("formula"))[:12],
                                      self.formula[:12]))
            if data.get("build") != self.build:
                raise RecordError("%s holds records of another build (%s: build %s, now %s); "
                                  "give another --out, or remove the folder to count again" % (
                                      self.out, name, data.get("build"), self.build))

    def read(self, piece):
        data = _read_json(self.path(piece))
        if data is None or data.get("piece") != piece.digest:
            return None
        return data

    def write(self, piece, **fields):
        os.makedirs(self.folder, exist_ok=True)
        data = dict(version=RECORD_VERSION, formula=self.formula, build=self.build,
                    piece=piece.digest, vars=piece.cnf.nvars,
                    clauses=len(piece.cnf.clauses), host=socket.gethostname(), **fields)
        # A task's stop ends it with os._exit, which skips the removal of a
        # half-written temporary record: the stop waits until the record is
        # whole and in place (a signal in the held mask, the orphan watch on
        # the lock).
        with _writing:
            old = signal.pthread_sigmask(signal.SIG_BLOCK, _STOPS)
            try:
                tasklib.write_atomically(self.path(piece), json.dumps(data, indent=1) + "\n")
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, old)

    def forget(self, piece):
        try:
            os.unlink(self.path(piece))
        except FileNotFoundError:
            pass


def _read_json(path):
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return None
    if not isinstance(data, dict) or data.get("version") != RECORD_VERSION:
        return None
    return data


# --- counting one piece --------------------------------------------------------

# Set once the phase is being stopped: a count killed by the stop writes no
# record.
STOPPING = threading.Event()
# Process groups of the counts under way here, and their formula files.
_ACTIVE = {}
# Held from a piece's file being made until its count is in _ACTIVE: a stop
# (stop_counts) then finds every count that started, and none starts after it.
_ACTIVE_LOCK = threading.Lock()
_HALTED = False
# In a task (run_job): the signal that came while its main thread held
# _ACTIVE_LOCK, taken once it lets go.
_starting = False
_deferred = None


class Halted(Exception):
    """The count of a piece was not started: the phase or its run is stopping."""


def count_piece(piece, limit, build_dir, records, tag):
    """Counts piece with cachet for at most limit seconds and writes its
    record; returns the record's fields. The piece's formula lives in a file
    of /tmp for as long as cachet runs, and goes with it. Raises Halted,
    with no file made, once stop_counts ran here."""
    global _starting
    path = None
    t0 = time.monotonic()
    try:
        # Set before the lock is taken and cleared after it is let go, so
        # that a task's handler never waits for the lock its own thread holds.
        _starting = True
        try:
            with _ACTIVE_LOCK:
                if _HALTED or _run.stopped():
                    raise Halted()
                fd, path = tempfile.mkstemp(prefix="morvane-piece.%s." % tag, suffix=".cnf")
                with os.fdopen(fd, "w") as f:
                    f.write(piece.cnf.text())
                _run.note(path, None)
                argv = ["./cachet", path, "-t", str(max(1, int(limit)))]
                proc = subprocess.Popen(argv, cwd=build_dir, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        start_new_session=True)
                _ACTIVE[proc.pid] = path
                _run.note(path, proc.pid)
        finally:
            _starting = False
        _take_deferred()
        try:
            out, err = proc.communicate(timeout=int(limit) + GRACE)
            status = proc.returncode
        except subprocess.TimeoutExpired:
            status = None
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass
            if status is None:
                out, err = proc.communicate()
            with _ACTIVE_LOCK:
                _ACTIVE.pop(proc.pid, None)
    finally:
        if path is not None:
            try:
                os.unlink(path)
            except OSError:
                pass
    seconds = time.monotonic() - t0
    count, reason = counterreport.parse(out.decode("utf-8", "replace"), status,
                                        counterreport.MARKERS["cachet"])
    if count is not None:
        fields = dict(outcome=COUNTED, count=str(count))
    else:
        if status is None:
            reason = TIMED_OUT
        fields = dict(outcome=reason, count=None,
                      error=err.decode("utf-8", "replace")[-2000:])
    fields.update(limit=int(limit), seconds=round(seconds, 3))
    if not STOPPING.is_set():
        records.write(piece, **fields)
    return fields


def stop_counts():
    """Kills every count under way here and removes its formula file; no
    count starts here after it."""
    global _HALTED
    with _ACTIVE_LOCK:
        _HALTED = True
        active = dict(_ACTIVE)
    for pid, path in active.items():
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            os.unlink(path)
        except OSError:
            pass


# --- job files for the slurm and parallel engines ------------------------------

RUNNER = [sys.executable, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.realpath(__file__)))), "tools", "morvane-mc")]


@dataclass(frozen=True)
class JobConfig:
    """What engines.run_parallel and run_slurm read of a configuration."""
    out: str
    runner: tuple
    end_tasks: object  # end_tasks(folder) ends a stopped round's tasks here


@dataclass
class JobTask:
    """A piece as the engines see a task: its id names its record."""
    id: str
    formula: object


@dataclass
class _Label:
    file: str


def write_job(records, build_dir, batch, name):
    """jobs/NAME.json with [(piece, limit)]; returns its path and the tasks."""
    folder = os.path.join(records.out, "jobs")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name + ".json")
    data = {"version": JOB_VERSION, "formula": records.formula, "build": records.build,
            "build_dir": build_dir, "out": records.out,
            "pieces": [{"name": records.name(p), "limit": int(limit), "cnf": p.cnf.text()}
                       for p, limit in batch]}
    tasklib.write_atomically(path, json.dumps(data) + "\n")
    return path, [JobTask(records.name(p), _Label(records.name(p))) for p, _ in batch]


class TaskRun(taskruns.TaskRun):
    """A task's entry in its run's folder, jobs/NAME.run beside the job file
    (taskruns.py), naming the piece file and the cachet it runs. The front
    end's file "stop" in the folder tells a task to end its count, or not to
    start one: GNU parallel over ssh may start a task after it was itself
    stopped."""

    def note(self, piece_file, cachet):
        super().note(piece=piece_file, cachet=cachet)


_run = TaskRun()


run_folder = taskruns.run_folder


def _end_task(signum):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    stop_counts()
    _run.leave()
    os._exit(128 + signum)


def _terminate(signum, frame):
    # scancel and GNU parallel end a task with SIGTERM: its count and its
    # file in this node's /tmp go with it, and no record is written. Between
    # making the piece's file and knowing its cachet the stop waits.
    global _deferred
    if _starting:
        _deferred = signum
        return
    _end_task(signum)


def _take_deferred():
    if _deferred is not None:
        _end_task(_deferred)


def _watch(parent):
    # GNU parallel ends a task on an ssh host by ending the connection, and
    # the shell it started there may go without a signal to the task; the
    # task then belongs to init. The front end's stop file says the same to
    # a task whose connection outlives the stop.
    while os.getppid() == parent and not _run.stopped():
        time.sleep(0.2)
    # Stopped by the front end, the task ends as on its SIGTERM.
    signum = signal.SIGHUP if os.getppid() != parent else signal.SIGTERM
    stop_counts()
    _run.leave()
    with _writing:
        os._exit(128 + signum)


def run_job(job_path, index):
    """Counts piece index of a job file: what an engine starts on a node.
    Status 0 once the piece's record is written, 1 when it could not run."""
    global _run
    for signum in _STOPS:
        signal.signal(signum, _terminate)
    _run = TaskRun(run_folder(job_path))
    try:
        os.makedirs(_run.folder, exist_ok=True)
    except OSError:
        _run = TaskRun()
    _run.note(None, None)
    if _run.stopped():
        _run.leave()
        return 128 + signal.SIGTERM
    # The watch's thread must never run the handler's Python half while the
    # main thread holds _ACTIVE_LOCK: it starts with the stops masked.
    old = signal.pthread_sigmask(signal.SIG_BLOCK, _STOPS)
    try:
        threading.Thread(target=_watch, args=(os.getppid(),), daemon=True).start()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)
    try:
        with open(job_path) as f:
            data = json.load(f)
        if data.get("version") != JOB_VERSION:
            raise ValueError("not a job file of morvane-mc")
        entry = data["pieces"][index]
        nvars, clauses = cubes.parse(entry["cnf"])
        piece = make_piece(cubes.Cnf(nvars, clauses))
        records = Records(data["out"], data["formula"], data["build"])
        if records.name(piece) != entry["name"]:
            raise ValueError("piece %d does not match its name" % index)
        count_piece(piece, entry["limit"], data["build_dir"], records, data["formula"][:12])
    except Halted:
        return 128 + signal.SIGTERM
    except (OSError, ValueError, KeyError, IndexError, TypeError) as e:
        sys.stderr.write("morvane-mc: piece %d of %s: %s\n" % (index, job_path, e))
        return 1
    finally:
        _run.leave()
    return 0


def _is_count(pid, piece_file):
    argv = taskruns.command_line(pid)
    return len(argv) > 1 and argv[0].endswith(b"cachet") and argv[1] == piece_file.encode()


def _end_count(entry):
    cachet, piece_file = entry.get("cachet"), entry.get("piece")
    if isinstance(piece_file, str) and _is_count(cachet, piece_file):
        try:
            os.killpg(cachet, signal.SIGKILL)
        except OSError:
            pass
    return [piece_file]


def end_tasks(folder, grace=5.0):
    """On this host: ends the tasks of the run whose folder this is, and
    their counts and piece files (taskruns.end_tasks); a count only while
    its command line is still the count's."""
    taskruns.end_tasks(folder, _end_count, grace)


# --- the engine's options, as the suite takes them -------------------------------

class EngineArgs:
    """The attributes that the suite's engines read of its arguments."""

    def __init__(self):
        self.engine = None
        self.jobs = 1
        self.jobs_given = False
        self.sshloginfile = ":"
        self.retries = 2
        self.parallel_args = ""
        self.partition = self.account = self.slurm_time = self.mem = None
        self.sbatch_args = ""
        self.script_only = False
        self.time_limit = 0.0
        self.out = None


VALUE_OPTIONS = {"--engine": "engine", "--jobs": "jobs", "--sshloginfile": "sshloginfile",
                 "--retries": "retries", "--parallel-args": "parallel_args",
                 "--partition": "partition", "--account": "account",
                 "--slurm-time": "slurm_time", "--mem": "mem", "--sbatch-args": "sbatch_args",
                 "--out": "out"}
ENGINES = ("local", "parallel", "slurm")


def take_engine_options(options):
    """(EngineArgs or None when none of its options is given, the other
    options); ValueError on a bad value."""
    args, rest, given = EngineArgs(), [], False
    i = 0
    while i < len(options):
        opt = options[i]
        name, eq, text = opt.partition("=")
        if name in VALUE_OPTIONS:
            if not eq:
                if i + 1 >= len(options):
                    raise ValueError("%s needs a value" % name)
                text = options[i + 1]
                i += 1
            setattr(args, VALUE_OPTIONS[name], text)
            given = True
        else:
            rest.append(opt)
        i += 1
    if not given:
        return None, rest
    if args.engine is None:
        args.engine = "local"
    if args.engine not in ENGINES:
        raise ValueError("--engine must be one of %s" % ", ".join(ENGINES))
    for name in ("jobs", "retries"):
        value = getattr(args, name)
        if isinstance(value, str):
            if not value.isdigit() or int(value) < 1:
                raise ValueError("--%s must be a positive whole number" % name)
            setattr(args, name, int(value))
    args.jobs_given = any(o.partition("=")[0] == "--jobs" for o in options)
    for name in ("sbatch_args", "parallel_args"):
        try:
            shlex.split(getattr(args, name))
        except ValueError as e:
            raise ValueError("cannot split --%s: %s" % (name.replace("_", "-"), e)) from e
    if args.sshloginfile != ":":
        if args.engine == "parallel" and not os.path.isfile(args.sshloginfile):
            raise ValueError("no ssh hosts file %s" % args.sshloginfile)
        args.sshloginfile = os.path.abspath(args.sshloginfile)
    if not args.jobs_given:
        # No limit to pass on: the pieces are cut for the processors that
        # the engine is likely to have.
        try:
            args.jobs = host_slots(args) if args.engine == "parallel" else (os.cpu_count() or 1)
        except OSError as e:
            raise ValueError("cannot read %s: %s" % (args.sshloginfile, e.strerror)) from e
    return args, rest


def host_slots(args):
    """Jobs at a time over GNU parallel's hosts: a line's "N/" count, else
    as many as this machine has processors."""
    if args.sshloginfile == ":":
        return os.cpu_count() or 1
    total = 0
    with open(args.sshloginfile) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            count, slash, _ = line.partition("/")
            total += int(count) if slash and count.isdigit() else (os.cpu_count() or 1)
    return max(total, 1)


# --- the phase -------------------------------------------------------------------

class Progress:
    """One line on standard error while pieces run: rewritten in place on a
    terminal, else a line when it changes, at most one a second."""

    def __init__(self, stream=sys.stderr):
        self.stream = stream
        self.tty = stream.isatty()
        self.last_text = None
        self.last_time = 0.0
        self.start = time.monotonic()

    def show(self, stats, running, waiting, force=False):
        text = "morvane-mc: pieces: %d running, %d waiting, %d counted, %d split, " \
               "%d retried, %.0f s" % (running, waiting, stats.counted, stats.split,
                                       stats.retried, time.monotonic() - self.start)
        key = text.rsplit(",", 1)[0]
        now = time.monotonic()
        if key == self.last_text and not force:
            return
        if not force and now - self.last_time < 1.0:
            return
        self.last_text, self.last_time = key, now
        self.stream.write(("\r" + text) if self.tty else (text + "\n"))
        self.stream.flush()

    def step(self, name):
        pass

    def close(self):
        if self.tty and self.last_text is not None:
            self.stream.write("\n")
            self.stream.flush()


class Stats:
    def __init__(self):
        self.pieces = 0        # pieces that the count took as they came
        self.counted = 0       # counted by cachet in this call
        self.from_records = 0  # counts taken from an earlier call's records
        self.refuted = 0       # cubes refuted by propagation, count 0
        self.shared = 0        # pieces met again under another cube or as a copy
        self.split = 0         # pieces split further after their share ran out
        self.retried = 0       # counts tried again after a kill or a lost task
        self.cachet_seconds = 0.0


class Stopped(Exception):
    """The phase was stopped from outside (a signal) or reached its end."""


class Node:
    """A piece in the tree of the count: its value is its count once known,
    or, once split, the sum over its leaves of the product of their pieces."""

    def __init__(self, piece):
        self.piece = piece
        self.count = None
        self.leaves = None  # [(2^free, [Node])] once split
        self.tries = 0

    def value(self):
        if self.count is not None:
            return self.count
        if self.leaves is None:
            return None
        total = 0
        for factor, nodes in self.leaves:
            product = factor
            for n in nodes:
                v = n.value()
                if v is None:
                    return None
                product *= v
            total += product
        return total


class Counter:
    """The exact count of one formula over an engine."""

    def __init__(self, path, build_dir, args, records, deadline, out, budget):
        self.path = path
        self.build_dir = build_dir
        self.args = args
        self.records = records
        self.deadline = deadline      # time.monotonic() at which the phase ends
        self.out = out                # budget.Output
        self.budget = budget          # its .signal is set once a signal came
        self.stats = Stats()
        self.nodes = {}               # piece digest -> Node
        self.todo = []                # Nodes to count, in order
        self.progress = Progress()
        self.engine_seconds = 0.0
        self.share = MIN_SHARE

    # The tree ------------------------------------------------------------

    def node(self, piece):
        """The one Node of a piece, its records read the first time it is met."""
        known = self.nodes.get(piece.digest)
        if known is not None:
            self.stats.shared += 1
            return known
        node = Node(piece)
        self.nodes[piece.digest] = node
        self.stats.pieces += 1
        record = self.records.read(piece)
        if record and record.get("outcome") == COUNTED and record.get("count") is not None:
            node.count = int(record["count"])
            self.stats.from_records += 1
        elif record and record.get("split") is not None:
            self.expand(node, record["split"])
        else:
            self.todo.append(node)
        return node

    def expand(self, node, cube_list):
        node.leaves = []
        for cube in cube_list:
            split = cubes.Split(node.piece.cnf, cube)
            if split.refuted:
                self.stats.refuted += 1
                continue
            node.leaves.append((1 << split.free, [self.node(make_piece(p))
                                                 for p in split.pieces]))

    def split(self, node, leaves):
        cube_list, refuted = cubes.cube_tree(node.piece.cnf, leaves)
        self.stats.refuted += refuted
        if len(cube_list) < 2 and refuted == 0:
            return False
        self.records.write(node.piece, outcome="split", split=cube_list, count=None)
        self.expand(node, cube_list)
        return True

    # The run -------------------------------------------------------------

    def remaining(self):
        return self.deadline - time.monotonic()

    def run(self):
        """The count, or None when the phase ended without every piece; the
        reason then in self.failure. Raises Stopped on a signal."""
        start = time.monotonic()
        self.failure = None
        with open(self.path, "rb") as f:
            nvars, clauses = cubes.parse(f.read())
        top = cubes.Split(cubes.Cnf(nvars, clauses), [])
        if top.refuted:
            return 0
        roots = [self.node(make_piece(p)) for p in top.pieces]
        jobs = self.args.jobs
        # Too few pieces to keep every job busy: the largest new ones are
        # split at once (a resumed count keeps the pieces it had).
        unique = {id(n): n for n in roots}.values()
        fresh = sorted((n for n in unique if n.count is None and n.leaves is None),
                       key=lambda n: -n.piece.cnf.nvars)
        want = PIECES_PER_JOB * jobs
        if fresh and len(self.todo) < want:
            for n in fresh:
                if self.split(n, max(2, want - (len(self.todo) - 1))):
                    self.todo.remove(n)
                if len(self.todo) >= want:
                    break
        self.share = max(MIN_SHARE, SHARE * self.remaining())
        self.out.comment("phase exact: %d piece%s, %d to count, on the %s engine with %d "
                         "job%s at a time, records in %s" % (
                             self.stats.pieces, "" if self.stats.pieces == 1 else "s",
                             len(self.todo), self.args.engine, jobs,
                             "" if jobs == 1 else "s", self.records.out))
        try:
            if self.args.engine == "local":
                self.run_local()
            else:
                self.run_remote()
        finally:
            self.progress.close()
            self.engine_seconds = time.monotonic() - start
            self.report()
        if self.failure:
            return None
        total = 1 << top.free
        for n in roots:
            total *= n.value()
        return total

    def report(self):
        s = self.stats
        self.out.comment("pieces: %d in all, %d counted, %d from records, %d refuted by "
                         "propagation, %d met again, %d split further, %d retried" % (
                             s.pieces, s.counted, s.from_records, s.refuted, s.shared,
                             s.split, s.retried))
        self.out.comment("engine %s: %.2f s of wall time, %.2f s in cachet" % (
            self.args.engine, self.engine_seconds, s.cachet_seconds))

    def limit(self):
        return int(max(1, min(self.share, self.remaining() - GRACE)))

    def settle(self, node, fields):
        """Takes a piece's outcome; False when the phase cannot go on."""
        if fields is not None:
            self.stats.cachet_seconds += fields.get("seconds", 0.0)
        outcome = fields.get("outcome") if fields else None
        if outcome == COUNTED:
            node.count = int(fields["count"])
            self.stats.counted += 1
            return True
        if outcome in SPLIT_OUTCOMES:
            leaves = max(SPLIT_MIN, SPLIT_PER_JOB * self.args.jobs)
            if self.split(node, leaves):
                self.stats.split += 1
                return True
            self.failure = "a piece of %d variables %s and cannot be split" % (
                node.piece.cnf.nvars, outcome)
            return False
        if outcome is None or outcome.startswith("was killed"):
            node.tries += 1
            if node.tries <= RETRIES:
                self.stats.retried += 1
                self.todo.append(node)
                return True
            self.failure = "a piece was lost %d times" % node.tries
            return False
        self.failure = "cachet %s on a piece" % outcome
        return False

    def run_local(self):
        done = queue.Queue()
        running = {}

        def work(node, limit):
            try:
                done.put((node, count_piece(node.piece, limit, self.build_dir, self.records,
                                            self.records.formula[:12])))
            except OSError as e:
                done.put((node, dict(outcome="could not be run: %s" % (e.strerror or e))))
            except Halted:
                pass  # the phase is being stopped, and nobody waits for it

        try:
            while self.todo or running:
                if self.budget.signal is not None:
                    raise Stopped()
                if self.remaining() <= GRACE:
                    self.failure = "the phase's time ran out with %d piece%s uncounted" % (
                        len(self.todo) + len(running),
                        "" if len(self.todo) + len(running) == 1 else "s")
                    return
                while self.todo and len(running) < self.args.jobs:
                    node = self.todo.pop(0)
                    t = threading.Thread(target=work, args=(node, self.limit()), daemon=True)
                    running[node.piece.digest] = t
                    t.start()
                self.progress.show(self.stats, len(running), len(self.todo))
                try:
                    node, fields = done.get(timeout=0.2)
                except queue.Empty:
                    continue
                running.pop(node.piece.digest).join()
                if not self.settle(node, fields):
                    return
            self.progress.show(self.stats, 0, 0, force=True)
        finally:
            if running:
                STOPPING.set()
                stop_counts()
                for t in running.values():
                    t.join(10)

    def run_remote(self):
        from . import engines
        config = JobConfig(self.records.out, tuple(RUNNER), end_tasks)
        self.args.time_limit = self.share + GRACE
        # The engine's stop at the phase's end takes from the estimates'
        # time: however slow the machine, it is over soon after.
        self.args.clean_up_by = self.deadline + GRACE
        while self.todo:
            if self.budget.signal is not None:
                raise Stopped()
            if self.remaining() <= GRACE:
                self.failure = "the phase's time ran out with %d piece%s uncounted" % (
                    len(self.todo), "" if len(self.todo) == 1 else "s")
                return
            batch, self.todo = self.todo, []
            limit = self.limit()
            for node in batch:
                self.records.forget(node.piece)
            job, todo = write_job(self.records, self.build_dir,
                                  [(n.piece, limit) for n in batch], engines.job_name())
            self.progress.show(self.stats, len(batch), 0, force=True)
            self.budget.interruptible = True
            try:
                with Deadline(self.remaining()) as deadline:
                    if self.args.engine == "slurm":
                        engines.run_slurm(config, job, todo, self.args)
                    else:
                        engines.run_parallel(config, job, todo, self.args, self.progress)
            except (KeyboardInterrupt, engines.Terminated):
                # Only SIGTERM reaches the engines' own handler unseen. The
                # engine has ended the round's tasks on every host.
                if self.budget.signal is None:
                    self.budget.signal = signal.SIGTERM
                raise Stopped()
            finally:
                self.budget.interruptible = False
            if deadline.hit:
                self.failure = "the phase's time ran out with %d piece%s uncounted" % (
                    len(batch), "" if len(batch) == 1 else "s")
                return
            try:
                os.rmdir(run_folder(job))  # empty once every task ended by itself
            except OSError:
                pass
            for node in batch:
                record = self.records.read(node.piece)
                if not self.settle(node, record):
                    return
            self.progress.show(self.stats, 0, len(self.todo), force=True)


class DeadlineReached(KeyboardInterrupt):
    pass


class Deadline:
    """SIGALRM at the phase's end, taken by the engines as an interrupt:
    they cancel their jobs and raise KeyboardInterrupt."""

    def __init__(self, seconds):
        self.seconds = max(seconds, 0.01)
        self.hit = False

    def _alarm(self, signum, frame):
        self.hit = True
        raise DeadlineReached()

    def __enter__(self):
        self.old = signal.signal(signal.SIGALRM, self._alarm)
        signal.setitimer(signal.ITIMER_REAL, self.seconds)
        return self

    def __exit__(self, kind, value, tb):
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, self.old)
        # The engine has cancelled its jobs; the caller sees self.hit. A stop
        # from outside that came on top is the caller's to take.
        from . import engines
        return kind is not None and issubclass(kind, KeyboardInterrupt) and self.hit and \
            not engines.stopped_from_outside()
