"""The viewer's web page loaded in a real headless browser: it shows the
frame the viewer was fed last, the HUD line and the source buttons, it
follows a selection made through /select, its picture stays while frame
answers come late or fail, its buttons end the episode and select a source,
and a page of another origin cannot do either."""

import base64
import fcntl
import http.client
import http.server
import json
import os
import re
import select
import shutil
import socket
import subprocess
import threading
import time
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


class BrowserGone(Exception):
    """Chromium ended while it was being driven."""


class Browser:
    """Headless Chromium driven over its DevTools pipe (descriptors 3 and 4 of
    the browser; messages are JSON ended by a NUL byte). Unlike a run with a
    virtual time budget, which holds the page's clock while a request is
    pending, the page's timers and the answers' delays here run on the same
    real clock, as in a user's browser."""

    def __init__(self, profile):
        def high(fd):
            # Above 4, so that bash's redirections below cannot clobber
            # one end with the other.
            moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
            os.close(fd)
            return moved

        to_browser_r, self.to_browser = map(high, os.pipe())
        self.from_browser, from_browser_w = map(high, os.pipe())
        self.errors = open(profile.parent / "browser.log", "w")
        try:
            self.process = subprocess.Popen(
                ["bash", "-c", f'exec "$0" "$@" 3<&{to_browser_r} 4>&{from_browser_w}', browser(),
                 "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 f"--user-data-dir={profile}", "--window-size=480,360", "--remote-debugging-pipe", "about:blank"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.errors,
                pass_fds=(to_browser_r, from_browser_w))
        finally:
            os.close(to_browser_r)
            os.close(from_browser_w)
        self.pending = b""
        self.last_id = 0
        self.session = None

    def call(self, method, **params):
        self.last_id += 1
        message = {"id": self.last_id, "method": method, "params": params}
        if self.session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + 60
        while True:
            while b"\0" not in self.pending:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self.from_browser], [], [], left)[0]:
                    raise TimeoutError(f"no answer from the browser to {method}")
                chunk = os.read(self.from_browser, 1 << 20)
                if not chunk:
                    raise BrowserGone(f"chromium ended (status {self.process.wait(10)}) during {method}")
                self.pending += chunk
            text, self.pending = self.pending.split(b"\0", 1)
            answer = json.loads(text)
            if answer.get("id") == self.last_id:
                assert "error" not in answer, (method, answer["error"])
                return answer["result"]

    def open(self, url):
        target = self.call("Target.createTarget", url=url)["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]

    def evaluate(self, expression):
        return self.call("Runtime.evaluate", expression=expression, returnByValue=True)["result"].get("value")

    def screenshot(self):
        shot = base64.b64decode(self.call("Page.captureScreenshot")["data"])
        return read_png(shot)[:, :, :3].astype(int)

    def close(self):
        self.process.kill()
        self.process.wait(30)
        os.close(self.to_browser)
        os.close(self.from_browser)
        self.errors.close()


class FrameProxy:
    """A real HTTP server on loopback between the browser and the viewer. It
    passes every request through to the viewer, except that after the first
    frame answer every frame answer goes wrong in the way `kind` names, until
    `mend()`. It notes each frame request (the kind of answer it got, when it
    came, when its answer ended) and the most frame requests out at once."""

    def __init__(self, viewer_port, kind):
        self.viewer_port = viewer_port
        self.kind = kind
        self.mended = False
        self.lock = threading.Lock()
        self.frames = []
        self.out = 0
        self.most_out = 0
        self.closing = threading.Event()
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                proxy.answer(self)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"

    def mend(self):
        with self.lock:
            self.mended = True

    def close(self):
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)

    def served(self, kind):
        with self.lock:
            return sum(1 for frame in self.frames if frame["kind"] == kind)

    def viewer(self, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.viewer_port, timeout=10)
        try:
            connection.request("GET", path)
            answer = connection.getresponse()
            return answer.status, answer.getheader("Content-Type", ""), answer.read()
        finally:
            connection.close()

    @staticmethod
    def send(handler, status, kind, body, length=None):
        handler.send_response(status)
        handler.send_header("Content-Type", kind)
        handler.send_header("Content-Length", str(len(body) if length is None else length))
        handler.end_headers()
        handler.wfile.write(body)
        handler.wfile.flush()

    def answer(self, handler):
        if handler.path.split("?")[0] != "/frame":
            self.send(handler, *self.viewer(handler.path))
            return
        with self.lock:
            frame = {"kind": "good" if self.mended or not self.frames else self.kind,
                     "came": time.monotonic(), "ended": None}
            self.frames.append(frame)
            self.out += 1
            self.most_out = max(self.most_out, self.out)

        def ended():
            # Noted before the last byte leaves: from then on the browser may
            # rightly ask again.
            with self.lock:
                if frame["ended"] is None:
                    frame["ended"] = time.monotonic()
                    self.out -= 1

        kind = frame["kind"]
        try:
            if kind == "slow":
                time.sleep(0.4)
            if kind in ("good", "slow"):
                answer = self.viewer(handler.path)
                ended()
                self.send(handler, *answer)
            elif kind == "error":
                ended()
                self.send(handler, 500, "text/plain", b"no frame")
            elif kind == "empty":
                ended()
                self.send(handler, 200, "image/png", b"")
            elif kind == "cut":
                status, content_type, body = self.viewer(handler.path)
                ended()
                self.send(handler, status, content_type, body[: len(body) // 2], length=len(body))
                handler.connection.shutdown(socket.SHUT_RDWR)
            elif kind == "drop":
                ended()
                handler.connection.shutdown(socket.SHUT_RDWR)
            elif kind == "hang":
                # Held until the browser gives the request up and closes it.
                while not self.closing.is_set():
                    if select.select([handler.connection], [], [], 0.5)[0]:
                        if not handler.connection.recv(1, socket.MSG_PEEK):
                            break
            handler.close_connection = True
        except OSError:
            pass  # the browser went away
        finally:
            ended()


# Each kind of bad frame answer, and how long the page is watched once they
# have begun: an answer that never comes is given up after 5 s, so that row
# is watched past it.
BAD_ANSWERS = [
    pytest.param("slow", 2.5, id="late"),
    pytest.param("error", 2.5, id="status-500"),
    pytest.param("cut", 2.5, id="body-cut-short"),
    pytest.param("drop", 2.5, id="connection-dropped"),
    pytest.param("empty", 2.5, id="empty-body"),
    pytest.param("hang", 6.5, id="never-answered"),
]


def watch_through_proxy(v, viewer_port, tmp_path, kind, seconds):
    """Shows the viewer's page through a proxy whose frame answers go wrong
    after the first, looks at it for `seconds`, then mends the answers and
    waits for a newer frame. Returns the looks (the shown image's natural
    size and its red pixels), the bad answers served while looking, the
    proxy's record of frame requests and the most of them out at once."""
    red, blue = (255, 0, 0), (0, 0, 255)
    v.feed_frame(solid(red), 80, 60, 3)
    proxy = FrameProxy(viewer_port, kind)
    browser_ = None
    try:
        profile = tmp_path / "profile"
        shutil.rmtree(profile, ignore_errors=True)
        browser_ = Browser(profile)
        browser_.open(proxy.url)

        deadline = time.monotonic() + 30
        while len(proxy.frames) < 2:
            assert time.monotonic() < deadline, "the page asked for no frame after the first"
            time.sleep(0.05)
        shown = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            size = browser_.evaluate("(f=>[f.naturalWidth,f.naturalHeight])(document.getElementById('f'))")
            shown.append((size, pixels_of(browser_.screenshot(), red)))
        bad_answers = proxy.served(kind)

        proxy.mend()
        v.feed_frame(solid(blue), 80, 60, 3)
        deadline = time.monotonic() + 30
        while pixels_of(browser_.screenshot(), blue) < 80 * 60 * 0.9:
            assert time.monotonic() < deadline, "the page never showed the frame fed after the bad answers"
        with proxy.lock:
            frames = [dict(frame) for frame in proxy.frames]
            return shown, bad_answers, frames, proxy.most_out
    finally:
        if browser_ is not None:
            browser_.close()
        proxy.close()


@pytest.mark.parametrize("kind, seconds", BAD_ANSWERS)
def test_the_picture_stays_while_frame_answers_come_late_or_fail(viewer, tmp_path, kind, seconds):
    v, url = viewer
    viewer_port = int(url.rsplit(":", 1)[1].strip("/"))
    try:
        shown, bad_answers, frames, most_out = watch_through_proxy(v, viewer_port, tmp_path, kind, seconds)
    except BrowserGone:
        # As above: a browser that died by itself gets a second one.
        shown, bad_answers, frames, most_out = watch_through_proxy(v, viewer_port, tmp_path, kind, seconds)

    # Every look at the page, while only bad answers came, found the first
    # frame in full.
    assert len(shown) >= 3
    assert all(size == [80, 60] and red >= 80 * 60 * 0.9 for size, red in shown), shown
    # The bad answers were really served...
    assert bad_answers >= (1 if kind == "hang" else 3), frames
    # ...and the page never had two frame requests out.
    assert most_out == 1, frames
    if kind == "hang":
        held, after = frames[1], frames[2]
        assert held["ended"] is not None and held["ended"] <= after["came"], frames
        assert after["came"] - held["came"] >= 4, frames


def driven_browser(tmp_path):
    profile = tmp_path / "profile"
    shutil.rmtree(profile, ignore_errors=True)
    return Browser(profile)


def wait_for(condition, what, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def test_the_pages_buttons_end_the_episode_and_select_a_source(viewer, tmp_path):
    v, url = viewer
    v.feed_frame(solid((0, 255, 0)), 80, 60, 3)
    browser_ = driven_browser(tmp_path)
    try:
        browser_.open(url)
        wait_for(lambda: browser_.evaluate("document.querySelectorAll('#bar button').length") == 3,
                 "the page showed no source buttons")
        assert v.take_skip() is False
        browser_.evaluate("document.querySelector('#ctl button').click()")
        skipped = []
        wait_for(lambda: skipped.append(v.take_skip()) or skipped[-1], "the end-episode button did not skip")
        browser_.evaluate("document.querySelectorAll('#bar button')[2].click()")
        wait_for(lambda: v.selected_source() == "top", "the source button did not select")
    finally:
        browser_.close()


# Another site's page that asks the viewer to skip and select as a page can
# without the viewer's consent: images, and no-cors fetches (a GET and a
# POST). The title says when every one has been answered.
FOREIGN_PAGE = """<!doctype html><html><body>
<img src="{viewer}skip" onload="done()" onerror="done()">
<img src="{viewer}select?i=2" onload="done()" onerror="done()">
<script>
let left = 4;
function done() {{ if (--left === 0) document.title = "answered"; }}
fetch("{viewer}skip", {{mode: "no-cors", method: "POST"}}).then(done, done);
fetch("{viewer}select?i=1", {{mode: "no-cors"}}).then(done, done);
</script></body></html>"""


class ForeignSite:
    """A page on a loopback HTTP server of its own: another port of this
    machine, named by `host` (127.0.0.1 is the viewer's own site, localhost
    another site)."""

    def __init__(self, host, viewer_url):
        page = FOREIGN_PAGE.format(viewer=viewer_url).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://{host}:{self.server.server_address[1]}/page.html"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"], ids=["same-site-other-port", "cross-site"])
def test_a_page_of_another_origin_can_neither_end_the_episode_nor_select(viewer, tmp_path, host):
    v, url = viewer
    site = ForeignSite(host, url)
    browser_ = driven_browser(tmp_path)
    try:
        browser_.open(site.url)
        wait_for(lambda: browser_.evaluate("document.title") == "answered",
                 "the other page's requests to the viewer were not all answered")
        assert v.take_skip() is False
        assert v.selected_source() == "front"
        # The viewer's own page, in the same browser, still acts.
        browser_.open(url)
        wait_for(lambda: browser_.evaluate("document.querySelectorAll('#bar button').length") == 3,
                 "the page showed no source buttons")
        browser_.evaluate("document.querySelectorAll('#bar button')[1].click()")
        wait_for(lambda: v.selected_source() == "wrist", "the viewer's own page could not select")
    finally:
        browser_.close()
        site.close()
