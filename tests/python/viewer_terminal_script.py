"""Runs a terminal viewer inside a real terminal for test_viewer_terminal.py.

argv: result file, how the run ends ("keys": until a quit key, "exception":
an uncaught exception, "sigterm": the process is terminated), and optionally
the outcome the HUD shows (JSON text; "running" when not given)."""

import json
import os
import signal
import sys
import time

from korvex import _korvex

result_path, ending = sys.argv[1], sys.argv[2]
outcome = json.loads(sys.argv[3]) if len(sys.argv) > 3 else "running"

width, height = 64, 48
frame = bytes(
    v for y in range(height) for x in range(width) for v in (x * 4, y * 5, 128)
)

viewer = _korvex.PyViewer(terminal=True, fps=30)
viewer.set_sources(["front", "wrist"], 0)
step = 0
deadline = time.monotonic() + 60
while not viewer.should_quit() and time.monotonic() < deadline:
    viewer.feed_hud(step, 0.5 * step, outcome, width=width, height=height)
    viewer.feed_frame(frame, width, height, 3)
    step += 1
    if ending != "keys" and step == 20:
        break
    time.sleep(0.02)

report = {
    "warnings": viewer.warnings(),
    "quit": viewer.should_quit(),
    "selected": viewer.selected_source(),
    "steps": step,
}
with open(result_path, "w") as f:
    json.dump(report, f)

if ending == "exception":
    raise RuntimeError("the evaluation failed")
if ending == "sigterm":
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(5)
viewer.close()
