"""The recorder beside ffmpeg's AV1 encoders on the same frames.

    build/bench-venv/bin/python bench/record_compare.py [--rounds 3] [--quality 80] [--baseline PATH]

Two kinds of frames: 200 CartPole-v1 renders (600x400, rgb_array, random
actions) and 60 camera-like frames (640x480: a drifting gradient and a moving
block under Gaussian noise of sigma 8). Each round records every kind once
with each encoder, in turn:

- korvex: a `PyVideoWriter` of quality --quality (80 gives the quantizer 51)
  fed each frame with `write_frame`, then `finish()`; timed from the writer's
  creation until `finish()` returns;
- ffmpeg with librav1e, speed 10, qp 51, and ffmpeg with SVT-AV1, preset 12,
  crf 13: the same raw RGB frames through a pipe, timed from the start of
  ffmpeg until it exits;
- ffmpeg with SVT-AV1 set as the recorder sets it: low delay, preset 12, the
  recorder's quantizer for --quality, 4 threads, 2 x 2 tiles. Beside the
  row above it shows what low delay costs the encoder itself, and beside
  korvex's what the recorder adds to it.

With --baseline PATH, another korvex (PATH first on the import path: a
folder holding a korvex package, as eval_bench.py's --baseline takes) records
the same frames in each round too, in a child process that reads them from
the raw file first and times the same span.

Processor time per frame is the median over the rounds of the recording
process's user and system time (korvex: this process, around the recording;
ffmpeg: the child) divided by the frames.

Frames per second are the median over the rounds; file sizes and PSNR (the
average over the frames of ffmpeg's psnr filter, in RGB against the source
frames) come from the last round. Every file is checked with ffprobe (frame
count) and decoded by ffmpeg (no error). A benchmark, not a test: it prints a
table and asserts nothing.
"""

import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

def svt_qp(quality):
    """The recorder's SVT-AV1 quantizer for a quality (quality 80 gives 26)."""
    q = (100 - min(max(quality, 1), 100)) * 255 // 100
    return (q * 26 + 25) // 51 if q <= 51 else 26 + ((q - 51) * 37 + 102) // 204


def peers(quality):
    return [
        ("ffmpeg librav1e, speed 10, qp 51", ["-c:v", "librav1e", "-speed", "10", "-qp", "51"]),
        ("ffmpeg SVT-AV1, preset 12, crf 13", ["-c:v", "libsvtav1", "-preset", "12", "-crf", "13"]),
        (f"ffmpeg SVT-AV1 low delay, preset 12, qp {svt_qp(quality)}",
         ["-c:v", "libsvtav1", "-preset", "12", "-qp", str(svt_qp(quality)), "-svtav1-params",
          "pred-struct=1:lp=4:tile-columns=1:tile-rows=1"]),
    ]


def processor_seconds(who):
    usage = resource.getrusage(who)
    return usage.ru_utime + usage.ru_stime


def cartpole_frames(n=200):
    import gymnasium as gym

    env = gym.make("CartPole-v1", render_mode="rgb_array")
    rng = np.random.default_rng(0)
    env.reset(seed=0)
    frames = []
    while len(frames) < n:
        frames.append(np.ascontiguousarray(env.render()))
        _, _, terminated, truncated, _ = env.step(int(rng.integers(2)))
        if terminated or truncated:
            env.reset()
    env.close()
    return frames


def camera_frames(n=60, width=640, height=480):
    rng = np.random.default_rng(1)
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
    frames = []
    for t in range(n):
        scene = np.stack(
            [
                (xx + 2 * t) * 200 / width + 20,
                yy * 180 / height + 30,
                (xx + yy) * 100 / (width + height) + 60 + 40 * np.sin((xx - 3 * t) / 50),
            ],
            -1,
        )
        x0, y0 = 100 + 4 * t, 120 + 2 * t
        scene[y0 : y0 + 120, x0 : x0 + 160] = (210, 60, 40)
        frames.append(np.clip(scene + rng.normal(0, 8, scene.shape), 0, 255).astype(np.uint8))
    return frames


def record_korvex(frames, path, quality):
    from korvex import PyVideoWriter

    height, width, _ = frames[0].shape
    start = time.perf_counter()
    writer = PyVideoWriter(path, width, height, fps=30, quality=quality)
    for frame in frames:
        writer.write_frame(frame, width, height, 3)
    writer.finish()
    return time.perf_counter() - start


def record_ffmpeg(frames, path, codec_args):
    height, width, _ = frames[0].shape
    command = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt",
               "rgb24", "-s", f"{width}x{height}", "-r", "30", "-i", "-", "-pix_fmt", "yuv420p", *codec_args, path]
    start = time.perf_counter()
    ffmpeg = subprocess.Popen(command, stdin=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              env={**os.environ, "SVT_LOG": "1"})
    for frame in frames:
        ffmpeg.stdin.write(frame.tobytes())
    ffmpeg.stdin.close()
    if ffmpeg.wait() != 0:
        raise RuntimeError(f"ffmpeg failed: {' '.join(command)}")
    return time.perf_counter() - start


BASELINE_PROBE = r"""
import resource, sys, time
import numpy as np
from korvex import PyVideoWriter
raw, width, height, count, path, quality = sys.argv[1], *map(int, sys.argv[2:5]), sys.argv[5], int(sys.argv[6])
frames = np.fromfile(raw, np.uint8).reshape(count, height, width, 3)
frames = [np.ascontiguousarray(frame) for frame in frames]
usage = resource.getrusage(resource.RUSAGE_SELF)
cpu = usage.ru_utime + usage.ru_stime
start = time.perf_counter()
writer = PyVideoWriter(path, width, height, fps=30, quality=quality)
for frame in frames:
    writer.write_frame(frame, width, height, 3)
writer.finish()
elapsed = time.perf_counter() - start
usage = resource.getrusage(resource.RUSAGE_SELF)
print(elapsed, usage.ru_utime + usage.ru_stime - cpu)
"""


def record_baseline(baseline, raw, frames, path, quality):
    """Records in a child process with the baseline's korvex: (seconds, processor seconds)."""
    height, width, _ = frames[0].shape
    env = {**os.environ, "PYTHONPATH": baseline + os.pathsep + os.environ.get("PYTHONPATH", "")}
    out = subprocess.run([sys.executable, "-c", BASELINE_PROBE, raw, str(width), str(height), str(len(frames)), path,
                          str(quality)], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"the baseline's recording failed: {out.stderr.strip()[-2000:]}")
    elapsed, cpu = map(float, out.stdout.split()[-2:])
    return elapsed, cpu


def check_and_psnr(path, raw_path, width, height, count):
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=nb_read_frames", "-of", "csv=p=0", path], capture_output=True, text=True)
    decoded = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                             capture_output=True, text=True)
    ok = probe.stdout.strip() == str(count) and decoded.returncode == 0 and not decoded.stderr.strip()
    psnr = subprocess.run(
        ["ffmpeg", "-nostdin", "-hide_banner", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
         f"{width}x{height}", "-r", "30", "-i", raw_path, "-lavfi",
         "[0:v]format=rgb24[a];[1:v]format=rgb24[b];[a][b]psnr", "-f", "null", "-"],
        capture_output=True, text=True)
    match = re.search(r"average:([0-9.]+|inf)", psnr.stderr)
    return ok, float(match.group(1)) if match else float("nan"), probe.stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quality", type=int, default=80)
    parser.add_argument("--baseline", metavar="PATH", help="also record with the korvex found first at PATH")
    args = parser.parse_args()
    if not shutil.which("ffmpeg"):
        sys.exit("record_compare: ffmpeg is missing (scripts/install-deps.sh bench)")

    kinds = [
        ("200 CartPole renders, 600x400", cartpole_frames()),
        ("60 camera-like (noisy) frames, 640x480", camera_frames()),
    ]
    encoders = [(f"korvex (quality {args.quality})", None)] + peers(args.quality)
    if args.baseline:
        encoders.insert(1, (f"baseline korvex (quality {args.quality})", "baseline"))
    results = {}
    with tempfile.TemporaryDirectory(prefix="korvex_record_compare_") as tmp:
        for kind_index, (kind, frames) in enumerate(kinds):
            height, width, _ = frames[0].shape
            raw = os.path.join(tmp, f"source{kind_index}.rgb")
            with open(raw, "wb") as f:
                for frame in frames:
                    f.write(frame.tobytes())
            times = {name: [] for name, _ in encoders}
            cpu = {name: [] for name, _ in encoders}
            for _ in range(args.rounds):
                for enc_index, (name, codec_args) in enumerate(encoders):
                    path = os.path.join(tmp, f"out{kind_index}_{enc_index}.mp4")
                    if os.path.exists(path):
                        os.remove(path)
                    if codec_args == "baseline":
                        elapsed, seconds = record_baseline(args.baseline, raw, frames, path, args.quality)
                        times[name].append(elapsed)
                        cpu[name].append(seconds)
                        continue
                    who = resource.RUSAGE_SELF if codec_args is None else resource.RUSAGE_CHILDREN
                    before = processor_seconds(who)
                    if codec_args is None:
                        times[name].append(record_korvex(frames, path, args.quality))
                    else:
                        times[name].append(record_ffmpeg(frames, path, codec_args))
                    cpu[name].append(processor_seconds(who) - before)
            for enc_index, (name, _) in enumerate(encoders):
                path = os.path.join(tmp, f"out{kind_index}_{enc_index}.mp4")
                ok, psnr, counted = check_and_psnr(path, raw, width, height, len(frames))
                results[(kind, name)] = (len(frames) / statistics.median(times[name]),
                                         statistics.median(cpu[name]) / len(frames), os.path.getsize(path), psnr,
                                         ok, counted)

    print(f"Recorder against ffmpeg ({args.rounds} rounds, interleaved; median frames/s and processor ms per "
          f"frame, last round's size and PSNR in RGB against the source)")
    print("| frames | " + " | ".join(name for name, _ in encoders) + " |")
    print("|---|" + "---|" * len(encoders))
    for kind, _ in kinds:
        cells = []
        for name, _ in encoders:
            fps, cpu_per_frame, size, psnr, ok, counted = results[(kind, name)]
            note = "" if ok else f" (ffprobe counted {counted or 'nothing'}, or the decoder reported errors)"
            cells.append(f"{fps:.1f} frames/s, {cpu_per_frame * 1000:.1f} ms CPU/frame, {size / 1000:.0f} kB, "
                         f"PSNR {psnr:.2f} dB{note}")
        print(f"| {kind} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
