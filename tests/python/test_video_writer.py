"""PyVideoWriter: recording frames from Python buffers to an AV1 MP4 file on
the encoder thread, errors that come back later, and the finished state."""

import os
import re
import shutil
import stat
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from korvex import _korvex

PyVideoWriter = _korvex.PyVideoWriter


def frames(count, height=48, width=64):
    for i in range(count):
        frame = np.zeros((height, width, 3), dtype=np.uint8)
        frame[:, :, 0] = (np.arange(width) * 3 + i) % 256
        frame[:, :, 1] = (np.arange(height)[:, None] * 4) % 256
        yield frame


def box_types(data):
    pos, kinds = 0, []
    while pos + 8 <= len(data):
        size = int.from_bytes(data[pos : pos + 4], "big")
        kinds.append(data[pos + 4 : pos + 8])
        if size == 1:  # a 64-bit size follows the type
            size = int.from_bytes(data[pos + 8 : pos + 16], "big")
        if size < 8:
            break
        pos += size
    return kinds


def test_class_signature_and_doc():
    assert PyVideoWriter.__text_signature__ == "(path, width, height, fps=30, quality=60)"
    assert PyVideoWriter.__doc__.startswith("Native AV1 recorder")
    assert "Queue one contiguous HWC uint8 frame" in PyVideoWriter.write_frame.__doc__


def test_records_frames_from_any_uint8_buffer(tmp_path):
    path = tmp_path / "run.mp4"
    writer = PyVideoWriter(str(path), 64, 48, fps=10)
    source = list(frames(6))
    writer.write_frame(source[0], 64, 48, 3)
    writer.write_frame(source[1].tobytes(), 64, 48, 3)
    writer.write_frame(memoryview(source[2].tobytes()), 64, 48, 3)
    wide = np.zeros((48, 128, 3), dtype=np.uint8)
    wide[:, ::2, :] = source[3]
    writer.write_frame(wide[:, ::2, :], 64, 48, 3)  # not contiguous: copied in C order
    rgba = np.concatenate([source[4], np.full((48, 64, 1), 255, np.uint8)], axis=2)
    writer.write_frame(rgba, 64, 48, 4)
    writer.write_frame(source[5][:, :, 0].copy(), 64, 48, 1)
    assert writer.finish() == (6, 64, 48)
    assert box_types(path.read_bytes())[:1] == [b"ftyp"]
    assert b"moov" in box_types(path.read_bytes())


def test_odd_sizes_are_encoded_rounded_down_to_even(tmp_path):
    writer = PyVideoWriter(str(tmp_path / "odd.mp4"), 65, 49)
    writer.write_frame(bytes(65 * 49 * 3), 65, 49, 3)
    assert writer.finish() == (1, 64, 48)


WRONG_FRAMES = [
    (bytes(32 * 24 * 3), 32, 24, 3, "frame is 32x24, but this writer records 64x48 frames"),
    (bytes(64 * 48 * 2), 64, 48, 2, "channels must be 1, 3 or 4, got 2"),
    (bytes(64 * 48 * 5), 64, 48, 5, "channels must be 1, 3 or 4, got 5"),
    (bytes(100), 64, 48, 3, "buf holds 100 bytes, but a 64x48 frame with 3 channels has 9216"),
    (bytes(64 * 48 * 4), 64, 48, 3, "buf holds 12288 bytes, but a 64x48 frame with 3 channels has 9216"),
    (np.zeros((48, 64, 4), np.uint8), 64, 48, 3,
     "buf has shape (48, 64, 4), but a 64x48 frame with 3 channels has shape (48, 64, 3)"),
    (np.zeros((64, 48, 3), np.uint8), 64, 48, 3,
     "buf has shape (64, 48, 3), but a 64x48 frame with 3 channels has shape (48, 64, 3)"),
    (np.zeros((48, 64), np.uint8), 64, 48, 3,
     "buf has shape (48, 64), but a 64x48 frame with 3 channels has shape (48, 64, 3)"),
]


def test_a_frame_that_does_not_fit_the_writer_is_refused_when_written(tmp_path):
    """Each wrong frame raises at its own write_frame; none of them is queued,
    so the recording goes on and finishes with the good frame alone."""
    writer = PyVideoWriter(str(tmp_path / "bad.mp4"), 64, 48)
    for buf, width, height, channels, message in WRONG_FRAMES:
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            writer.write_frame(buf, width, height, channels)
    writer.write_frame(np.zeros((48, 64, 3), np.uint8), 64, 48, 3)
    assert writer.finish() == (1, 64, 48)


def frames_ffprobe_reads(path):
    assert shutil.which("ffprobe"), "ffprobe missing: run scripts/install-deps.sh"
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                            "stream=codec_name,nb_read_frames", "-of", "default=noprint_wrappers=1", str(path)],
                           capture_output=True, text=True)
    assert probe.returncode == 0, probe.stderr
    return probe.stdout


def await_background_end(path, stays):
    """A writer dropped unfinished leaves its encoder thread to end the
    recording in the background: the file's fate is awaited (generously)."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if stays and b"moov" in box_types(path.read_bytes()):
            return
        if not stays and not path.exists():
            return
        time.sleep(0.02)


@pytest.mark.parametrize("good_frames, ending", [(0, "finish"), (0, "release"), (1, "finish"), (1, "release")])
def test_a_recording_of_no_frame_leaves_no_file_and_one_of_a_frame_plays(tmp_path, good_frames, ending):
    """A first frame refused (here: two channels) records nothing; whether the
    writer is finished or released, no file of headers alone, which no player
    opens, is left. A frame recorded before the refusal still makes a file
    that plays."""
    path = tmp_path / "run.mp4"
    writer = PyVideoWriter(str(path), 64, 48)
    for frame in frames(good_frames):
        writer.write_frame(frame, 64, 48, 3)
    with pytest.raises(ValueError):
        writer.write_frame(bytes(64 * 48 * 2), 64, 48, 2)
    if ending == "finish" and good_frames == 0:
        with pytest.raises(RuntimeError, match="^no frames were recorded$"):
            writer.finish()
    elif ending == "finish":
        assert writer.finish() == (good_frames, 64, 48)
    else:
        del writer
        await_background_end(path, stays=good_frames > 0)
    if good_frames == 0:
        assert not path.exists()
    else:
        assert frames_ffprobe_reads(path) == f"codec_name=av1\nnb_read_frames={good_frames}\n"


def test_a_recording_of_no_frame_leaves_a_file_that_stood_at_its_path(tmp_path):
    """The writer takes away only a file it made: one that was there before
    (emptied when the writer was created) stays."""
    path = tmp_path / "old.mp4"
    path.write_bytes(b"an earlier recording")
    writer = PyVideoWriter(str(path), 64, 48)
    with pytest.raises(RuntimeError, match="^no frames were recorded$"):
        writer.finish()
    assert path.exists()


def test_a_file_that_cannot_be_created_names_its_path(tmp_path):
    path = tmp_path / "missing" / "a.mp4"
    with pytest.raises(RuntimeError) as info:
        PyVideoWriter(str(path), 64, 48)
    assert str(info.value) == f'cannot create "{path}": No such file or directory (os error 2)'


def test_finished_writer_refuses_more(tmp_path):
    writer = PyVideoWriter(str(tmp_path / "a.mp4"), 64, 48)
    writer.write_frame(bytes(64 * 48 * 3), 64, 48, 3)
    writer.finish()
    with pytest.raises(RuntimeError, match="^video writer already finished$"):
        writer.finish()
    with pytest.raises(RuntimeError, match="^video writer already finished$"):
        writer.write_frame(bytes(64 * 48 * 3), 64, 48, 3)


def test_buffers_of_other_item_types_are_refused(tmp_path):
    writer = PyVideoWriter(str(tmp_path / "a.mp4"), 64, 48)
    with pytest.raises(BufferError):
        writer.write_frame(np.zeros((48, 64, 3), dtype=np.float32), 64, 48, 3)
    with pytest.raises(TypeError):
        writer.write_frame([0] * (64 * 48 * 3), 64, 48, 3)


def test_creation_errors_and_ranges(tmp_path):
    with pytest.raises(RuntimeError):
        PyVideoWriter(str(tmp_path / "missing" / "a.mp4"), 64, 48)
    with pytest.raises(OverflowError) as info:
        PyVideoWriter(str(tmp_path / "a.mp4"), 2**32, 48)
    assert "while processing 'width'" in info.value.__notes__
    with pytest.raises(OverflowError):
        PyVideoWriter(str(tmp_path / "a.mp4"), 64, 48, quality=256)
    with pytest.raises(OverflowError):
        PyVideoWriter(str(tmp_path / "a.mp4"), 64, -48)
    with pytest.raises(TypeError):
        PyVideoWriter(tmp_path / "a.mp4", 64, 48)  # a str is required


class Ticker:
    """A Python thread that notes the time every millisecond it gets to run."""

    def __init__(self):
        self.ticks = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            self.ticks.append(time.monotonic())
            time.sleep(0.001)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()

    def within(self, windows):
        return sum(1 for t in self.ticks for a, b in windows if a < t < b)


def test_write_frame_and_finish_let_other_python_threads_run(tmp_path):
    writer = PyVideoWriter(str(tmp_path / "a.mp4"), 640, 480)
    # Noise keeps the encoder busy, so the calls really wait for it.
    rng = np.random.default_rng(0)
    noise = [rng.integers(0, 256, size=(480, 640, 3), dtype=np.uint8) for _ in range(8)]
    waits = []
    with Ticker() as ticker:
        for frame in noise:
            started = time.monotonic()
            writer.write_frame(frame, 640, 480, 3)  # waits while three frames are queued
            waits.append((started, time.monotonic()))
        started = time.monotonic()
        writer.finish()
        waits.append((started, time.monotonic()))
    # The other thread ran while this one waited in the writer.
    assert ticker.within(waits) >= 3


ENCODER_THREAD = "korvex-av1-enco"  # the encoder thread's name, cut to Linux's 15 bytes


def encoder_threads():
    """The ids of this process's encoder threads."""
    ids = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                if comm.read().strip() == ENCODER_THREAD:
                    ids.add(int(task))
        except FileNotFoundError:
            pass
    return ids


def new_writer(path, width=64, height=48):
    """A writer in a list (so that the test can let go of the only reference)
    and the id of its encoder thread."""
    before = encoder_threads()
    writer = PyVideoWriter(str(path), width, height)
    deadline = time.monotonic() + 60
    while not (started := encoder_threads() - before):  # the thread names itself once running
        assert time.monotonic() < deadline, "no encoder thread started"
        time.sleep(0.001)
    (thread,) = started
    return [writer], thread


def await_thread_end(thread):
    """A writer released unfinished ends on its own thread: the test waits
    (generously) for that thread's end."""
    deadline = time.monotonic() + 60
    while os.path.exists(f"/proc/self/task/{thread}"):
        assert time.monotonic() < deadline, "the encoder thread is still running"
        time.sleep(0.02)


def end_empty(held, thread, ending):
    """Ends a writer that recorded no frame, taken out of the list `held`:
    finished, or released and its encoder thread's end awaited."""
    writer = held.pop()
    if ending == "finish":
        with pytest.raises(RuntimeError, match="^no frames were recorded$"):
            writer.finish()
    else:
        del writer
        await_thread_end(thread)


def run_fixture(script, *args, timeout=120):
    """Runs a small Python fixture in a process of its own; a fixture that
    hangs fails the test instead of hanging it."""
    try:
        done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"the fixture did not end within {timeout} s: {e.stdout!r} {e.stderr!r}") from None
    assert done.returncode == 0, done.stderr
    return done.stdout


RETRIED_WRITER = """
import sys
import numpy as np
from korvex._korvex import PyVideoWriter
p = sys.argv[1]
w = PyVideoWriter(p, 64, 48)
try:
    w.write_frame(bytes(32 * 24 * 3), 32, 24, 3)
except ValueError:
    pass
w = PyVideoWriter(p, 64, 48)
for i in range(20):
    w.write_frame(np.full((48, 64, 3), i * 10, np.uint8), 64, 48, 3)
print(w.finish())
"""


def test_a_recording_retried_at_the_same_path_is_kept(tmp_path):
    """The first writer, refused its first frame and dropped as the name is
    rebound, recorded nothing; the file it made is the second's now, and the
    second's recording stays."""
    path = tmp_path / "retried.mp4"
    assert run_fixture(RETRIED_WRITER, path) == "(20, 64, 48)\n"
    assert frames_ffprobe_reads(path) == "codec_name=av1\nnb_read_frames=20\n"


@pytest.mark.parametrize("created_first", ["empty", "recording"])
@pytest.mark.parametrize("ends_first", ["empty", "recording"])
@pytest.mark.parametrize("ending", ["finish", "release"])
def test_two_writers_at_one_path_keep_the_recording_made(tmp_path, created_first, ends_first, ending):
    """Two writers hold one file: the one that records nothing never takes
    away the other's recording, whichever was created or ends first."""
    path = tmp_path / "shared.mp4"
    writers = {}
    for role in [created_first, "recording" if created_first == "empty" else "empty"]:
        writers[role] = new_writer(path)
    recording = writers.pop("recording")[0][0]
    for frame in frames(5):
        recording.write_frame(frame, 64, 48, 3)
    if ends_first == "empty":
        end_empty(*writers.pop("empty"), ending)
        assert recording.finish() == (5, 64, 48)
    else:
        assert recording.finish() == (5, 64, 48)
        end_empty(*writers.pop("empty"), ending)
    assert frames_ffprobe_reads(path) == "codec_name=av1\nnb_read_frames=5\n"


def test_two_writers_that_record_nothing_leave_no_file(tmp_path):
    path = tmp_path / "both_empty.mp4"
    first = new_writer(path)
    second = new_writer(path)
    end_empty(*first, "release")
    end_empty(*second, "finish")
    assert not path.exists()


@pytest.mark.parametrize("mode", ["wb", "ab"])
@pytest.mark.parametrize("ending", ["finish", "release"])
def test_what_the_program_wrote_into_the_path_is_never_removed(tmp_path, mode, ending):
    path = tmp_path / "written.mp4"
    writer = new_writer(path)
    with open(path, mode) as f:
        f.write(b"x" * 1000)
    end_empty(*writer, ending)
    assert path.read_bytes() == b"x" * 1000


@pytest.mark.parametrize("ending", ["finish", "release"])
def test_a_file_that_stood_at_the_path_is_left_empty(tmp_path, ending):
    """Creating the writer empties it; a recording of no frame writes nothing
    into it and leaves it so."""
    path = tmp_path / "old.mp4"
    path.write_bytes(b"an earlier recording")
    end_empty(*new_writer(path), ending)
    assert path.read_bytes() == b""


REPLACED_DURING_FINISH = """
import os, random, sys, threading, time
from korvex._korvex import PyVideoWriter
folder, rounds = sys.argv[1], int(sys.argv[2])
p = os.path.join(folder, "run.mp4")
lost = 0
for i in range(rounds):
    mine = os.path.join(folder, "mine")
    with open(mine, "wb") as f:
        f.write(b"the program's file %d" % i)
    w = PyVideoWriter(p, 16, 16)
    start = threading.Barrier(2)
    def replace():
        start.wait()
        until = time.perf_counter() + random.uniform(0, 0.0003)
        while time.perf_counter() < until:
            pass
        os.replace(mine, p)
    t = threading.Thread(target=replace)
    t.start()
    start.wait()
    try:
        w.finish()
    except RuntimeError as e:
        assert str(e) == "no frames were recorded", e
    t.join()
    try:
        with open(p, "rb") as f:
            kept = f.read() == b"the program's file %d" % i
    except FileNotFoundError:
        kept = False
    lost += not kept
    if os.path.exists(p):
        os.unlink(p)
print(lost, sorted(os.listdir(folder)))
"""


def test_a_file_put_at_the_path_while_an_empty_recording_finishes_stays(tmp_path):
    """The program replaces the path while finish() takes away the empty
    recording: the program's file is there afterwards every time, and nothing
    else is left in the folder."""
    assert run_fixture(REPLACED_DURING_FINISH, tmp_path, 400) == "0 []\n"


@pytest.mark.parametrize("good_frames", [0, 1])
@pytest.mark.parametrize("ending", ["finish", "release"])
def test_a_dangling_symlink_leaves_no_empty_target(tmp_path, good_frames, ending):
    """The writer creates the file the link names; a recording of no frame
    takes that file away again and leaves the link as it was."""
    (tmp_path / "videos").mkdir()
    link = tmp_path / "videos" / "latest.mp4"
    link.symlink_to("../run.mp4")  # relative to the link's folder
    target = tmp_path / "run.mp4"
    writer, thread = new_writer(link)
    assert target.exists()
    if good_frames:
        writer[0].write_frame(next(frames(1)), 64, 48, 3)
        if ending == "finish":
            assert writer[0].finish() == (1, 64, 48)
        else:
            del writer[0]
            await_thread_end(thread)
        assert frames_ffprobe_reads(target) == "codec_name=av1\nnb_read_frames=1\n"
    else:
        end_empty(writer, thread, ending)
        assert not target.exists()
    assert os.readlink(link) == "../run.mp4"


NOT_A_FILE = """
import os, sys
from korvex._korvex import PyVideoWriter
try:
    PyVideoWriter(sys.argv[1], 64, 48)
except RuntimeError as e:
    print(e)
"""


@pytest.mark.parametrize("through_link", [False, True])
def test_a_fifo_at_the_path_is_refused_at_once(tmp_path, through_link):
    """No reader ever comes: the constructor refuses the path instead of
    waiting for one (a wait Ctrl-C could not end)."""
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    path = fifo
    if through_link:
        path = tmp_path / "link.mp4"
        path.symlink_to(fifo)
    assert run_fixture(NOT_A_FILE, path, timeout=60) == f'cannot create "{path}": not a regular file\n'
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
