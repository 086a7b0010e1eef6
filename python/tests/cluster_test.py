#!/usr/bin/python3
"""bench/suite on its engines, with the real morvane of a build folder: a
real single-node Slurm cluster, GNU parallel on this machine (":") and over
a private sshd on a loopback port, and the local engine's records.

  cluster_test.py BUILD_DIR [unittest arguments, such as a class name]

Each engine must give the table of a local run of the same tasks, report a
run killed at its time limit as timed out, end its runs when the suite is
interrupted, and run nothing when the same command is given again.

A machine without Slurm, sshd or GNU parallel, or whose daemons do not come
up, cannot run an engine's tests: they are skipped, and the reason (the
program missing, or the daemon's status and the tail of its logs) is
printed. The process then ends with status 77, which CTest shows as
"Skipped", never as a pass. MORVANE_REQUIRE_CLUSTER=1 (which .ci/run sets)
makes a daemon that cannot start fail the test instead.
"""

import csv
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
SUITE = os.path.join(SOURCE_DIR, "bench", "suite")
PYTHON = "/usr/bin/python3"
BUILD_DIR = None

sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
import clusters  # noqa: E402
from morvane import manifest, running, tasks, taskruns  # noqa: E402

# Quick runs that still sample before they hand off to the exact counter.
QUICK = "-exact_count 5 -tries 100 -cutoff 1000"
# Columns that a repeated run reproduces (all but its time and memory).
STABLE = ["file", "family", "vars", "clauses", "exact", "seed", "setting", "estimate",
          "log2_error", "iterations", "sampling_steps", "handoff_iteration",
          "exact_attempts", "exact_outcome", "exit_status", "state"]
COMPARE_STABLE = ["compare_estimate", "compare_log2_error", "compare_exit_status",
                  "compare_state"]


# The status that tells CTest the tests were skipped (SKIP_RETURN_CODE).
SKIPPED = 77


def cannot_run(engine, reason):
    """Skips the engine's tests, saying why; the skip message alone is not
    shown by unittest's default output, so the reason also goes to stderr.
    Under MORVANE_REQUIRE_CLUSTER=1 it is a failure instead."""
    text = "%s: %s" % (engine, reason)
    if os.environ.get("MORVANE_REQUIRE_CLUSTER") == "1":
        raise AssertionError(text)
    sys.stderr.write("cluster_test: skipping %s\n" % text.rstrip("\n"))
    raise unittest.SkipTest(text)


def needs_programs(engine, *names):
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        cannot_run(engine, "%s not installed (not found on PATH %s)" % (
            ", ".join(missing), os.environ.get("PATH", "")))


def start_daemons(engine, daemons, root):
    """daemons.start(), or the engine's tests skipped with the reason why
    it did not come up."""
    try:
        daemons.start()
    except (clusters.ClusterError, OSError, subprocess.SubprocessError) as e:
        daemons.stop()
        shutil.rmtree(root, ignore_errors=True)
        detail = getattr(e, "stderr", None)
        cannot_run(engine, "cannot start: %s%s" % (
            e, "\n" + detail.decode(errors="replace") if isinstance(detail, bytes) else ""))


def random_cnf(n, m, seed):
    """A random 3-CNF and its model count by enumeration."""
    r = random.Random(seed)
    clauses = []
    while len(clauses) < m:
        clauses.append([v if r.random() < 0.5 else -v for v in r.sample(range(1, n + 1), 3)])
    count = sum(1 for bits in range(1 << n)
                if all(any((lit > 0) == bool(bits >> (abs(lit) - 1) & 1) for lit in c)
                       for c in clauses))
    text = "p cnf %d %d\n" % (n, m) + "".join(" ".join(map(str, c)) + " 0\n" for c in clauses)
    return text, count


def make_folder(path, formulas):
    """formulas: [(name, text, exact)]"""
    os.makedirs(path)
    lines = ["file\tvars\tclauses\texact\tfamily"]
    for name, text, exact in formulas:
        with open(os.path.join(path, name), "w") as f:
            f.write(text)
        header = [line for line in text.splitlines() if line.startswith("p cnf")][0].split()
        lines.append("%s\t%s\t%s\t%d\tsmall" % (name, header[2], header[3], exact))
    with open(os.path.join(path, "COUNTS.tsv"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def read_tsv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def stable_rows(out, compare=False):
    columns = STABLE + (COMPARE_STABLE if compare else [])
    return [[r[c] for c in columns] for r in read_tsv(os.path.join(out, "results.tsv"))]


def compare_args():
    """The project's exact counter as the counter to compare with."""
    return ["--compare", os.path.join(BUILD_DIR, "cachet") + " {file}",
            "--compare-regex", r"exact model count: solutions (\d+)"]


def job_files(out):
    folder = os.path.join(out, "jobs")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def summary_lines(out):
    with open(os.path.join(out, "results.txt")) as f:
        return [line.rstrip("\n") for line in f if line.startswith("summary")]


def our_morvanes(out):
    """Pids of the morvane processes whose log goes into out."""
    pids = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % pid).endswith("/morvane") and \
                    os.readlink("/proc/%s/fd/1" % pid).startswith(out + "/"):
                pids.append(int(pid))
        except OSError:
            pass
    return pids


def working_files(pids):
    """The working files that the morvane processes pids hold open."""
    found = []
    for pid in pids:
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                path = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                if running.WORKING_FD_RE.match(path):
                    found.append(path)
        except OSError:
            pass
    return found


def names_left(work):
    """Those of the working file work and its scratch and result files that
    exist."""
    seed = work.rsplit("_", 1)[1]
    return [p for p in [work] + ["/tmp/tempfile1.cnf_%s%s" % (seed, suffix)
                                 for suffix in ("", "_02", "_2", "_3")] if os.path.exists(p)]


def read_text(path):
    with open(path) as f:
        return f.read()


def fixed_clock_env(env, seed):
    """env with the clock shim that gives morvane the start-up seed seed."""
    asan = env.get("ASAN_OPTIONS", "")
    return dict(env, LD_PRELOAD=os.path.join(BUILD_DIR, "libfixed_clock.so"),
                FIXED_CLOCK_SEED=str(seed),
                # The shim is not instrumented; the sanitizer runtime need not come first.
                ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0")


def holds_flock(pid):
    with open("/proc/locks") as f:
        return any(line.split()[1:2] == ["FLOCK"] and line.split()[4:5] == [str(pid)]
                   for line in f)


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("waited %g s for %s" % (seconds, what))


def process_table():
    """{pid: (parent, process group, start time)} of the live processes."""
    table = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] not in ("Z", "X"):
            table[int(name)] = (int(fields[1]), int(fields[2]), fields[19])
    return table


def descendants(root):
    """{pid: start time} of the live processes below root, and their process
    groups: what root has started, whichever session each is in."""
    table = process_table()
    found, todo = {}, [root]
    while todo:
        parent = todo.pop()
        for pid, (ppid, _, started) in table.items():
            if ppid == parent and pid not in found:
                found[pid] = started
                todo.append(pid)
    return found, {table[pid][1] for pid in found}


def left_of(processes, groups):
    """The processes of processes still alive (the same start time), and any
    live process in one of groups."""
    table = process_table()
    return sorted({pid for pid, started in processes.items()
                   if pid in table and table[pid][2] == started} |
                  {pid for pid, (_, pgid, _) in table.items() if pgid in groups})


def pending(pid, signum):
    """True while signum waits for pid to take it (pid stopped, say)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("ShdPnd:"):
                    return bool(int(line.split()[1], 16) >> (signum - 1) & 1)
    except OSError:
        pass
    return False


def stopped(pid):
    """True once pid is held stopped (SIGSTOP)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "T"
    except OSError:
        return False


def stop_twice_while_held(proc, held, what):
    """Sends proc SIGINT and then SIGTERM while held, one of the processes
    its clean-up ends, is stopped: the first stop's SIGTERM to held stays
    pending, so the second stop comes while that clean-up still waits."""
    os.kill(held, signal.SIGSTOP)
    # Stopped before proc's SIGTERM comes, or it would take it.
    wait_for(lambda: stopped(held), 60, what + " to stop")
    proc.send_signal(signal.SIGINT)
    wait_for(lambda: pending(held, signal.SIGTERM), 60, "the SIGTERM to " + what)
    proc.send_signal(signal.SIGTERM)
    os.kill(held, signal.SIGCONT)


def budget_runs(suite_pid):
    """Pids of the morvane-mc runs that the suite suite_pid started."""
    return [pid for pid, (ppid, _, _) in process_table().items() if ppid == suite_pid and
            any(a.endswith(b"morvane-mc") for a in taskruns.command_line(pid))]


def children_named(parent, name):
    return [pid for pid, (ppid, _, _) in process_table().items() if ppid == parent and
            os.path.basename(taskruns.command_line(pid)[0]) == name.encode()]


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class Fixtures:
    """Formula folders shared by the tests of one process, and the local
    engine's results over them as the reference."""
    root = None

    @classmethod
    def get(cls):
        if cls.root is None:
            cls.root = tempfile.mkdtemp(prefix="morvane_cluster_")
            cls.small = make_folder(os.path.join(cls.root, "small"), [
                ("r%d.cnf" % i,) + random_cnf(n, m, i)
                for i, (n, m) in enumerate([(12, 30), (14, 40), (16, 50)])])
            with open(os.path.join(SOURCE_DIR, "tests", "fixtures",
                                   "random3_250_1000.cnf")) as f:
                slow = f.read()
            # The count does not matter: these runs are stopped.
            cls.slow = make_folder(os.path.join(cls.root, "slow"),
                                   [("s1.cnf", slow, 1), ("s2.cnf", slow, 1)])
            cls.local = os.path.join(cls.root, "local")
            suite(cls.small, cls.local, "--seeds", "1", "2", "--options", QUICK,
                  "--jobs", "3", *compare_args())
        return cls

    @classmethod
    def remove(cls):
        if cls.root:
            shutil.rmtree(cls.root, ignore_errors=True)
            cls.root = None


def suite(folder, out, *extra, env=None, status=0, timeout=300, build=None):
    proc = subprocess.run([PYTHON, SUITE, folder, "--build-dir", build or BUILD_DIR,
                           "--out", out] + list(extra), capture_output=True, text=True,
                          env=env, timeout=timeout)
    if status is not None and proc.returncode != status:
        raise AssertionError("suite ended with %d, not %d:\n%s%s" % (
            proc.returncode, status, proc.stdout, proc.stderr))
    return proc


class EngineChecks:
    """The checks every engine must pass; engine_args() and env() come from
    the class that starts the engine's machinery."""
    env = None

    def engine_args(self):
        raise NotImplementedError

    def out(self, name):
        return os.path.join(self.tmp, name)

    def test_same_table_as_local_and_second_run_runs_nothing(self):
        fx = Fixtures.get()
        out = self.out("same")
        proc = suite(fx.small, out, "--seeds", "1", "2", "--options", QUICK,
                     *self.engine_args(), *compare_args(), env=self.env)
        self.assertEqual(stable_rows(out, True), stable_rows(fx.local, True))
        self.assertEqual([r[-4] for r in stable_rows(out, True)],
                         ["70", "70", "57", "57", "63", "63"])
        local_summary = summary_lines(fx.local)
        self.assertEqual(summary_lines(out), local_summary)
        self.assertIn(local_summary[0], proc.stdout)
        # morvane's logs, byte for byte (the counter's report has its time).
        for name in sorted(n for n in os.listdir(os.path.join(fx.local, "logs"))
                           if ".compare." not in n):
            with self.subTest(log=name):
                with open(os.path.join(fx.local, "logs", name), "rb") as a, \
                        open(os.path.join(out, "logs", name), "rb") as b:
                    self.assertEqual(a.read(), b.read())
        for figure in ("error-per-formula.png", "cactus.png", "time-per-formula.png"):
            with open(os.path.join(out, figure), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        jobs_before = job_files(out)
        again = suite(fx.small, out, "--seeds", "1", "2", "--options", QUICK,
                      *self.engine_args(), *compare_args(), env=self.env)
        self.assertIn("suite: all 12 tasks have records in %s; nothing to run\n" % out,
                      again.stdout)
        self.assertEqual(job_files(out), jobs_before)
        self.assertEqual(stable_rows(out, True), stable_rows(fx.local, True))

    def test_time_limit_is_timed_out(self):
        fx = Fixtures.get()
        out = self.out("limit")
        proc = suite(fx.slow, out, "--files", "s1.cnf", "--time-limit", "1",
                     *self.engine_args(), env=self.env)
        rows = read_tsv(os.path.join(out, "results.tsv"))
        self.assertEqual([(r["file"], r["state"], r["exit_status"]) for r in rows],
                         [("s1.cnf", "timed out", "signal 9")])
        self.assertIn("0 failed, 1 timed out", proc.stdout)

    def test_interrupt_ends_the_runs(self):
        fx = Fixtures.get()
        out = self.out("cancel")
        proc = subprocess.Popen([PYTHON, SUITE, fx.slow, "--build-dir", BUILD_DIR, "--out", out,
                                 "--time-limit", "120"] + self.engine_args(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=self.env)
        try:
            wait_for(lambda: len(our_morvanes(out)) == 2, 60, "both runs to start")
            runs = our_morvanes(out)
            # Once a working file holds the formula, its task knows the name.
            wait_for(lambda: len(working_files(runs)) == 2 and
                     all(os.path.getsize(w) > 0 for w in working_files(runs)), 60,
                     "both runs to read their formulas")
            works = working_files(runs)
            proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.assertEqual(proc.returncode, 130, err)
        self.assertIn("suite: interrupted; 0 of 2 tasks have records in %s" % out, err)
        wait_for(lambda: all(ended(p) for p in runs), 30, "the runs to end")
        self.assertEqual(os.listdir(os.path.join(out, "records")), [])
        self.assertEqual([w for w in works if os.path.exists(w)], [])
        self.after_interrupt()

    def after_interrupt(self):
        pass


def ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


class Slurm(EngineChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        needs_programs("Slurm", "slurmctld", "slurmd", "sbatch", "squeue", "scancel",
                       "sinfo")
        cls.root = tempfile.mkdtemp(prefix="morvane_slurm_")
        # A small array limit makes the six tasks of a suite two arrays.
        cls.cluster = clusters.SlurmCluster(os.path.join(cls.root, "cluster"),
                                            max_array_size=4)
        start_daemons("Slurm", cls.cluster, cls.root)
        cls.env = cls.cluster.env

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()
        shutil.rmtree(cls.root, ignore_errors=True)
        Fixtures.remove()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(dir=self.root)

    def engine_args(self):
        return ["--engine", "slurm"]

    def after_interrupt(self):
        self.assertEqual(self.cluster.jobs(), [])

    def test_two_arrays_and_their_options(self):
        fx = Fixtures.get()
        out = self.out("script")
        proc = suite(fx.small, out, "--seeds", "1", "2", "--options", QUICK, "--engine",
                     "slurm", "--script-only", "--jobs", "2", "--partition", "debug",
                     "--mem", "100M", "--slurm-time", "5", "--sbatch-args",
                     "--comment='suite test'", env=self.env)
        lines = proc.stdout.splitlines()
        self.assertTrue(lines[0].startswith("job script: %s/jobs/" % out), proc.stdout)
        script = lines[0].split(": ", 1)[1]
        self.assertEqual(lines[1], "submit with:")
        # The second array waits for the first: --jobs holds for both.
        self.assertEqual(lines[2:4], [
            "  j=$(sbatch --parsable --array=0-3%%2 '--comment=suite test' %s 0)" % script,
            "  j=$(sbatch --parsable --array=0-1%%2 --dependency=afterany:$j "
            "'--comment=suite test' %s 4)" % script])
        with open(script) as f:
            text = f.read()
        for line in ("#SBATCH --partition=debug\n", "#SBATCH --mem=100M\n",
                     "#SBATCH --time=5\n"):
            self.assertIn(line, text)
        self.assertEqual(self.cluster.jobs(), [])  # nothing submitted

        # Submitted by hand as printed, then merged.
        subprocess.run(["bash", "-e", "-c", "\n".join(lines[2:4])], env=self.env, check=True,
                       capture_output=True)
        wait_for(lambda: not self.cluster.jobs(), 120, "the jobs to end")
        suite(fx.small, out, "--seeds", "1", "2", "--options", QUICK, "--merge-only",
              env=self.env)
        self.assertEqual(stable_rows(out), stable_rows(fx.local))

    def test_shared_start_seed_on_one_node(self):
        # Both tasks start on the node with the same first clock reading and
        # so the same start-up seed: the second finds the names held, takes
        # a fresh seed, and both records are those of runs made alone.
        fx = Fixtures.get()
        out = self.out("seed")
        seed = 97000000 + os.getpid() % 1000000
        env = dict(fixed_clock_env(self.env, seed), FIXED_CLOCK_ONCE="1")
        work = "/tmp/currentfile1.cnf_%d" % seed
        running.remove_working_files(seed)
        suite(fx.slow, out, "--files", "s1.cnf", "--seeds", "1", "2", "--options",
              "-tries 100 -cutoff 1000", "--engine", "slurm", env=env)
        alone = self.out("alone")
        suite(fx.slow, alone, "--files", "s1.cnf", "--seeds", "1", "2", "--options",
              "-tries 100 -cutoff 1000", "--jobs", "1")
        self.assertEqual([r[-1] for r in stable_rows(out)], ["ok", "ok"])
        self.assertEqual(stable_rows(out), stable_rows(alone))
        self.assertFalse(os.path.exists(work))


class ParallelHere(EngineChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        needs_programs("GNU parallel here", "parallel")
        cls.root = tempfile.mkdtemp(prefix="morvane_parallel_")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)
        Fixtures.remove()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(dir=self.root)

    def engine_args(self):
        return ["--engine", "parallel", "--sshloginfile", ":", "--jobs", "3"]

    def test_joblog(self):
        fx = Fixtures.get()
        out = self.out("joblog")
        suite(fx.small, out, "--files", "r0.cnf", "--options", QUICK, *self.engine_args())
        logs = [n for n in os.listdir(os.path.join(out, "jobs")) if n.endswith(".joblog")]
        self.assertEqual(len(logs), 1)
        rows = read_tsv(os.path.join(out, "jobs", logs[0]))
        self.assertEqual([(r["Host"], r["Exitval"]) for r in rows], [(":", "0")])


class ParallelSsh(EngineChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        needs_programs("GNU parallel over ssh", "parallel", "ssh", "ssh-keygen")
        if not os.access(clusters.SSHD, os.X_OK):
            cannot_run("GNU parallel over ssh", "%s not installed" % clusters.SSHD)
        cls.root = tempfile.mkdtemp(prefix="morvane_ssh_")
        cls.sshd = clusters.PrivateSshd(os.path.join(cls.root, "sshd"))
        start_daemons("GNU parallel over ssh", cls.sshd, cls.root)
        # Two logins to the one host, under two names: jobs go to both.
        cls.hosts = os.path.join(cls.root, "hosts")
        with open(cls.hosts, "w") as f:
            f.write("# test hosts\n%s\n%s\n" % (
                cls.sshd.sshlogin(2),
                cls.sshd.sshlogin(1).replace("@127.0.0.1", "@localhost")))

    @classmethod
    def tearDownClass(cls):
        cls.sshd.stop()
        shutil.rmtree(cls.root, ignore_errors=True)
        Fixtures.remove()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(dir=self.root)

    def engine_args(self):
        return ["--engine", "parallel", "--sshloginfile", self.hosts]

    def test_every_task_went_over_ssh(self):
        fx = Fixtures.get()
        out = self.out("hosts")
        suite(fx.small, out, "--seeds", "1", "2", "--options", QUICK, *self.engine_args())
        logs = [n for n in os.listdir(os.path.join(out, "jobs")) if n.endswith(".joblog")]
        rows = read_tsv(os.path.join(out, "jobs", logs[0]))
        self.assertEqual(len(rows), 6)
        self.assertTrue(all(r["Host"].startswith("ssh ") for r in rows), rows)
        self.assertTrue(all(r["Exitval"] == "0" for r in rows), rows)


class Local(EngineChecks, unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="morvane_local_")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        Fixtures.remove()

    def engine_args(self):
        return ["--jobs", "3"]

    def test_interrupt_before_the_suite_knows_the_run_s_names(self):
        # The run's shell reads the formula that the suite feeds it and only
        # then becomes morvane, with its standard input a pipe that the test
        # holds open and never writes: the suite feeds a formula only once
        # its look for the working file has given up, so the run makes and
        # locks its working file, and waits for its formula, with the names
        # unknown to the suite when the interrupt comes. (Slurm and GNU
        # parallel end such a run themselves, along with its task, before
        # the task can look.)
        build = os.path.join(self.tmp, "wrapped")
        os.makedirs(build)
        pid_file = os.path.join(build, "run.pid")
        fifo = os.path.join(build, "intake")
        os.mkfifo(fifo)
        with open(os.path.join(build, "morvane"), "w") as f:
            f.write("#!/bin/sh\necho $$ > %s\ncat > /dev/null\nexec %s \"$@\" < %s\n" % (
                pid_file, os.path.join(BUILD_DIR, "morvane"), fifo))
        os.chmod(os.path.join(build, "morvane"), 0o755)
        fx = Fixtures.get()
        holder = os.open(fifo, os.O_RDWR)  # a writer that writes nothing
        out = self.out("unknown")
        proc = subprocess.Popen([PYTHON, SUITE, fx.slow, "--files", "s1.cnf", "--build-dir",
                                 build, "--out", out, "--time-limit", "120", "--jobs", "1"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            run = wait_for(lambda: os.path.exists(pid_file) and os.path.getsize(pid_file) and
                           int(read_text(pid_file)), 60, "the run to start")
            wait_for(lambda: working_files([run]) and holds_flock(run), 60,
                     "the run's locked working file")
            work = working_files([run])[0]
            proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(holder)
        self.assertEqual(proc.returncode, 130, err)
        self.assertEqual(err.splitlines()[-1], "suite: interrupted; 0 of 1 tasks have records "
                         "in %s, the same command runs the others" % out)
        wait_for(lambda: ended(run), 30, "the run to end")
        self.assertEqual(names_left(work), [], err)


    def hard_formula(self):
        """A formula that cachet takes minutes over: 18 queens."""
        folder = os.path.join(self.tmp, "hard")
        subprocess.run([PYTHON, os.path.join(SOURCE_DIR, "bench", "families"), folder,
                        "--queens", "18"], check=True, capture_output=True, timeout=120)
        return folder

    def test_interrupt_ends_what_a_budget_run_started(self):
        # A budget run (morvane-mc) starts its counters each in a session of
        # its own, beyond a kill of its group: the suite's stop gives it
        # SIGTERM, on which it ends them. Before the interrupt the counter
        # has minutes of its own limit left, so one that outlived the run
        # would still be there.
        folder = self.hard_formula()
        cases = [  # phase, the interrupt, budget, options, what the run's child is
            ("exact", signal.SIGINT, "1000", "", "cachet"),
            # Moves per try without end: the run's morvane would sample on.
            ("estimate", signal.SIGTERM, "60", "-cutoff 1000000000000", "morvane"),
        ]
        for phase, signum, seconds, options, child in cases:
            with self.subTest(phase=phase):
                out = self.out("budget-" + phase)
                proc = subprocess.Popen([PYTHON, SUITE, folder, "--build-dir", BUILD_DIR,
                                         "--out", out, "--budget", seconds,
                                         "--options", options],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
                started = {}
                try:
                    run = wait_for(lambda: budget_runs(proc.pid), 60, "the budget run")[0]
                    wait_for(lambda: children_named(run, child), 120,
                             "the budget run's %s" % child)
                    started, groups = descendants(proc.pid)
                    proc.send_signal(signum)
                    _, err = proc.communicate(timeout=120)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    try:
                        wait_for(lambda: not left_of(started, groups), 60,
                                 "every process that the run started to end")
                        left = []
                    except AssertionError:
                        left = left_of(started, groups)
                        kill_all(left)
                self.assertEqual(proc.returncode, 130, err)
                self.assertEqual(err.splitlines()[-1], "suite: interrupted; 0 of 1 tasks have "
                                 "records in %s, the same command runs the others" % out)
                self.assertEqual(left, [])

    def test_a_stop_during_the_clean_up_keeps_the_interrupt_s_end(self):
        # The budget run is held stopped, so that the suite's clean-up waits
        # for it to take its SIGTERM; a SIGTERM to the suite then comes while
        # that clean-up runs.
        folder = self.hard_formula()
        out = self.out("twice")
        proc = subprocess.Popen([PYTHON, SUITE, folder, "--build-dir", BUILD_DIR, "--out", out,
                                 "--budget", "1000"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        started, groups = {}, set()
        try:
            run = wait_for(lambda: budget_runs(proc.pid), 60, "the budget run")[0]
            wait_for(lambda: children_named(run, "cachet"), 120, "the budget run's cachet")
            started, groups = descendants(proc.pid)
            stop_twice_while_held(proc, run, "the budget run")
            _, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            # Should the test be slower than the run's grace, the run was
            # killed before it could end its cachet.
            kill_all(left_of(started, groups))
        self.assertEqual(proc.returncode, 130, err)
        self.assertEqual(err.splitlines()[-1], "suite: interrupted; 0 of 1 tasks have records "
                         "in %s, the same command runs the others" % out)

class Records(unittest.TestCase):
    """The records behind resuming, on the local engine."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="morvane_records_")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        Fixtures.remove()

    def test_changed_build_or_settings_stop_the_suite_unless_rerun(self):
        fx = Fixtures.get()
        # A build of its own, to be changed.
        build = os.path.join(self.tmp, "build")
        os.mkdir(build)
        for name in ("morvane", "cachet", "relsat", "pairtally"):
            shutil.copy2(os.path.join(BUILD_DIR, name), build)
        out = os.path.join(self.tmp, "out")
        suite(fx.small, out, "--files", "r0.cnf", "--options", QUICK, build=build)
        cases = [  # what changes, and what the message names
            (["--options", QUICK + " -sa 50 30"], "options '%s', now '%s -sa 50 30'" % (
                QUICK, QUICK)),
            (["--options", QUICK, "--time-limit", "300"], "time_limit 600.0, now 300.0"),
            (["--options", QUICK], None),
        ]
        for extra, named in cases:
            with self.subTest(extra=extra):
                if named is None:
                    # The same settings on a rebuilt counter beside morvane.
                    with open(os.path.join(build, "cachet"), "ab") as f:
                        f.write(b"\0")
                    named = "build '"
                proc = suite(fx.small, out, "--files", "r0.cnf", *extra, status=1,
                             build=build)
                self.assertIn("suite: 1 record in %s was made by another build or with "
                              "other settings, such as r0.cnf.seed1.defaults" % out,
                              proc.stderr)
                self.assertIn(named, proc.stderr)
        proc = suite(fx.small, out, "--files", "r0.cnf", "--options", QUICK + " -sa 50 30",
                     "--rerun-changed", build=build)
        with open(os.path.join(out, "logs", "r0.cnf.seed1.defaults.log")) as f:
            log = f.read()
        self.assertIn("command line:  ./morvane -seed 1 %s -sa 50 30\n" % QUICK, log)
        self.assertNotIn("nothing to run", proc.stdout)

    def test_settings_that_would_share_a_task_name_are_refused(self):
        fx = Fixtures.get()
        proc = suite(fx.small, os.path.join(self.tmp, "out"), "--settings", "-sa 50 30",
                     "-sa  50 30", status=1)
        self.assertEqual(proc.stderr, "suite: the settings '-sa 50 30' and '-sa  50 30' "
                                      "would share the task name r0.cnf.seed1.sa_50_30\n")

    def test_merge_only_and_leftovers(self):
        fx = Fixtures.get()
        out = os.path.join(self.tmp, "out")
        suite(fx.small, out, "--seeds", "1", "2", "--options", QUICK)
        records = os.path.join(out, "records")
        # A task killed while it wrote its record leaves a part file only;
        # a record damaged by hand counts as none.
        os.rename(os.path.join(records, "r1.cnf.seed2.defaults.json"),
                  os.path.join(records, "r1.cnf.seed2.defaults.json.part-node-77"))
        with open(os.path.join(records, "r2.cnf.seed1.defaults.json"), "w") as f:
            f.write('{"version": 1, "task": ')
        suite(fx.small, out, "--seeds", "1", "2", "--options", QUICK, "--merge-only")
        states = [(r["file"], r["seed"], r["state"])
                  for r in read_tsv(os.path.join(out, "results.tsv"))]
        self.assertEqual(states, [
            ("r0.cnf", "1", "ok"), ("r0.cnf", "2", "ok"), ("r1.cnf", "1", "ok"),
            ("r1.cnf", "2", "failed: no record"), ("r2.cnf", "1", "failed: no record"),
            ("r2.cnf", "2", "ok")])
        proc = suite(fx.small, out, "--seeds", "1", "2", "--options", QUICK)
        self.assertIn("suite: 4 of 6 tasks have records in %s; running the other 2" % out,
                      proc.stdout)
        self.assertEqual(stable_rows(out), stable_rows(fx.local))

    def test_removal_leaves_names_that_a_live_run_holds(self):
        seed = 96000000 + os.getpid() % 1000000
        env = fixed_clock_env(os.environ, seed)
        work = "/tmp/currentfile1.cnf_%d" % seed
        scratch = "/tmp/tempfile1.cnf_%d" % seed
        running.remove_working_files(seed)
        # A live morvane holds the names while it waits for its formula.
        live = subprocess.Popen(["./morvane"], cwd=BUILD_DIR, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # The run makes its working file and then locks it; until the
            # lock is held, a removal may still take the names (and the run
            # then claims another seed). /proc/locks shows the lock without
            # taking it.
            wait_for(lambda: os.path.exists(work) and holds_flock(live.pid), 10,
                     "the working file's lock")
            with open(scratch, "w") as f:
                f.write("p cnf 1 0\n")
            running.remove_working_files(seed)
            self.assertTrue(os.path.exists(work) and os.path.exists(scratch))
        finally:
            live.kill()
            live.wait()
            live.stdin.close()
        running.remove_working_files(seed)
        self.assertFalse(os.path.exists(work) or os.path.exists(scratch))


class EndTasks(unittest.TestCase):
    """What the tasks of a stopped job leave on a host, as the suite's
    --end-tasks ends it there."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="morvane_endtasks_")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_end_tasks_ends_what_a_stopped_task_left(self):
        # A task still running gets SIGTERM. One killed outright (GNU
        # parallel kills a task a fraction of a second after its SIGTERM,
        # before a loaded host may reach the task's clean-up) has left its
        # morvane run, in a session of its own, and the run's working file,
        # which go by the pid and seed the task noted. A task that starts
        # after the stop runs nothing.
        with open(os.path.join(SOURCE_DIR, "tests", "fixtures", "random3_250_1000.cnf")) as f:
            folder = make_folder(os.path.join(self.tmp, "slow"), [("s1.cnf", f.read(), 1)])
        out = os.path.join(self.tmp, "out")
        config = tasks.make_config(folder=folder, build_dir=BUILD_DIR, out=out, options="",
                                   time_limit=120, keep_tmp=False, compare=None,
                                   compare_regex="", runner=[PYTHON, SUITE])
        todo = tasks.make_tasks(manifest.read_manifest(folder), [1], [""], None)
        task_argv = lambda job: [PYTHON, SUITE, "--run-task", job, "0"]  # noqa: E731
        for killed in (False, True):
            with self.subTest(task_killed_first=killed):
                job = tasks.write_job(config, todo, "j%d" % killed)
                run_folder = taskruns.run_folder(job)
                task = subprocess.Popen(task_argv(job), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    runs = wait_for(lambda: our_morvanes(out), 60, "the task's run")
                    # Its formula goes in once the task has noted its seed.
                    wait_for(lambda: working_files(runs) and
                             os.path.getsize(working_files(runs)[0]) > 0, 60,
                             "the run to read its formula")
                    works = working_files(runs)
                    if killed:
                        task.kill()
                        task.wait()
                    ended_tasks = subprocess.run([PYTHON, SUITE, "--end-tasks", run_folder],
                                                 capture_output=True, text=True, timeout=120)
                    self.assertEqual((ended_tasks.returncode, ended_tasks.stderr), (0, ""))
                    self.assertEqual(task.wait(timeout=120), -signal.SIGKILL if killed else 143)
                finally:
                    if task.poll() is None:
                        task.kill()
                        task.wait()
                wait_for(lambda: all(ended(p) for p in runs), 60, "the run to end")
                self.assertEqual([w for w in works if os.path.exists(w)], [])
                self.assertEqual(os.listdir(run_folder), ["stop"])
                self.assertEqual(os.listdir(os.path.join(out, "records")), [])
        late = subprocess.run(task_argv(job), capture_output=True, text=True, timeout=120)
        self.assertEqual((late.returncode, late.stderr), (143, ""))
        self.assertEqual((our_morvanes(out), os.listdir(run_folder)), ([], ["stop"]))

    def test_end_of_a_round_over_a_host_that_does_not_answer_leaves_nothing(self):
        # A host that takes the connection and never speaks holds ssh until
        # the bound: the caller's (a budget's end, here already past). What
        # the end of the round started goes with it, its ssh client too.
        needs_programs("GNU parallel over ssh", "parallel", "ssh")
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)
        port = silent.getsockname()[1]
        hosts = os.path.join(self.tmp, "hosts")
        with open(hosts, "w") as f:
            f.write("1/ssh -p %d -o BatchMode=yes -o StrictHostKeyChecking=no "
                    "-o UserKnownHostsFile=/dev/null nobody@127.0.0.1\n" % port)
        args = type("Args", (), dict(engine="parallel", sshloginfile=hosts,
                                     clean_up_by=time.monotonic()))()
        job = os.path.join(self.tmp, "jobs", "j.json")
        # A task's note, as of a task killed outright, which the hosts must
        # then end: without one nothing is left to end and no host is asked.
        os.makedirs(taskruns.run_folder(job))
        with open(os.path.join(taskruns.run_folder(job), "%s.1" % socket.gethostname()),
                  "w") as f:
            f.write("{}\n")

        def ours():
            return [pid for pid in descendants(os.getpid())[0]
                    if ("-p %d" % port).encode() in b" ".join(taskruns.command_line(pid))]

        # Before, the end of a round waited a fixed minute for such a host.
        ending = threading.Thread(target=taskruns.end_round,
                                  args=(args, job, [PYTHON, SUITE], tasks.end_tasks))
        try:
            ending.start()
            wait_for(lambda: not ending.is_alive(), 30, "the end of the round to return")
            wait_for(lambda: not ours(), 30, "the end of the round to leave nothing")
        finally:
            kill_all(ours())
            ending.join()
            silent.close()
        self.assertIn("stop", os.listdir(taskruns.run_folder(job)))


if __name__ == "__main__":
    BUILD_DIR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else \
        os.path.join(SOURCE_DIR, "build")
    outcome = unittest.main(exit=False).result
    if not outcome.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIPPED if outcome.skipped else 0)
