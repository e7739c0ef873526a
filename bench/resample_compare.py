"""The adapters' resamplers next to OpenCV and Pillow on the same frames.

Builds the frames bench/resample_bench.cpp resizes (480 x 640 x 3 to
224 x 224, and 210 x 160 x 3 and x 1 to 84 x 84), times cv2.resize (INTER_LINEAR,
INTER_AREA; 1 and 8 threads) and Image.resize (BILINEAR, BICUBIC, LANCZOS,
BOX) in this process, runs the C++ benchmark right after, and prints one
table of microseconds per frame per frame size, with each resampler beside
its peers and the ratio to them (ours / theirs: below 1 is faster).

    python bench/resample_compare.py --bench-bin build/cpp/bench/resample_bench

Several builds can be compared in one interleaved run by naming them:
`--bench-bin before=path/a --bench-bin after=path/b`. With `--rounds N` the
peers and every build are timed N times in turn and each keeps its best.

OpenCV and Pillow come from the bench environment (build/bench-venv), never
from the runtime dependencies.
"""

import argparse
import json
import re
import subprocess
import sys
import time

import numpy as np

# (label as the C++ benchmark writes it, source height, width, channels, target height, width)
FRAMES = (
    ("480x640x3->224x224", 480, 640, 3, 224, 224),
    ("210x160x3->84x84", 210, 160, 3, 84, 84),
    ("210x160x1->84x84", 210, 160, 1, 84, 84),
)
RESAMPLERS = ("bilinear", "bilinear_aa", "bicubic_aa", "lanczos3_aa", "area")
# The peer each resampler is measured against: same kernel, same antialiasing.
OPENCV_PEER = {"bilinear": "INTER_LINEAR", "area": "INTER_AREA"}
PILLOW_PEER = {"bilinear_aa": "BILINEAR", "bicubic_aa": "BICUBIC", "lanczos3_aa": "LANCZOS", "area": "BOX"}


def make_frame(height, width, channels):
    i = np.arange(height * width * channels, dtype=np.uint32)
    pixel = i // channels
    y, x = pixel // width, pixel % width
    noise = ((i * np.uint32(2654435761)) >> np.uint32(13)) & np.uint32(15)
    frame = ((x // 3 + y // 2 + (i % channels) * 40 + noise) & 0xFF).astype(np.uint8)
    # A gray frame is 2-D for the peers, as they take one.
    return frame.reshape(height, width, channels) if channels > 1 else frame.reshape(height, width)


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


def peers(min_seconds):
    """{(frame label, library, flag name, threads): microseconds}"""
    rows = {}
    try:
        import cv2
    except ImportError:
        cv2 = None
    try:
        from PIL import Image
    except ImportError:
        Image = None
    for label, h, w, c, th, tw in FRAMES:
        frame = make_frame(h, w, c)
        if cv2 is not None:
            for threads in (1, 8):
                cv2.setNumThreads(threads)
                for name in sorted(set(OPENCV_PEER.values())):
                    flag = getattr(cv2, name)
                    us = per_call_us(lambda: cv2.resize(frame, (tw, th), interpolation=flag), min_seconds)
                    rows[(label, "OpenCV", name, threads)] = us
        if Image is not None:
            image = Image.fromarray(frame)
            for name in sorted(set(PILLOW_PEER.values())):
                flag = getattr(Image.Resampling, name)
                us = per_call_us(lambda: image.resize((tw, th), flag), min_seconds)
                rows[(label, "Pillow", name, 1)] = us
    return rows


def ours(bench_bin, min_seconds, bench_filter):
    """({(frame label, resampler, cold, threads): microseconds}, [(other row text, microseconds)])"""
    out = subprocess.run(
        [bench_bin, "--benchmark_format=json", f"--benchmark_min_time={min_seconds}",
         f"--benchmark_filter={bench_filter}"],
        check=True, capture_output=True, text=True).stdout
    resizes, others = {}, []
    for b in json.loads(out)["benchmarks"]:
        us = b["real_time"] if b["time_unit"] == "us" else b["real_time"] / 1000.0
        m = re.match(r"BM_Resize/resampler:(\d+)/cold:(\d+)/threads:(\d+)/frame:(\d+)", b["name"])
        if m:
            r, cold, threads, frame = (int(g) for g in m.groups())
            resizes[(FRAMES[frame][0], RESAMPLERS[r], bool(cold), threads)] = us
            continue
        label = b.get("label", b["name"])
        extra = ""
        if "allocs_per_frame" in b:
            extra = f"  ({b['allocs_per_frame']:.0f} allocations, {b['bytes_per_frame']:.0f} bytes per frame)"
        others.append((f"{b['name'].split('/')[0]} {label}{extra}", us))
    return resizes, others


def keep_best(best, rows):
    for key, us in rows.items():
        best[key] = min(us, best.get(key, float("inf")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench-bin", required=True, action="append",
                        help="the resample_bench executable, or NAME=PATH; may be repeated")
    parser.add_argument("--min-seconds", type=float, default=0.5)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--filter", default=".", help="a --benchmark_filter for the C++ benchmark")
    args = parser.parse_args()
    builds = []
    for spec in args.bench_bin:
        name, sep, path = spec.partition("=")
        builds.append((name, path) if sep else ("korvex", spec))

    peer_best = {}
    build_best = {name: {} for name, _ in builds}
    build_others = {name: {} for name, _ in builds}
    for _ in range(args.rounds):
        keep_best(peer_best, peers(args.min_seconds))
        for name, path in builds:
            resizes, others = ours(path, args.min_seconds, args.filter)
            keep_best(build_best[name], resizes)
            keep_best(build_others[name], dict(others))

    names = [name for name, _ in builds]
    head = "".join(f"{n:>12}" for n in names)
    print("microseconds per frame, best of", args.rounds, "round(s); ratio = ours / peer")
    for label, *_ in FRAMES:
        print()
        print(f"{label}")
        print(f"  {'resampler':<12}{'threads':>8}{head}  {'OpenCV':>24}{'':>{8 * len(names)}}  {'Pillow':>20}")
        for threads in (1, 8):
            for r in RESAMPLERS:
                line = f"  {r:<12}{threads:>8}"
                mine = [build_best[n].get((label, r, False, threads)) for n in names]
                line += "".join(f"{m:>12.1f}" if m is not None else f"{'-':>12}" for m in mine)
                for lib, table in (("OpenCV", OPENCV_PEER), ("Pillow", PILLOW_PEER)):
                    peer = table.get(r)
                    us = peer_best.get((label, lib, peer, threads)) if peer else None
                    if us is None:
                        line += f"  {'':>{20 if lib == 'Pillow' else 24}}" + ("" if lib == "Pillow" else " " * 8 * len(names))
                        continue
                    ratios = "".join(f" {m / us:5.2f}x" if m is not None else "      -" for m in mine)
                    line += f"  {peer:>13} {us:8.1f}{ratios}"
                print(line)
        cold = "  cold weight cache, 1 thread:" + "".join(
            f"  {r} " + "/".join(f"{build_best[n].get((label, r, True, 1), float('nan')):.1f}" for n in names)
            for r in RESAMPLERS)
        print(cold)
    print()
    for name in names:
        for text, us in build_others[name].items():
            print(f"{us:10.1f}  {name} {text}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
