"""Process checks shared by the Python tests."""

import time


def ended(pid):
    """True once pid is gone or a zombie that its new parent has yet to reap,
    within a minute: a loaded machine may take its time to end a process."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.01)
    return False
