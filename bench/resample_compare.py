"""The adapters' resamplers next to OpenCV and Pillow on the same frame.

Builds the 480 x 640 x 3 frame bench/resample_bench.cpp resizes, times
cv2.resize (INTER_LINEAR, INTER_AREA; 1 and 8 threads) and Image.resize
(BILINEAR, BICUBIC, LANCZOS, BOX) to 224 x 224 in this process, runs the C++
benchmark right after, and prints one table of microseconds per frame.

    python bench/resample_compare.py --bench-bin build/cpp/bench/resample_bench

OpenCV and Pillow come from the bench environment (build/bench-venv), never
from the runtime dependencies.
"""

import argparse
import json
import subprocess
import sys
import time

import numpy as np


def camera_frame():
    i = np.arange(480 * 640 * 3, dtype=np.uint32)
    pixel = i // 3
    y, x = pixel // 640, pixel % 640
    noise = ((i * np.uint32(2654435761)) >> np.uint32(13)) & np.uint32(15)
    return ((x // 3 + y // 2 + (i % 3) * 40 + noise) & 0xFF).astype(np.uint8).reshape(480, 640, 3)


def per_call_us(fn, min_seconds):
    fn()
    best = float("inf")
    for _ in range(5):
        count, start = 0, time.perf_counter()
        while True:
            fn()
            count += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_seconds / 5:
                break
        best = min(best, elapsed / count)
    return best * 1e6


def peers(frame, min_seconds):
    rows = []
    try:
        import cv2
    except ImportError:
        cv2 = None
    if cv2 is not None:
        for threads in (1, 8):
            cv2.setNumThreads(threads)
            for name, flag in (("INTER_LINEAR", cv2.INTER_LINEAR), ("INTER_AREA", cv2.INTER_AREA)):
                us = per_call_us(lambda: cv2.resize(frame, (224, 224), interpolation=flag), min_seconds)
                rows.append((f"cv2.resize {name}", threads, us))
    try:
        from PIL import Image
    except ImportError:
        Image = None
    if Image is not None:
        image = Image.fromarray(frame)
        for name in ("BILINEAR", "BICUBIC", "LANCZOS", "BOX"):
            flag = getattr(Image.Resampling, name)
            us = per_call_us(lambda: image.resize((224, 224), flag), min_seconds)
            rows.append((f"PIL Image.resize {name}", 1, us))
    return rows


def ours(bench_bin, min_seconds):
    out = subprocess.run(
        [bench_bin, "--benchmark_format=json", f"--benchmark_min_time={min_seconds}"],
        check=True, capture_output=True, text=True).stdout
    rows = []
    for b in json.loads(out)["benchmarks"]:
        label = b.get("label", b["name"])
        us = b["real_time"] if b["time_unit"] == "us" else b["real_time"] / 1000.0
        extra = ""
        if "allocs_per_frame" in b:
            extra = f"  ({b['allocs_per_frame']:.0f} allocations, {b['bytes_per_frame']:.0f} bytes per frame)"
        rows.append((f"korvex {b['name'].split('/')[0]} {label}{extra}", None, us))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench-bin", required=True)
    parser.add_argument("--min-seconds", type=float, default=0.5)
    args = parser.parse_args()
    frame = camera_frame()
    rows = peers(frame, args.min_seconds) + ours(args.bench_bin, args.min_seconds)
    print(f"480x640x3 -> 224x224, microseconds per frame")
    for name, threads, us in rows:
        t = "" if threads is None else f" [{threads} thread{'s' if threads > 1 else ''}]"
        print(f"{us:10.1f}  {name}{t}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
