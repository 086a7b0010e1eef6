"""A real single-node Slurm cluster and a private sshd, started and stopped by
the tests that need them.

Both live entirely in a folder of the test's own: configuration, state,
keys and logs, with ports on the loopback interface picked free at start-up,
so that they neither read the machine's global configuration nor meet
another test's daemons. Both work as root. A daemon that does not come up
raises ClusterError with the tail of its log, so the test that needed it
says why it could not run.
"""

import getpass
import os
import signal
import socket
import subprocess
import time

from morvane import running  # the tests put python/ on the path first

SSHD = "/usr/sbin/sshd"


class ClusterError(RuntimeError):
    pass


def free_ports(count):
    """Ports on 127.0.0.1 that nothing listens on right now. All sockets are
    held open together, so the ports are distinct."""
    socks = []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def tail(path, lines=30):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError as e:
        return "(no log: %s)" % e


def stop_process(proc, grace=10.0):
    """Ends a daemon that runs in a session of its own: SIGTERM, then
    SIGKILL to its whole group if it lingers."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    running.kill_group_after(proc, grace)


class SlurmCluster:
    """slurmctld and slurmd for one node named localhost.

    Authentication and credentials are off (auth/none, cred/none): no munged
    and no key are needed, and nothing outside the loopback interface can
    reach the daemons. Processes are tracked through the process tree
    (proctrack/linuxproc), which needs no cgroup set-up.
    """

    def __init__(self, root, max_array_size=1001):
        self.root = os.path.abspath(root)
        self.max_array_size = max_array_size
        self.conf = os.path.join(self.root, "slurm.conf")
        self.env = dict(os.environ, SLURM_CONF=self.conf)
        self.daemons = []

    def node_line(self):
        proc = subprocess.run(["slurmd", "-C"], capture_output=True, text=True, timeout=30)
        first = proc.stdout.splitlines()[0] if proc.stdout else ""
        if proc.returncode != 0 or not first.startswith("NodeName="):
            raise ClusterError("slurmd -C failed: %s%s" % (proc.stdout, proc.stderr))
        # The machine's own host name is of no use: the node is localhost.
        return "NodeName=localhost " + first.split(None, 1)[1]

    def write_conf(self):
        for sub in ("state", "spool"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        ctld_port, d_port = free_ports(2)
        user = getpass.getuser()
        r = self.root
        lines = [
            "ClusterName=morvanetest",
            "SlurmctldHost=localhost",
            "SlurmctldPort=%d" % ctld_port,
            "SlurmdPort=%d" % d_port,
            "SlurmUser=%s" % user,
            "SlurmdUser=%s" % user,
            "AuthType=auth/none",
            "CredType=cred/none",
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "MpiDefault=none",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_Core",
            "SchedulerType=sched/backfill",
            "AccountingStorageType=accounting_storage/none",
            "JobAcctGatherType=jobacct_gather/none",
            "JobCompType=jobcomp/none",
            "ReturnToService=2",
            # A cancelled task gets its SIGKILL soon after its SIGTERM.
            "KillWait=5",
            "MaxArraySize=%d" % self.max_array_size,
            "StateSaveLocation=%s/state" % r,
            "SlurmdSpoolDir=%s/spool" % r,
            "SlurmctldPidFile=%s/slurmctld.pid" % r,
            "SlurmdPidFile=%s/slurmd.pid" % r,
            "SlurmctldLogFile=%s/slurmctld.log" % r,
            "SlurmdLogFile=%s/slurmd.log" % r,
            self.node_line(),
            "PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP",
        ]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self):
        self.write_conf()
        for argv, log in ((["slurmctld", "-D"], "slurmctld.out"),
                          (["slurmd", "-D", "-N", "localhost"], "slurmd.out")):
            with open(os.path.join(self.root, log), "wb") as out:
                self.daemons.append(subprocess.Popen(
                    argv, env=self.env, stdout=out, stderr=subprocess.STDOUT,
                    stdin=subprocess.DEVNULL, start_new_session=True))
        deadline = time.monotonic() + 30
        state = ""
        while time.monotonic() < deadline:
            for proc, name in zip(self.daemons, ("slurmctld", "slurmd")):
                if proc.poll() is not None:
                    self.stop()
                    raise ClusterError("%s ended with status %s:\n%s" % (
                        name, proc.returncode, self.logs()))
            got = subprocess.run(["sinfo", "-h", "-n", "localhost", "-o", "%T"],
                                 env=self.env, capture_output=True, text=True)
            state = got.stdout.strip()
            if got.returncode == 0 and state == "idle":
                return self
            time.sleep(0.2)
        self.stop()
        raise ClusterError("the node did not come up (state %r):\n%s" % (state, self.logs()))

    def logs(self):
        return "".join("--- %s\n%s" % (name, tail(os.path.join(self.root, name)))
                       for name in ("slurmctld.out", "slurmctld.log", "slurmd.out",
                                    "slurmd.log"))

    def jobs(self):
        """Ids of the cluster's jobs that have not ended."""
        got = subprocess.run(["squeue", "-h", "-o", "%A"], env=self.env,
                             capture_output=True, text=True)
        return got.stdout.split() if got.returncode == 0 else []

    def stop(self):
        # Jobs go first: step daemons outlive the daemons that started them.
        if self.daemons and self.daemons[0].poll() is None:
            jobs = self.jobs()
            if jobs:
                subprocess.run(["scancel"] + jobs, env=self.env, capture_output=True)
            deadline = time.monotonic() + 30
            while self.jobs() and time.monotonic() < deadline:
                time.sleep(0.2)
        for proc in reversed(self.daemons):
            stop_process(proc)
        self.daemons = []


class PrivateSshd:
    """sshd on a loopback port, with its own host key, a client key of its
    own in authorized_keys, and no password or PAM log-in."""

    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.proc = None
        self.port = None
        self.user = getpass.getuser()

    def path(self, name):
        return os.path.join(self.root, name)

    def keygen(self, name):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name,
                        "-f", self.path(name)], check=True, capture_output=True)

    def ssh_command(self):
        """The client command line, without the destination."""
        return ["ssh", "-F", "/dev/null", "-p", str(self.port), "-i", self.path("client_key"),
                "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=%s" % self.path("known_hosts"),
                "-o", "LogLevel=ERROR"]

    def sshlogin(self, jobs):
        """One line of a GNU parallel sshloginfile."""
        return "%d/%s %s@127.0.0.1" % (jobs, " ".join(self.ssh_command()), self.user)

    def start(self):
        os.makedirs(self.root, exist_ok=True)
        self.keygen("host_key")
        self.keygen("client_key")
        os.replace(self.path("client_key.pub"), self.path("authorized_keys"))
        # sshd insists on its privilege separation folder, whatever its config.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        (self.port,) = free_ports(1)
        config = [
            "Port %d" % self.port,
            "ListenAddress 127.0.0.1",
            "HostKey %s" % self.path("host_key"),
            "PidFile %s" % self.path("sshd.pid"),
            "AuthorizedKeysFile %s" % self.path("authorized_keys"),
            "PubkeyAuthentication yes",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "PermitRootLogin prohibit-password",
            "UsePAM no",
            # The test folder lies under /tmp, which is world-writable.
            "StrictModes no",
            "LogLevel ERROR",
        ]
        with open(self.path("sshd_config"), "w") as f:
            f.write("\n".join(config) + "\n")
        with open(self.path("sshd.log"), "wb") as log:
            self.proc = subprocess.Popen(
                [SSHD, "-D", "-e", "-f", self.path("sshd_config")],
                stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                start_new_session=True)
        deadline = time.monotonic() + 20
        last = None
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise ClusterError("sshd ended with status %s:\n%s" % (
                    self.proc.returncode, tail(self.path("sshd.log"))))
            last = subprocess.run(self.ssh_command() + ["%s@127.0.0.1" % self.user, "true"],
                                  capture_output=True, text=True, stdin=subprocess.DEVNULL)
            if last.returncode == 0:
                return self
            time.sleep(0.2)
        self.stop()
        raise ClusterError("no ssh log-in to 127.0.0.1:%d: %s\n%s" % (
            self.port, last.stderr if last else "", tail(self.path("sshd.log"))))

    def stop(self):
        stop_process(self.proc)
        self.proc = None
