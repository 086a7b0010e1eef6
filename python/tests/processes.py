"""Process checks shared by the Python tests."""

import time


def ended(pid):
    """True once pid is gone or a zombie that its new parent has yet to reap."""
    for _ in range(40):
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False
