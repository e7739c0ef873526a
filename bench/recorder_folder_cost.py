"""What creating a PyVideoWriter costs in an empty folder and beside many
other entries (a folder of many episodes' recordings): for each folder size
and each encoder (librav1e under 64 x 64, SVT-AV1 from there), the median
and the slowest of ROUNDS creations, each writer then ended without a frame,
one right after another or GAP seconds apart (as episodes are recorded).

    PYTHONPATH=build/py-testing python bench/recorder_folder_cost.py [--entries 0 100000] [--rounds 30] [--gap 0.2]
"""

import argparse
import os
import statistics
import tempfile
import time

from korvex import _korvex


def creation_seconds(folder, side, rounds, gap=0.0):
    times = []
    for i in range(rounds):
        time.sleep(gap)
        path = os.path.join(folder, f"probe-{i}.mp4")
        began = time.perf_counter()
        writer = _korvex.PyVideoWriter(path, side, side)
        times.append(time.perf_counter() - began)
        try:
            writer.finish()
        except RuntimeError:
            pass  # no frames were recorded: nothing is left
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entries", type=int, nargs="+", default=[0, 100_000])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--gap", type=float, default=0.0, help="seconds between two creations (default 0)")
    parser.add_argument("--dir", default=None, help="where to make the folders (default: the temp folder)")
    args = parser.parse_args()
    print(f"{'entries':>8} {'encoder':>9} {'median ms':>10} {'max ms':>8}")
    for entries in args.entries:
        with tempfile.TemporaryDirectory(dir=args.dir) as folder:
            for i in range(entries):
                with open(os.path.join(folder, f"episode-{i:06d}.mp4"), "wb"):
                    pass
            for side, encoder in [(48, "librav1e"), (96, "SVT-AV1")]:
                creation_seconds(folder, side, 2)  # warm: the encoder's libraries are loaded
                times = creation_seconds(folder, side, args.rounds, args.gap)
                print(f"{entries:>8} {encoder:>9} {statistics.median(times) * 1e3:>10.2f} {max(times) * 1e3:>8.2f}",
                      flush=True)


if __name__ == "__main__":
    main()
