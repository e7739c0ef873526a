"""What a recording holds in memory and what its finish() costs: for frames
people record (a MuJoCo render, an Atari screen, a camera-like noisy image),
one process per kind renders 100 frames first, then records FRAMES of them
(in turn) with PyVideoWriter, and prints the resident set the writer adds:
once created, while it records (just before finish) and at its peak; the rate
write_frame takes frames at, the wait in finish() and the file's size.

    MUJOCO_GL=egl python bench/recorder_memory.py [--frames 300] [--only noise ...]

MuJoCo and ALE come from build/bench-venv (make bench installs them).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

PROBE = r"""
import json, os, sys, time
import numpy as np
kind, frames, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def status_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])

if kind == "mujoco":
    import gymnasium as gym
    env = gym.make("HalfCheetah-v5", render_mode="rgb_array")
    env.reset(seed=0)
    def render(i):
        env.step(env.action_space.sample())
        return env.render()
elif kind == "atari":
    import ale_py, gymnasium as gym
    gym.register_envs(ale_py)
    env = gym.make("ALE/Breakout-v5", render_mode="rgb_array")
    env.reset(seed=0)
    def render(i):
        _, _, term, trunc, _ = env.step(env.action_space.sample())
        if term or trunc:
            env.reset()
        return env.render()
else:
    rng = np.random.default_rng(0)
    kinds = [rng.integers(0, 256, size=(480, 640, 3), dtype=np.uint8) for _ in range(4)]
    def render(i):
        return kinds[i % 4]

from korvex import PyVideoWriter
rendered = [np.ascontiguousarray(render(i)) for i in range(100)]
height, width = rendered[0].shape[:2]
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from here
before = status_kib("VmRSS")
writer = PyVideoWriter(path, width, height)
created = status_kib("VmRSS") - before
started = time.perf_counter()
for i in range(frames):
    writer.write_frame(rendered[i % 100], width, height, 3)
written = time.perf_counter() - started
held = status_kib("VmRSS") - before
started = time.perf_counter()
writer.finish()
print(json.dumps({"size": f"{width}x{height}", "created_mib": created / 1024, "held_mib": held / 1024,
                  "peak_mib": (status_kib("VmHWM") - before) / 1024,
                  "fps": frames / written, "finish_s": time.perf_counter() - started,
                  "file_kib": os.path.getsize(path) / 1024}))
"""

KINDS = {"mujoco": "MuJoCo HalfCheetah render", "atari": "Atari Breakout screen", "noise": "camera-like noise"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--only", nargs="*", default=list(KINDS))
    args = parser.parse_args()
    print(f"| frames ({args.frames}) | size | once created | while recording | peak | write_frame rate | finish() | file |")
    print("|---|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as folder:
        for kind in args.only:
            done = subprocess.run([sys.executable, "-c", PROBE, kind, str(args.frames), os.path.join(folder, "a.mp4")],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                print(f"| {KINDS[kind]} | failed: {done.stderr.strip().splitlines()[-1:]} |")
                continue
            r = json.loads(done.stdout.strip().splitlines()[-1])
            print(f"| {KINDS[kind]} | {r['size']} | {r['created_mib']:.0f} MiB | {r['held_mib']:.0f} MiB | {r['peak_mib']:.0f} MiB | "
                  f"{r['fps']:.0f} frames/s | {r['finish_s']:.2f} s | {r['file_kib']:.0f} KiB |")


if __name__ == "__main__":
    main()
