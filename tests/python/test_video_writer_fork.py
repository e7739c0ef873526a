"""PyVideoWriter in forked children: a child records as its parent does,
whether the parent finished a recording before the fork or still has one
open. Each program runs in a subprocess with a time limit, since a child that
hangs would hang the pool; every file is counted with ffprobe."""

import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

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
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=width,height,nb_read_frames", "-of", "csv=p=0", str(path)],
        capture_output=True, text=True, timeout=60,
    )
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


@pytest.mark.skipif(shutil.which("ffprobe") is None, reason="ffprobe missing: run scripts/install-deps.sh")
@pytest.mark.parametrize("parent", ["finished", "open"])
def test_a_fork_pool_records_one_video_per_worker(tmp_path, parent):
    script = tmp_path / "pool.py"
    script.write_text(PROGRAM)
    # A session of its own, so that a hung pool's workers go with it.
    run = subprocess.Popen([sys.executable, str(script), str(tmp_path), parent], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        stdout, stderr = run.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, signal.SIGKILL)
        stdout, stderr = run.communicate()
        pytest.fail(f"the fork pool did not return within 120 s; stdout: {stdout!r}, stderr: {stderr!r}")
    finally:
        try:
            os.killpg(run.pid, signal.SIGKILL)  # workers left behind by a failure
        except ProcessLookupError:
            pass
    assert run.returncode == 0, stderr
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
