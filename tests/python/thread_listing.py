"""This process's threads as /proc/self/task shows them, read so that no
thread still running is left out, for tests that wait for threads to start
or to end. A single walk of the folder can skip a running thread while
others end, and a test that takes a walk for the whole set then mistakes an
older thread for a new one."""

import os
import time


def _counted_threads():
    """The kernel's count of this process's threads, or -1."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def thread_ids():
    """Every thread's id from a whole listing: one whose size is the thread
    count read before and after it, and that the walk before it matched.
    Where none comes within 10 s (threads start and end without pause), the
    union of every walk made meanwhile, which leaves none out that ran all
    along."""
    give_up = time.monotonic() + 10
    seen = set()
    last = None
    while True:
        before = _counted_threads()
        now = {int(task) for task in os.listdir("/proc/self/task")}
        after = _counted_threads()
        whole = before == after == len(now)
        if whole and now == last:
            return now
        seen |= now
        if time.monotonic() > give_up:
            return seen
        if not whole:
            time.sleep(0.001)
        last = now if whole else None


def threads_named(name):
    """The ids of this process's threads whose name (as Linux keeps it, cut to
    15 bytes) is `name`, from a whole listing; a thread that ended before its
    name was read is left out."""
    ids = set()
    for task in thread_ids():
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                if comm.read().strip() == name:
                    ids.add(task)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return ids
