"""PyVideoWriter on several threads at once: writers started and finished on
any threads in any order, with either encoder (SVT-AV1 from 64 x 64, librav1e
below), never crash the process, and every recording reads back whole. A
crash would take the test process with it, so each case runs in processes of
its own; every recording is counted with ffprobe."""

import concurrent.futures
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

from recording_checks import ffprobe

pytestmark = pytest.mark.skipif(shutil.which("ffprobe") is None, reason="ffprobe missing: run scripts/install-deps.sh")

# Prints one JSON object: each recording's file name and what finish() gave
# ([frames, width, height]) or raised (the message).
PROGRAM = textwrap.dedent(
    """
    import concurrent.futures, json, os, random, sys, threading, time
    import numpy as np
    from korvex import PyVideoWriter

    OUT, MODE, WIDTH, HEIGHT = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    outcomes = {}

    def record(name, count, pause=0.0):
        writer = PyVideoWriter(os.path.join(OUT, name), WIDTH, HEIGHT)
        for i in range(count):
            writer.write_frame(np.full((HEIGHT, WIDTH, 3), (i * 13) % 256, np.uint8), WIDTH, HEIGHT, 3)
        time.sleep(pause)
        try:
            outcomes[name] = list(writer.finish())
        except RuntimeError as e:
            outcomes[name] = str(e)

    if MODE == "burst":
        # Every thread at once: 0, 1 or 3 frames, then a pause of up to 50 ms,
        # so that writers start while others end.
        threads = [threading.Thread(target=record, args=(f"m{k}.mp4", (0, 1, 3)[k % 3], random.uniform(0, 0.05)))
                   for k in range(int(sys.argv[5]))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    elif MODE == "pool":
        # A pool of 4 threads recording 40 episodes.
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for f in [pool.submit(record, f"episode{k}.mp4", 1 + k % 6) for k in range(40)]:
                f.result()
    elif MODE == "lanes":
        # 8 threads, each recording three episodes of 5 to 20 frames, one after another.
        def lane(k):
            for e in range(3):
                record(f"lane{k}_episode{e}.mp4", 5 + (k * 3 + e * 7) % 16)
        threads = [threading.Thread(target=lane, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    print(json.dumps(outcomes), flush=True)
    """
)


def ffprobe_frames(path):
    ok, text = ffprobe(path, "width,height,nb_read_frames")
    assert ok, f"{path}: {text}"
    return text


def run_program(script, folder, *args):
    folder.mkdir()
    run = subprocess.run([sys.executable, str(script), str(folder), *map(str, args)], capture_output=True, text=True,
                         timeout=300)
    if run.returncode < 0:
        pytest.fail(f"the process died of {signal.Signals(-run.returncode).name}: {run.stderr[-2000:]}")
    assert run.returncode == 0, run.stderr[-2000:]
    return json.loads(run.stdout.strip().splitlines()[-1])


def expected_frames(mode, name):
    if mode == "burst":
        return (0, 1, 3)[int(name[1:-4]) % 3]
    if mode == "pool":
        return 1 + int(name[7:-4]) % 6
    lane, episode = (int(part.lstrip("laneepisod")) for part in name[:-4].split("_"))
    return 5 + (lane * 3 + episode * 7) % 16


# On the code before SVT-AV1's encoders were made and ended one at a time,
# 64 threads at 64 x 64 crashed 16 of 20 processes on Python 3.11 and on 3.13
# (SIGSEGV, or SIGABRT from glibc's heap checks): 4 processes miss that 2
# times in 1000. The pool crashed 17 and 16 of 20, the lanes 4 and 6 of 20.
# librav1e never crashed (0 of 10), and is checked the same way.
CASES = [
    pytest.param("burst", 64, 64, 4, 64, id="64-threads-svt-av1"),
    pytest.param("burst", 48, 48, 1, 64, id="64-threads-librav1e"),
    pytest.param("pool", 96, 64, 1, 0, id="pool-of-4-threads-40-episodes"),
    pytest.param("lanes", 600, 400, 1, 0, id="8-threads-3-episodes-each-600x400"),
]


@pytest.mark.parametrize("mode, width, height, processes, threads", CASES)
def test_writers_on_many_threads_never_crash_and_every_recording_is_whole(tmp_path, mode, width, height, processes,
                                                                          threads):
    script = tmp_path / "threads.py"
    script.write_text(PROGRAM)
    checks = []
    for trial in range(processes):
        folder = tmp_path / f"trial{trial}"
        outcomes = run_program(script, folder, mode, width, height, threads)
        names = {"burst": threads, "pool": 40, "lanes": 24}[mode]
        assert len(outcomes) == names
        recorded = set()
        for name, outcome in outcomes.items():
            count = expected_frames(mode, name)
            if count == 0:
                assert outcome == "no frames were recorded", name
            else:
                assert outcome == [count, width, height], name
                recorded.add(name)
                checks.append((folder / name, f"{width},{height},{count}"))
        # Nothing else is left in the folder: no recording of no frame, no
        # unfinished file.
        assert set(os.listdir(folder)) == recorded
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        counted = list(pool.map(lambda check: ffprobe_frames(check[0]), checks))
    assert counted == [want for _, want in checks]
