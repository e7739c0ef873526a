"""The viewer's web page loaded in a real headless browser: it shows the
frame the viewer was fed last, the HUD line and the source buttons, and it
follows a selection made through /select."""

import re
import shutil
import subprocess
import urllib.request

import numpy as np
import pytest

from korvex import _korvex
from wire_helpers import png_pixels as read_png


def browser():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    pytest.fail("chromium is not installed (scripts/install-deps.sh installs it)")


def run_browser(tmp_path, url, *mode):
    # Virtual time lets the page's timers (frame refresh, sources and HUD
    # polling) run for three seconds before the page is captured.
    args = [
        browser(), "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
        f"--user-data-dir={tmp_path / 'profile'}", "--window-size=480,360", "--virtual-time-budget=3000",
        *mode, url,
    ]
    result = subprocess.run(args, capture_output=True, text=True, timeout=120, cwd=tmp_path)
    if result.returncode < 0:
        # Headless Chromium now and then dies by a signal of its own (seen:
        # SIGSEGV while taking a screenshot of a page that had rendered); the
        # page is not what is on trial there, so it gets a second browser.
        result = subprocess.run(args, capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert result.returncode == 0, result.stderr[-2000:]
    return result.stdout


def screenshot(tmp_path, url):
    shot = tmp_path / "page.png"
    shot.unlink(missing_ok=True)
    run_browser(tmp_path, url, f"--screenshot={shot}")
    return read_png(shot.read_bytes())[:, :, :3].astype(int)


def pixels_of(image, rgb):
    return int(np.all(np.abs(image - np.array(rgb)) <= 8, axis=2).sum())


def solid(rgb, height=60, width=80):
    frame = np.zeros((height, width, 3), np.uint8)
    frame[:, :] = rgb
    return frame


@pytest.fixture
def viewer(free_tcp_port):
    port = free_tcp_port()
    v = _korvex.PyViewer(terminal=False, http_port=port, fps=10**6, format="png")
    assert v.warnings() == []
    v.set_sources(["front", "wrist", "top"], 0)
    yield v, f"http://127.0.0.1:{port}/"
    v.close()


def test_the_page_shows_the_current_frame_and_the_hud(viewer, tmp_path):
    v, url = viewer
    v.feed_frame(solid((255, 0, 0)), 80, 60, 3)
    v.feed_hud(5, 1.5, "running", seed=3, width=80, height=60)
    image = screenshot(tmp_path, url)
    assert pixels_of(image, (255, 0, 0)) >= 80 * 60 * 0.9

    v.feed_frame(solid((0, 0, 255)), 80, 60, 3)
    image = screenshot(tmp_path, url)
    assert pixels_of(image, (0, 0, 255)) >= 80 * 60 * 0.9
    assert pixels_of(image, (255, 0, 0)) == 0

    dom = run_browser(tmp_path, url, "--dump-dom")
    hud = re.search(r'<div id="hud">(.*?)</div>', dom).group(1)
    assert hud == "step 5   ·   0:00   ·   seed 3   ·   model 0.0ms   ·   env 0.0ms   ·   80×60   ·   R 1.50   ·   running"
    assert '<button class="sel">front</button><button>wrist</button><button>top</button>' in dom


def test_the_page_follows_a_selection(viewer, tmp_path):
    v, url = viewer
    v.feed_frame(solid((0, 255, 0)), 80, 60, 3)
    with urllib.request.urlopen(url + "select?i=2", timeout=10) as answer:
        assert answer.read() == b'{"ok":true}'
    assert v.selected_source() == "top"
    dom = run_browser(tmp_path, url, "--dump-dom")
    assert '<button>front</button><button>wrist</button><button class="sel">top</button>' in dom
    assert re.search(r'<img id="f" alt="waiting for frames…" src="/frame\?t=\d+">', dom)
