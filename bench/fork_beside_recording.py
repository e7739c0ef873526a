"""How long a fork waits beside recordings: four threads record W x 48
frames (librav1e) without pause, or hold their writers open and idle, while
the main thread times 30 os.fork() calls (the child leaves at once) and the
start of a multiprocessing fork Pool(4) (its first map over four workers).
A last row has threads making and ending 1920 x 1080 writers (SVT-AV1).

    python bench/fork_beside_recording.py [--widths 48,640,4096] [--forks 30]

Prints one row per case: fork p50 and max (ms), the same for the fork alone
(from Python's before-fork hook to its after-fork hook in the parent, the
wait for the interpreter lock around the call left out), and Pool(4) start
(ms)."""

import argparse
import multiprocessing
import os
import statistics
import sys
import tempfile
import threading
import time

from korvex import PyVideoWriter


# The fork itself, from Python's last hook before it to its first after it
# in the parent (the wait for the interpreter lock around the call left out).
_forking = []
os.register_at_fork(before=lambda: _forking.append(time.perf_counter()),
                    after_in_parent=lambda: _forking.append(time.perf_counter()))


def time_forks(count):
    waits, inside = [], []
    for _ in range(count):
        _forking.clear()
        start = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        waits.append(time.perf_counter() - start)
        inside.append(_forking[-1] - _forking[0])
        os.waitpid(pid, 0)
        time.sleep(0.01)
    return waits, inside


def time_pool():
    start = time.perf_counter()
    with multiprocessing.get_context("fork").Pool(4) as pool:
        pool.map(abs, range(4), chunksize=1)
        took = time.perf_counter() - start
    return took


def case(folder, what, width, height, threads, forks):
    stop = threading.Event()
    ready = threading.Barrier(threads + 1)
    frame = bytes(range(256)) * (width * height * 3 // 256) + bytes(width * height * 3 % 256)

    def record(k):
        writer = PyVideoWriter(os.path.join(folder, f"{what}{k}.mp4"), width, height)
        writer.write_frame(frame, width, height, 3)
        ready.wait()
        while not stop.is_set():
            if what == "recording":
                writer.write_frame(frame, width, height, 3)
            else:
                time.sleep(0.01)
        writer.finish()

    def make_and_end(k):
        ready.wait()
        while not stop.is_set():
            writer = PyVideoWriter(os.path.join(folder, f"{what}{k}.mp4"), width, height)
            writer.write_frame(frame, width, height, 3)
            writer.finish()

    body = make_and_end if what == "making" else record
    workers = [threading.Thread(target=body, args=(k,)) for k in range(threads)]
    for t in workers:
        t.start()
    ready.wait()
    time.sleep(0.3)
    try:
        waits, inside = time_forks(forks)
        pools = [time_pool() for _ in range(3)]
    finally:
        stop.set()
        for t in workers:
            t.join()
    ms = [w * 1e3 for w in waits]
    inside_ms = [w * 1e3 for w in inside]
    print(f"{what:>9} {width:>5}x{height:<5} fork p50 {statistics.median(ms):7.1f} ms  max {max(ms):7.1f} ms  "
          f"(in the fork: p50 {statistics.median(inside_ms):7.1f} max {max(inside_ms):7.1f})  "
          f"Pool(4) start {statistics.median(pools) * 1e3:7.1f} ms", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--widths", default="48,640,4096")
    parser.add_argument("--forks", type=int, default=30)
    parser.add_argument("--no-making", action="store_true", help="skip the 1920 x 1080 making-and-ending row")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        for width in [int(w) for w in args.widths.split(",")]:
            for what in ("idle", "recording"):
                case(folder, what, width, 48, 4, args.forks)
        if not args.no_making:
            case(folder, "making", 1920, 1080, 2, args.forks)


if __name__ == "__main__":
    sys.exit(main())
