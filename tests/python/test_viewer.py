"""PyViewer: construction and its warnings, argument checks, the throttle,
sources and requests, and the local web page it serves."""

import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import numpy as np
import pytest

from korvex import _korvex
from wire_helpers import png_pixels as read_png

PyViewer = _korvex.PyViewer

FRESH_HUD = (
    b'{"chunk_len":0,"chunk_pos":0,"elapsed_s":0.0,"env_ms":0.0,"episode":0,"episodes":0,'
    b'"fps":0.0,"height":0,"model_ms":0.0,"outcome":"","reward":0.0,"seed":-1,"sps":0.0,'
    b'"step":0,"width":0}'
)


def fetch(port, target, host=None, method="GET"):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{target}", method=method)
    if host is not None:
        request.add_header("Host", host)
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, answer.headers.get("Content-Type"), answer.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read()




@pytest.fixture
def page(free_tcp_port):
    """A viewer serving its page on a free port, with three sources."""
    port = free_tcp_port()
    viewer = PyViewer(terminal=False, http_port=port, fps=10**6, format="png")
    assert viewer.warnings() == []
    viewer.set_sources(["front", "wrist", "top"], 0)
    yield viewer, port
    viewer.close()


def test_class_signatures_and_docs():
    assert PyViewer.__text_signature__ == "(terminal=True, http_port=None, fps=30, format=None, quality=75)"
    assert PyViewer.__doc__.startswith("Native debug viewer: shows one HWC uint8 frame per step")
    assert "Feed one contiguous HWC uint8 frame for the selected source." in PyViewer.feed_frame.__doc__
    assert "seed=..." in PyViewer.feed_hud.__doc__


def test_without_outputs_frames_are_taken_and_nothing_is_requested():
    viewer = PyViewer(terminal=False)
    assert viewer.warnings() == []
    assert viewer.wants_frame() is True
    assert viewer.feed_frame(bytes(2 * 2 * 3), 2, 2, 3) is None
    assert viewer.feed_hud(1, 0.5, "ok", seed=3, width=2, height=2) is None
    assert viewer.should_quit() is False
    assert viewer.take_skip() is False
    viewer.set_sources(["a", "b"], 5)
    assert viewer.selected_source() == "b"
    viewer.set_sources([], 3)
    assert viewer.selected_source() is None


def test_a_terminal_that_is_not_there_is_a_warning():
    code = "from korvex import _korvex; print(_korvex.PyViewer().warnings())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=60)
    assert out.stdout.strip() == "['terminal backend unavailable (stdout not a TTY?)']"


def test_a_busy_port_is_a_warning_naming_it():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        port = s.getsockname()[1]
        viewer = PyViewer(terminal=False, http_port=port)
        assert viewer.warnings() == [
            f"HTTP backend failed to bind port {port}: Address already in use (os error 98)"
        ]
        assert viewer.warnings() == viewer.warnings()  # reading does not empty them
        viewer.close()


def test_zero_fps_draws_once_a_second():
    viewer = PyViewer(terminal=False, fps=0)
    viewer.feed_frame(b"\x00\x00\x00", 1, 1, 3)
    assert viewer.wants_frame() is False


def test_after_close_everything_is_inert():
    viewer = PyViewer(terminal=False)
    viewer.set_sources(["a"], 0)
    assert viewer.close() is None
    assert viewer.close() is None
    assert viewer.feed_frame(b"\x00\x00\x00", 1, 1, 3) is None
    assert viewer.feed_hud(1, 1.0, "x") is None
    assert viewer.set_sources(["b"], 0) is None
    assert viewer.selected_source() is None
    assert viewer.wants_frame() is False
    assert viewer.take_skip() is False
    assert viewer.should_quit() is False
    assert viewer.warnings() == []


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"http_port": 65536}, "http_port"),
        ({"http_port": -1}, "http_port"),
        ({"quality": 256}, "quality"),
        ({"fps": 2**32}, "fps"),
        ({"fps": -1}, "fps"),
    ],
)
def test_numbers_out_of_range_are_overflow_errors(kwargs, name):
    with pytest.raises(OverflowError) as info:
        PyViewer(terminal=False, **kwargs)
    assert f"while processing '{name}'" in info.value.__notes__


def test_wrong_argument_types_are_type_errors():
    viewer = PyViewer(terminal=False)
    with pytest.raises(TypeError):
        PyViewer(terminal=1)
    with pytest.raises(TypeError):
        viewer.feed_frame("abc", 1, 1, 3)
    with pytest.raises(TypeError):
        viewer.set_sources("ab", 0)
    with pytest.raises(OverflowError):
        viewer.set_sources(["a"], -1)
    with pytest.raises(OverflowError):
        viewer.feed_frame([0, 256, 0], 1, 1, 3)
    with pytest.raises(OverflowError):
        viewer.feed_hud(1, 0.0, "x", width=-1)
    with pytest.raises(TypeError):
        viewer.feed_hud(1, 0.0, "x", 5)  # the metrics are keyword-only


def test_frames_in_every_form_reach_the_page(page):
    viewer, port = page
    rgb = np.arange(4 * 6 * 3, dtype=np.uint8).reshape(4, 6, 3)
    rgba = np.concatenate([rgb, np.full((4, 6, 1), 255, np.uint8)], axis=2)
    cases = [
        (rgb.tobytes(), 3, rgb),
        (bytearray((255 - rgb).tobytes()), 3, 255 - rgb),
        (list(rgb[::-1].tobytes()), 3, rgb[::-1]),
        (rgba, 4, rgb),
        (rgb[:, ::-1, :], 3, rgb[:, ::-1, :]),  # a non-contiguous view, read in C order
        (np.asarray(rgb[:, :, 0], order="F"), 1, np.repeat(rgb[:, :, :1], 3, axis=2)),
    ]
    for frame, channels, expected in cases:
        viewer.feed_frame(frame, 6, 4, channels)
        status, kind, body = fetch(port, "/frame")
        assert (status, kind) == (200, "image/png")
        np.testing.assert_array_equal(read_png(body), expected)


def test_page_routes(page):
    viewer, port = page
    assert fetch(port, "/frame") == (200, "image/png", b"")
    assert fetch(port, "/hud.json") == (200, "application/json", FRESH_HUD)
    assert fetch(port, "/select?i=+1")[2] == b'{"ok":true}'
    assert viewer.selected_source() == "wrist"
    assert fetch(port, "/select?i=&i=2")[2] == b'{"ok":true}'
    assert viewer.selected_source() == "wrist"
    assert fetch(port, "/sources.json")[2] == b'{"selected":1,"sources":["front","wrist","top"]}'
    assert fetch(port, "/Frame") == (404, "text/plain; charset=utf-8", b"not found")
    status, kind, body = fetch(port, "/")
    assert (status, kind) == (200, "text/html; charset=utf-8") and b'id="f"' in body
    assert fetch(port, "/skip", method="POST")[0] == 200
    assert viewer.take_skip() is True
    assert viewer.take_skip() is False


def test_page_shows_the_hud_with_the_measured_rate(page):
    viewer, port = page
    viewer.feed_hud(7, float("inf"), "done", seed=4, width=6, height=4, chunk_pos=1, chunk_len=4)
    body = fetch(port, "/hud.json")[2]
    assert b'"reward":null' in body and b'"outcome":"done"' in body and b'"fps":0.0' in body
    assert b'"seed":4' in body and b'"step":7' in body


def test_page_refuses_other_host_names(page):
    viewer, port = page
    for host in (f"attacker.example:{port}", f"localhost.attacker.example:{port}", f"127.0.0.2:{port}"):
        assert fetch(port, "/select?i=2", host=host)[0] == 403
        assert fetch(port, "/skip", host=host)[0] == 403
        assert fetch(port, "/frame", host=host)[0] == 403
    assert viewer.selected_source() == "front"
    assert viewer.take_skip() is False
    assert fetch(port, "/select?i=2", host=f"localhost:{port}")[0] == 200
    assert viewer.selected_source() == "top"


def test_page_answers_behind_a_port_forward_to_another_local_port(page):
    # ssh -L 9000:localhost:{port}: the browser names the forwarded port.
    viewer, port = page
    other = port + 1
    assert fetch(port, "/select?i=1", host=f"localhost:{other}")[0] == 200
    assert viewer.selected_source() == "wrist"
    assert fetch(port, "/", host=f"127.0.0.1:{other}")[0] == 200
    assert fetch(port, "/hud.json", host="[::1]:9000")[0] == 200
    assert fetch(port, "/select?i=2", host=f"evil.example:{other}")[0] == 403
    assert viewer.selected_source() == "wrist"


def test_close_with_an_idle_connection_open_is_quick_and_lets_python_run(free_tcp_port):
    port = free_tcp_port()
    viewer = PyViewer(terminal=False, http_port=port)
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)

    idle = socket.create_connection(("127.0.0.1", port))  # says nothing
    try:
        time.sleep(0.2)  # the page thread is now waiting on it
        counter = threading.Thread(target=count)
        counter.start()
        time.sleep(0.05)
        start = time.monotonic()
        viewer.close()
        took = time.monotonic() - start
        stop.set()
        counter.join()
    finally:
        idle.close()
    assert took < 0.5
    # The other thread kept running while close() waited.
    assert any(start < t < start + took for t in ticks)
    # The port is free again at once.
    again = PyViewer(terminal=False, http_port=port)
    assert again.warnings() == []
    again.close()


@pytest.mark.parametrize("fmt, mime", [("PNG", "image/png"), ("Png", "image/png"), ("jpeg", "image/jpeg"), (None, "image/jpeg")])
def test_format_chooses_the_page_encoding(fmt, mime, free_tcp_port):
    port = free_tcp_port()
    viewer = PyViewer(terminal=False, http_port=port, format=fmt, quality=90)
    viewer.feed_frame(bytes(8 * 8 * 3), 8, 8, 3)
    status, kind, body = fetch(port, "/frame")
    viewer.close()
    assert (status, kind) == (200, mime)
    assert body.startswith(b"\x89PNG" if mime == "image/png" else b"\xff\xd8")


def test_the_classes_follow_the_clients_in_the_module_names():
    names = _korvex.__all__
    assert names.index("PyViewer") == names.index("PyVectorEnvClient") + 1
    assert names.index("PyVideoWriter") == names.index("PyViewer") + 1
