"""PyVideoWriter in forked children: a child records as its parent does,
whether the parent finished a recording before the fork or still has one
open. Each program runs in a subprocess with a time limit, since a child that
hangs would hang the pool; every file is counted with ffprobe."""

import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

from recording_checks import ffprobe, run_in_own_session

# Both sizes: 640x480 and 48x32 reach the encoder through different
# libraries, and each must work in a child after the parent used it.
PROGRAM = textwrap.dedent(
    """
    import multiprocessing, os, sys
    import numpy as np
    from korvex import PyVideoWriter

    OUT, PARENT_OPEN = sys.argv[1], sys.argv[2] == "open"
    SIZES = [(640, 480), (48, 32)]

    def record(path, width, height, count, seed):
        rng = np.random.default_rng(seed)
        writer = PyVideoWriter(path, width, height, fps=30, quality=80)
        for i in range(count):
            frame = np.full((height, width, 3), (i * 9) % 256, np.uint8)
            frame += rng.integers(0, 16, frame.shape, dtype=np.uint8)
            writer.write_frame(frame, width, height, 3)
        return writer.finish()

    def worker(index):
        return [record(os.path.join(OUT, f"child{index}_{w}x{h}.mp4"), w, h, 12, index) for w, h in SIZES]

    if __name__ == "__main__":
        for w, h in SIZES:
            record(os.path.join(OUT, f"parent_before_{w}x{h}.mp4"), w, h, 8, 99)
        held = None
        if PARENT_OPEN:
            held = PyVideoWriter(os.path.join(OUT, "parent_open.mp4"), 640, 480, fps=30, quality=80)
            for i in range(5):
                held.write_frame(np.full((480, 640, 3), i * 40, np.uint8), 640, 480, 3)
        with multiprocessing.get_context("fork").Pool(3) as pool:
            print(pool.map(worker, range(3)), flush=True)
        if held is not None:
            print(held.finish(), flush=True)
    """
)


def ffprobe_frames(path):
    ok, text = ffprobe(path, "width,height,nb_read_frames")
    assert ok, text
    return text


@pytest.mark.skipif(shutil.which("ffprobe") is None, reason="ffprobe missing: run scripts/install-deps.sh")
@pytest.mark.parametrize("parent", ["finished", "open"])
def test_a_fork_pool_records_one_video_per_worker(tmp_path, parent):
    script = tmp_path / "pool.py"
    script.write_text(PROGRAM)
    # A session of its own, so that a hung pool's workers go with it.
    returncode, stdout, stderr = run_in_own_session([sys.executable, str(script), str(tmp_path), parent], 120,
                                                    "the fork pool")
    assert returncode == 0, stderr
    lines = stdout.strip().splitlines()
    assert lines[0] == repr([[(12, 640, 480), (12, 48, 32)]] * 3)
    expected = {f"parent_before_{w}x{h}.mp4": f"{w},{h},8" for w, h in [(640, 480), (48, 32)]}
    for index in range(3):
        expected[f"child{index}_640x480.mp4"] = "640,480,12"
        expected[f"child{index}_48x32.mp4"] = "48,32,12"
    if parent == "open":
        assert lines[1] == "(5, 640, 480)"
        expected["parent_open.mp4"] = "640,480,5"
    assert sorted(p for p in os.listdir(tmp_path) if p.endswith(".mp4")) == sorted(expected)
    for name, counted in expected.items():
        assert ffprobe_frames(tmp_path / name) == counted, name


THREADS = textwrap.dedent(
    """
    import os, sys
    import numpy as np
    from korvex import PyVideoWriter

    writer = PyVideoWriter(sys.argv[1], 640, 480, fps=30, quality=80)
    for i in range(10):
        writer.write_frame(np.full((480, 640, 3), i * 20, np.uint8), 640, 480, 3)
    policies = set()
    for tid in os.listdir("/proc/self/task"):
        try:
            policies.add(os.sched_getscheduler(int(tid)))
        except ProcessLookupError:
            pass
    print(sorted(policies) == [os.SCHED_OTHER], writer.finish(), flush=True)
    """
)


def test_the_encoders_threads_run_under_the_normal_policy(tmp_path):
    # Real-time threads would starve the evaluation being recorded (and every
    # other process) wherever the process may make them, as under root.
    script = tmp_path / "threads.py"
    script.write_text(THREADS)
    done = subprocess.run([sys.executable, str(script), str(tmp_path / "a.mp4")], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "True (10, 640, 480)\n", done.stdout
    assert ffprobe_frames(tmp_path / "a.mp4") == "640,480,10"


# A parent with a recording open (its first frame just queued, so that the
# forks come while its encoder starts up), with another thread inside
# write_frame, or with another thread making, filling and finishing writers,
# forks workers (multiprocessing's fork Process, or os.fork() left by
# os._exit) that each record a video of their own, bounded by alarm(10).
# Prints each worker's exit status, then the parent's own outcomes.
FORKS_WHILE_RECORDING = textwrap.dedent(
    """
    import json, multiprocessing, os, signal, sys, threading
    import numpy as np
    from korvex import PyVideoWriter

    OUT, HOW, W, H, PARENT, WORKERS = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], \\
        int(sys.argv[6])

    def frame(i):
        return np.full((H, W, 3), (i * 40) % 256, np.uint8)

    def work(k):
        signal.alarm(10)  # a worker that hangs dies of SIGALRM
        writer = PyVideoWriter(os.path.join(OUT, f"worker{k}.mp4"), W, H)
        for i in range(2):
            writer.write_frame(frame(i), W, H, 3)
        writer.finish()

    if __name__ == "__main__":
        held = PyVideoWriter(os.path.join(OUT, "parent.mp4"), W, H)
        held.write_frame(frame(0), W, H, 3)
        stop, busy, made = threading.Event(), None, []
        if PARENT == "writing":
            def keep_writing():
                i = 1
                while not stop.is_set():
                    held.write_frame(frame(i), W, H, 3)
                    i += 1
            busy = threading.Thread(target=keep_writing)
        elif PARENT == "finishing":
            def keep_finishing():
                while not stop.is_set():
                    other = PyVideoWriter(os.path.join(OUT, "other.mp4"), W, H)
                    for i in range(3):
                        other.write_frame(frame(i), W, H, 3)
                    made.append(other.finish())
            busy = threading.Thread(target=keep_finishing)
        if busy:
            busy.start()
        if HOW == "process":
            workers = [multiprocessing.get_context("fork").Process(target=work, args=(k,)) for k in range(WORKERS)]
            for p in workers:
                p.start()
            for p in workers:
                p.join()
            codes = [p.exitcode for p in workers]
        else:
            pids = []
            for k in range(WORKERS):
                pid = os.fork()
                if pid == 0:
                    code = 1
                    try:
                        work(k)
                        code = 0
                    finally:
                        os._exit(code)
                pids.append(pid)
            codes = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in pids]
        stop.set()
        if busy:
            busy.join()
        print(json.dumps([codes, held.finish(), made[-1:]]), flush=True)
    """
)


def run_forks_while_recording(script, folder, how, width, height, parent, workers):
    folder.mkdir()
    returncode, stdout, stderr = run_in_own_session(
        [sys.executable, str(script), str(folder), how, str(width), str(height), parent, str(workers)], 120,
        "the parent")
    assert returncode == 0, stderr
    codes, held, made = json.loads(stdout.strip().splitlines()[-1])
    hung = sum(code == -signal.SIGALRM for code in codes)
    assert codes == [0] * workers, f"{hung} of {workers} workers hung; exit statuses {codes}; {stderr}"
    expected = {f"worker{k}.mp4": f"{width},{height},2" for k in range(workers)}
    expected["parent.mp4"] = f"{width},{height},{held[0]}"
    assert held[1:] == [width, height] and held[0] >= 1
    if parent == "finishing":
        assert made and made[-1] == [3, width, height]
        expected["other.mp4"] = f"{width},{height},3"
    assert sorted(os.listdir(folder)) == sorted(expected)
    for name, counted in expected.items():
        assert ffprobe_frames(folder / name) == counted, name


# Frames on both sides of 64 x 64 (librav1e below it, SVT-AV1 from it), each
# case a fresh process: the hang this guards against came in a process's
# first moments, while the encoder made its process-wide state.
@pytest.mark.skipif(shutil.which("ffprobe") is None, reason="ffprobe missing: run scripts/install-deps.sh")
@pytest.mark.parametrize("how", ["process", "os.fork"])
@pytest.mark.parametrize("size", [(64, 48), (96, 64)], ids=["64x48-librav1e", "96x64-svt-av1"])
@pytest.mark.parametrize("parent", ["open", "writing", "finishing"])
def test_fork_workers_record_whatever_the_parents_writers_are_doing(tmp_path, how, size, parent):
    script = tmp_path / "forks.py"
    script.write_text(FORKS_WHILE_RECORDING)
    run_forks_while_recording(script, tmp_path / "round", how, *size, parent, 4)


# Forks that come right as the parent's first librav1e frame is encoded. On
# the code before the fix a worker hung (waiting for an initialisation, or a
# lock, that a thread of the parent had begun) in 10 of 30 such processes on
# Python 3.11 and 5 of 30 on 3.13: 15 processes miss it 2 times in 1000 and
# 6 in 100.
@pytest.mark.skipif(shutil.which("ffprobe") is None, reason="ffprobe missing: run scripts/install-deps.sh")
def test_fork_workers_made_as_the_parents_encoder_starts_never_hang(tmp_path):
    script = tmp_path / "forks.py"
    script.write_text(FORKS_WHILE_RECORDING)
    for round_ in range(15):
        run_forks_while_recording(script, tmp_path / f"round{round_}", "os.fork", 64, 48, "open", 6)
