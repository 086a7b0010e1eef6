"""The local engine: the tasks run here, a number at a time, each in a
thread that waits for its run."""

from concurrent.futures import ThreadPoolExecutor, as_completed

from .. import running, tasks as tasklib
from .common import OnTerminate, Terminated


def run_local(config, todo, jobs, progress):
    with ThreadPoolExecutor(max_workers=jobs) as pool, OnTerminate() as stops:
        futures = {pool.submit(tasklib.run_task, config, t): t for t in todo}
        try:
            for fut in as_completed(futures):
                fut.result()
                progress.step(futures[fut].formula.file)
        except (KeyboardInterrupt, Terminated):
            with stops.clean_up():
                tasklib.STOPPING.set()
                for fut in futures:
                    fut.cancel()
                running.kill_active()
            raise KeyboardInterrupt()
