"""PyVideoWriter: recording frames from Python buffers to an AV1 MP4 file on
the encoder thread, errors that come back later, and the finished state."""

import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from korvex import _korvex
from thread_listing import thread_ids, threads_named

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


def superseded_text(path):
    return f'a newer recording at "{path}" took its place: this recording was dropped'


def frames_ffprobe_reads(path):
    assert shutil.which("ffprobe"), "ffprobe missing: run scripts/install-deps.sh"
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                            "stream=codec_name,nb_read_frames", "-of", "default=noprint_wrappers=1", str(path)],
                           capture_output=True, text=True)
    assert probe.returncode == 0, probe.stderr
    return probe.stdout


def await_background_end(path, stays):
    """A writer dropped unfinished leaves its encoder thread to end the
    recording in the background: the file's fate is awaited (generously);
    the file appears at the path once complete."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if stays and path.exists() and b"moov" in box_types(path.read_bytes()):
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
    stays."""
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
    """The ids of this process's encoder threads, from a whole listing (a
    single walk can miss one while other threads end)."""
    return threads_named(ENCODER_THREAD)


def new_writer(path, width=64, height=48):
    """A writer in a list (so that the test can let go of the only reference)
    and the id of its encoder thread. Every thread running before the writer
    is made is left out, named or not: an earlier writer let go at once may
    have its encoder thread started yet not named, and it names itself as
    this one is made."""
    before = thread_ids()
    writer = PyVideoWriter(str(path), width, height)
    deadline = time.monotonic() + 60
    while not (started := encoder_threads() - before):  # the thread names itself once running
        assert time.monotonic() < deadline, "no encoder thread started"
        time.sleep(0.001)
    assert len(started) == 1, f"one writer made encoder threads {sorted(started)}"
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
    """Two writers of one path: the one that records nothing never takes
    away the other's recording, whichever was created or ends first. The
    path belongs to the newer writer while it is open, so a recording
    finished under a newer writer still open is not put there; once the
    newer one has ended without a frame, the older one's is."""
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
    elif created_first == "recording":
        with pytest.raises(RuntimeError, match=f"^{re.escape(superseded_text(path))}$"):
            recording.finish()
        end_empty(*writers.pop("empty"), ending)
        assert os.listdir(tmp_path) == []
        return
    else:
        assert recording.finish() == (5, 64, 48)
        end_empty(*writers.pop("empty"), ending)
    assert frames_ffprobe_reads(path) == "codec_name=av1\nnb_read_frames=5\n"
    assert os.listdir(tmp_path) == ["shared.mp4"]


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
def test_a_file_that_stood_at_the_path_stays_as_it_was(tmp_path, ending):
    """A recording of no frame never touches the path: what stood there is
    left as it was, and nothing is left beside it."""
    path = tmp_path / "old.mp4"
    path.write_bytes(b"an earlier recording")
    end_empty(*new_writer(path), ending)
    assert path.read_bytes() == b"an earlier recording"
    assert os.listdir(tmp_path) == ["old.mp4"]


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
    """The recording goes to the file the link names; a recording of no
    frame creates nothing there, and the link stays as it was."""
    (tmp_path / "videos").mkdir()
    link = tmp_path / "videos" / "latest.mp4"
    link.symlink_to("../run.mp4")  # relative to the link's folder
    target = tmp_path / "run.mp4"
    writer, thread = new_writer(link)
    assert not target.exists()  # put there once complete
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


# ---- One path, one whole recording

NOISE = """
import numpy as np
def noise(count, height, width, seed=0):
    rng = np.random.default_rng(seed)
    kinds = [rng.integers(0, 256, size=(height, width, 3), dtype=np.uint8) for _ in range(4)]
    return [kinds[i % 4] for i in range(count)]
"""


def noise(count, height, width, seed=0):
    """Camera-like frames: noise, which the encoder works hardest on."""
    rng = np.random.default_rng(seed)
    kinds = [rng.integers(0, 256, size=(height, width, 3), dtype=np.uint8) for _ in range(4)]
    return [kinds[i % 4] for i in range(count)]


def top_level_boxes(path):
    """The file's top-level boxes, which must cover it exactly: a whole
    recording, with nothing of another after it."""
    data = path.read_bytes()
    pos, kinds = 0, []
    while pos < len(data):
        size = int.from_bytes(data[pos : pos + 4], "big")
        if size == 1:
            size = int.from_bytes(data[pos + 8 : pos + 16], "big")
        assert size >= 8 and pos + size <= len(data), f"a box past the end at {pos} of {len(data)}"
        kinds.append(data[pos + 4 : pos + 8])
        pos += size
    return kinds


def folder_holds(folder, *names):
    """Nothing of the writers' own is left beside the recordings."""
    assert sorted(os.listdir(folder)) == sorted(names)


RETRY_LOOP = NOISE + """
import sys
from korvex._korvex import PyVideoWriter
p = sys.argv[1]
for attempt in range(2):
    w = PyVideoWriter(p, 160, 120)
    for frame in noise(40 if attempt == 0 else 20, 120, 160, seed=attempt):
        w.write_frame(frame, 160, 120, 3)
    if attempt == 0:
        try:
            w.write_frame(bytes(32 * 24 * 3), 32, 24, 3)
        except ValueError:
            continue
print(w.finish())
"""


def test_the_usual_retry_loop_keeps_the_retry(tmp_path):
    """Attempt 1 fails on a frame of the wrong size and is let go as `w` is
    rebound: its completion in the background (awaited by the process's
    exit) never writes over attempt 2's recording."""
    path = tmp_path / "retry.mp4"
    assert run_fixture(RETRY_LOOP, path) == "(20, 160, 120)\n"
    assert frames_ffprobe_reads(path) == "codec_name=av1\nnb_read_frames=20\n"
    folder_holds(tmp_path, "retry.mp4")


@pytest.mark.parametrize("older_ends", ["finish", "release"])
def test_an_older_writer_of_the_path_never_replaces_the_newer_recording(tmp_path, older_ends):
    """The first attempt's writer is kept alive (as a stored exception keeps
    it) while the retry records and finishes; its finish() afterwards says a
    newer recording took its place, and let go, its completion is dropped."""
    path = tmp_path / "kept.mp4"
    older, older_thread = new_writer(path)
    for frame in frames(10):
        older[0].write_frame(frame, 64, 48, 3)
    newer = PyVideoWriter(str(path), 64, 48)
    for frame in frames(30):
        newer.write_frame(frame, 64, 48, 3)
    assert newer.finish() == (30, 64, 48)
    if older_ends == "finish":
        with pytest.raises(RuntimeError, match=f"^{re.escape(superseded_text(path))}$"):
            older[0].finish()
    else:
        del older[0]
        await_thread_end(older_thread)
    assert frames_ffprobe_reads(path) == "codec_name=av1\nnb_read_frames=30\n"
    folder_holds(tmp_path, "kept.mp4")


def test_an_older_writer_finishing_while_the_newer_records_leaves_the_path_to_it(tmp_path):
    """Two threads record to one path; the older one finishes first, while
    the newer one is still open: the path stays the newer one's."""
    path = tmp_path / "threads.mp4"
    older = PyVideoWriter(str(path), 64, 48)
    newer = PyVideoWriter(str(path), 64, 48)
    outcome = {}

    def record(name, writer, count):
        for frame in frames(count):
            writer.write_frame(frame, 64, 48, 3)
        try:
            outcome[name] = writer.finish()
        except RuntimeError as e:
            outcome[name] = str(e)

    first = threading.Thread(target=record, args=("older", older, 7))
    first.start()
    first.join()
    second = threading.Thread(target=record, args=("newer", newer, 12))
    second.start()
    second.join()
    assert outcome == {"older": superseded_text(path), "newer": (12, 64, 48)}
    assert frames_ffprobe_reads(path) == "codec_name=av1\nnb_read_frames=12\n"
    folder_holds(tmp_path, "threads.mp4")


TWO_PROCESSES = NOISE + """
import os, sys, time
from korvex._korvex import PyVideoWriter
p, count, wait_for, then_say = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def wait(flag):
    while not os.path.exists(flag):
        time.sleep(0.01)
if count == 31:
    wait(wait_for)  # the other process has recorded its frames
w = PyVideoWriter(p, 160, 120)
for frame in noise(count, 120, 160, seed=count):
    w.write_frame(frame, 160, 120, 3)
if count == 24:
    open(then_say, "w").close()
    wait(wait_for)  # the other process has finished
print(w.finish())
if count == 31:
    open(then_say, "w").close()
"""


def test_two_processes_at_one_path_leave_the_recording_finished_last_whole(tmp_path):
    """One process records 24 frames; another then records 31 and finishes;
    the first finishes last, and its recording is at the path, whole."""
    path = tmp_path / "videos" / "both.mp4"
    path.parent.mkdir()
    recorded, finished = tmp_path / "recorded", tmp_path / "finished"
    procs = [subprocess.Popen([sys.executable, "-c", TWO_PROCESSES, str(path), str(count), wait_for, then_say],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for count, wait_for, then_say in [(24, finished, recorded), (31, recorded, finished)]]
    try:
        outs = [p.communicate(timeout=120) for p in procs]
    finally:
        for p in procs:
            p.kill()
    assert all(p.returncode == 0 for p in procs), outs
    assert [out for out, _ in outs] == ["(24, 160, 120)\n", "(31, 160, 120)\n"]
    assert frames_ffprobe_reads(path) == "codec_name=av1\nnb_read_frames=24\n"
    decode = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-f", "null", "-"],
                            capture_output=True, text=True)
    assert (decode.returncode, decode.stderr) == (0, "")
    assert top_level_boxes(path) == [b"ftyp", b"mdat", b"moov"]
    folder_holds(path.parent, "both.mp4")


def test_a_file_that_stood_at_the_path_stays_until_the_recording_replaces_it(tmp_path):
    path = tmp_path / "run.mp4"
    path.write_bytes(b"an earlier recording")
    writer = PyVideoWriter(str(path), 64, 48)
    for frame in frames(4):
        writer.write_frame(frame, 64, 48, 3)
    assert path.read_bytes() == b"an earlier recording"
    assert writer.finish() == (4, 64, 48)
    assert frames_ffprobe_reads(path) == "codec_name=av1\nnb_read_frames=4\n"
    folder_holds(tmp_path, "run.mp4")


@pytest.mark.parametrize("good_frames", [0, 3])
@pytest.mark.parametrize("ending", ["finish", "release"])
def test_a_relative_path_is_resolved_when_the_writer_is_created(tmp_path, good_frames, ending):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    before = os.getcwd()
    os.chdir(tmp_path / "a")
    try:
        writer, thread = new_writer("rel.mp4")
        os.chdir(tmp_path / "b")
        for frame in frames(good_frames):
            writer[0].write_frame(frame, 64, 48, 3)
        if good_frames == 0:
            end_empty(writer, thread, ending)
        elif ending == "finish":
            assert writer[0].finish() == (3, 64, 48)
        else:
            del writer[0]
            await_thread_end(thread)
    finally:
        os.chdir(before)
    folder_holds(tmp_path / "b")
    if good_frames:
        assert frames_ffprobe_reads(tmp_path / "a" / "rel.mp4") == "codec_name=av1\nnb_read_frames=3\n"
        folder_holds(tmp_path / "a", "rel.mp4")
    else:
        folder_holds(tmp_path / "a")


EMPTY_WRITERS = """
import sys
from korvex._korvex import PyVideoWriter
p, rounds, finish = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "finish"
for _ in range(rounds):
    w = PyVideoWriter(p, 16, 16)
    if finish:
        try:
            w.finish()
        except RuntimeError as e:
            assert str(e) == "no frames were recorded", e
    del w
"""


def test_empty_writers_in_several_processes_leave_nothing(tmp_path):
    path = tmp_path / "empty.mp4"
    procs = [subprocess.Popen([sys.executable, "-c", EMPTY_WRITERS, str(path), "40", ending],
                              stderr=subprocess.PIPE, text=True) for ending in ["finish", "release"] * 2]
    outs = [p.communicate(timeout=120) for p in procs]
    assert all(p.returncode == 0 for p in procs), outs
    folder_holds(tmp_path)


KILLED_WHILE_RECORDING = """
import os, signal, sys
import numpy as np
from korvex._korvex import PyVideoWriter
w = PyVideoWriter(sys.argv[1], 64, 48)
for i in range(5):
    w.write_frame(np.full((48, 64, 3), i * 40, np.uint8), 64, 48, 3)
print(os.getpid(), flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_the_unfinished_file_a_killed_process_left_is_taken_away_by_the_next_writer(tmp_path):
    """A killed process leaves its unfinished recording under a name that
    says what it is; the next writer of the folder removes it once that
    process is gone, and leaves alone what only looks like one."""
    path = tmp_path / "run.mp4"
    done = subprocess.run([sys.executable, "-c", KILLED_WHILE_RECORDING, str(path)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == -9, done.stderr
    pid = int(done.stdout)
    left = [name for name in os.listdir(tmp_path) if re.fullmatch(rf"\.run\.mp4\.korvex-recording-{pid}-\d+\.tmp", name)]
    assert len(left) == 1, os.listdir(tmp_path)
    (tmp_path / ".x.mp4.korvex-recording-999999999-0.tmp").symlink_to(left[0])
    (tmp_path / ".x.mp4.korvex-recording-999999999-0.tmp.keep").write_bytes(b"mine")
    writer = PyVideoWriter(str(tmp_path / "other.mp4"), 64, 48)
    folder_holds(tmp_path, ".x.mp4.korvex-recording-999999999-0.tmp", ".x.mp4.korvex-recording-999999999-0.tmp.keep",
                 *[name for name in os.listdir(tmp_path) if name.startswith(".other.mp4.korvex-recording-")])
    with pytest.raises(RuntimeError, match="^no frames were recorded$"):
        writer.finish()
    assert not path.exists()


# ---- The program's end completes the recordings

AT_EXIT = NOISE + """
import signal, sys
from korvex._korvex import PyVideoWriter
p, held, ending = sys.argv[1], sys.argv[2], sys.argv[3]
w = PyVideoWriter(p, 320, 240)
for frame in noise(40, 240, 320):
    w.write_frame(frame, 320, 240, 3)
if held == "let go":
    del w
if ending == "exception":
    raise ValueError("the program failed")
if ending == "ctrl-c":
    signal.raise_signal(signal.SIGINT)
"""


@pytest.mark.parametrize("held", ["let go", "open"])
@pytest.mark.parametrize("ending", ["normal", "exception", "ctrl-c"])
def test_a_recording_not_finished_when_the_program_ends_is_completed(tmp_path, held, ending):
    path = tmp_path / "end.mp4"
    done = subprocess.run([sys.executable, "-c", AT_EXIT, str(path), held, ending], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == {"normal": 0, "exception": 1, "ctrl-c": -signal.SIGINT}[ending], done.stderr
    assert frames_ffprobe_reads(path) == "codec_name=av1\nnb_read_frames=40\n"
    folder_holds(tmp_path, "end.mp4")
    for line in done.stderr.splitlines():
        if "completing the recording" in line:
            assert str(path) in line


# A daemon thread still writing as the program ends: the end completes the
# recording under it. `stopped` adds an exit function of the program's, run
# after korvex's, that stops the thread and joins it, the thread then
# calling finish().
DAEMON_STILL_WRITING = """
import atexit, sys, threading, time
import numpy as np
from korvex._korvex import PyVideoWriter
folder, count, stopped = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "stopped"
stop = threading.Event()
threads = []
def stop_and_join():
    stop.set()
    for t in threads:
        t.join()
if stopped:
    atexit.register(stop_and_join)
def record(i):
    w = PyVideoWriter(f"{folder}/d{i}.mp4", 64, 48)
    frame = np.zeros((48, 64, 3), np.uint8)
    n = 0
    while not stop.is_set():
        frame[:] = n % 256
        w.write_frame(frame, 64, 48, 3)
        n += 1
    line = " ".join(map(str, (i, *w.finish())))
    sys.stdout.write(line + chr(10))
for i in range(count):
    threads.append(threading.Thread(target=record, args=(i,), daemon=True))
    threads[-1].start()
time.sleep(0.3)
"""


@pytest.mark.parametrize("stopped", [False, True], ids=["left running", "stopped by an exit function"])
def test_a_daemon_thread_still_writing_as_the_program_ends_gets_no_error(tmp_path, stopped):
    """The end's completion of the writer is not the program's doing: the
    thread's later write_frame drops its frame without raising, and a
    finish() after it returns what the completed recording holds."""
    runs = 3 if stopped else 6
    folders = [tmp_path / f"run{r}" for r in range(runs)]
    procs = []
    for folder in folders:
        folder.mkdir()
        procs.append(subprocess.Popen([sys.executable, "-c", DAEMON_STILL_WRITING, str(folder), "4",
                                       "stopped" if stopped else "running"],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    for folder, proc in zip(folders, procs):
        out, err = proc.communicate(timeout=300)
        assert proc.returncode == 0, err
        assert "Traceback" not in err and "Exception" not in err, err
        folder_holds(folder, *[f"d{i}.mp4" for i in range(4)])
        counted = {}
        for i in range(4):
            probe = frames_ffprobe_reads(folder / f"d{i}.mp4")
            assert probe.startswith("codec_name=av1\nnb_read_frames="), probe
            counted[i] = int(probe.split("nb_read_frames=")[1])
            assert counted[i] > 0
        if stopped:
            finished = sorted(tuple(map(int, line.split())) for line in out.splitlines())
            assert finished == [(i, counted[i], 64, 48) for i in range(4)], out


ABANDONED_AT_EXIT = NOISE + """
import os, sys
from korvex._korvex import PyVideoWriter
folder, side, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
# One processor for all of the process's threads: the encoders' work at the
# end then lasts long enough (seconds) to be interrupted.
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
writers = [PyVideoWriter(f"{folder}/run{i}.mp4", side, side, quality=100) for i in range(count)]
frames = noise(4, side, side)
for frame in frames:
    for w in writers:
        w.write_frame(frame, side, side, 3)
print("ending", flush=True)
"""


def test_a_second_ctrl_c_abandons_the_wait_at_the_end_and_says_what_is_left(tmp_path):
    """The exit's wait names each file it waits for; Ctrl-C then ends it,
    leaving the unfinished files (named in the log) for the next writer of
    the folder to take away."""
    proc = subprocess.Popen([sys.executable, "-c", ABANDONED_AT_EXIT, str(tmp_path), "960", "3"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        waiting = []
        for line in proc.stderr:
            if "completing the recording" in line:
                waiting.append(line)
                if len(waiting) == 3:
                    break
        assert len(waiting) == 3, "the exit never said it waited"
        interrupted = time.monotonic()
        proc.send_signal(signal.SIGINT)
        rest = proc.stderr.read()
        proc.wait(timeout=60)
        ended = time.monotonic() - interrupted
    finally:
        proc.kill()
        proc.wait()
    assert sorted(re.search(r"run\d\.mp4", line)[0] for line in waiting) == [f"run{i}.mp4" for i in range(3)]
    assert ended < 10, ended
    abandoned = [line for line in rest.splitlines() if "abandoned at exit" in line]
    assert len(abandoned) == 3, rest
    left = sorted(name for name in os.listdir(tmp_path))
    assert len(left) == 3 and all(re.fullmatch(r"\.run\d\.mp4\.korvex-recording-\d+-\d+\.tmp", n) for n in left), left
    for line in abandoned:
        assert any(str(tmp_path / name) in line for name in left), line
    writer = PyVideoWriter(str(tmp_path / "next.mp4"), 64, 48)
    with pytest.raises(RuntimeError, match="^no frames were recorded$"):
        writer.finish()
    folder_holds(tmp_path)


# ---- Forked children

INHERITED = """
import os, sys
import numpy as np
from korvex._korvex import PyVideoWriter, PyViewer
p = sys.argv[1]
w = PyVideoWriter(p, 64, 48)
viewer = PyViewer(terminal=False)
for i in range(3):
    w.write_frame(np.full((48, 64, 3), i * 40, np.uint8), 64, 48, 3)
parent = os.getpid()
child = os.fork()
if child == 0:
    uses = [lambda: w.write_frame(bytes(64 * 48 * 3), 64, 48, 3), w.finish,
            lambda: viewer.feed_frame(bytes(64 * 48 * 3), 64, 48, 3), viewer.should_quit, viewer.close]
    for use in uses:
        try:
            use()
            print("used", flush=True)
        except RuntimeError as e:
            print(str(e).replace(str(parent), "P").replace(str(os.getpid()), "C"), flush=True)
    try:
        pass
    finally:
        w.finish()
os.waitpid(child, 0)
for i in range(3, 6):
    w.write_frame(np.full((48, 64, 3), i * 40, np.uint8), 64, 48, 3)
viewer.close()
print(w.finish(), flush=True)
"""


def test_an_inherited_writer_and_viewer_refuse_use_in_a_forked_child_at_once(tmp_path):
    """The child's uses raise at once, its `finally: w.finish()` raises and
    the child ends; the parent's recording goes on untouched."""
    path = tmp_path / "parent.mp4"
    done = subprocess.run([sys.executable, "-c", INHERITED, str(path)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    inherited = "this {} was created in process P and cannot be used in process C, which was forked from it; " \
                "create a new one in this process\n"
    assert done.stdout == 2 * inherited.format("writer") + 3 * inherited.format("viewer") + "(6, 64, 48)\n"
    assert "Traceback" in done.stderr and "RuntimeError: this writer was created in process" in done.stderr
    assert frames_ffprobe_reads(path) == "codec_name=av1\nnb_read_frames=6\n"
    folder_holds(tmp_path, "parent.mp4")


# ---- finish() and write_frame() as the README says

CTRL_C_IN_FINISH = NOISE + """
import signal, sys, threading, time
from korvex._korvex import PyVideoWriter
p, side, how = sys.argv[1], int(sys.argv[2]), sys.argv[3]
import os
# One processor for all of the process's threads: the encoder's work in
# finish() then lasts long enough (seconds) to be interrupted.
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
if how == "handler":
    class Stop(Exception):
        pass
    def handler(signum, frame):
        raise Stop("stopped by the handler")
    signal.signal(signal.SIGUSR1, handler)
signum = signal.SIGINT if how == "ctrl-c" else signal.SIGUSR1
w = PyVideoWriter(p, side, side, quality=100)
for frame in noise(6, side, side):
    w.write_frame(frame, side, side, 3)
sent = []
def interrupt():
    time.sleep(0.05)
    sent.append(time.monotonic())
    signal.pthread_kill(threading.main_thread().ident, signum)
threading.Thread(target=interrupt).start()
try:
    w.finish()
    print("finished")
except BaseException as e:
    print(type(e).__name__, round(time.monotonic() - sent[0], 3), flush=True)
try:
    w.finish()
except RuntimeError as e:
    print(e, flush=True)
"""


@pytest.mark.parametrize("how", ["ctrl-c", "handler"])
def test_ctrl_c_ends_the_wait_in_finish_and_the_recording_is_completed(tmp_path, how):
    path = tmp_path / "big.mp4"
    out = run_fixture(CTRL_C_IN_FINISH, path, 960, how, timeout=300)
    ended, again = out.splitlines()
    raised, after = ended.split()
    assert raised == {"ctrl-c": "KeyboardInterrupt", "handler": "Stop"}[how], out
    assert float(after) < 0.5, out  # 0.1 s and a busy machine's slack
    assert again == "video writer already finished"
    # Completed in the background, and at the exit at the latest.
    assert frames_ffprobe_reads(path) == "codec_name=av1\nnb_read_frames=6\n"
    folder_holds(tmp_path, "big.mp4")


WRITE_ERROR = NOISE + """
import resource, signal, sys
from korvex._korvex import PyVideoWriter
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, 200_000))
w = PyVideoWriter(sys.argv[1], 160, 120)
for i, frame in enumerate(noise(400, 120, 160)):
    try:
        w.write_frame(frame, 160, 120, 3)
    except RuntimeError as e:
        print("write_frame:", e)
        break
else:
    print("write_frame: no error")
try:
    w.write_frame(frame, 160, 120, 3)
except RuntimeError as e:
    print("write_frame:", e)
try:
    print(w.finish())
except RuntimeError as e:
    print("finish:", e)
del w
"""


def test_a_write_error_comes_at_the_next_write_frame_and_from_finish(tmp_path):
    """The file size limit (as a full disk) fails the recording: the first
    write_frame after it raises, as does finish(), with no release warning
    after; the path is left as it was."""
    path = tmp_path / "limited.mp4"
    done = subprocess.run([sys.executable, "-c", WRITE_ERROR, str(path)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    text = "File too large (os error 27)"
    assert done.stdout == f"write_frame: {text}\nwrite_frame: {text}\nfinish: {text}\n"
    assert "released before finish" not in done.stderr, done.stderr
    folder_holds(tmp_path)


FORK_IN_FINISH = NOISE + """
import os, signal, sys, threading, time
from korvex._korvex import PyVideoWriter
p = sys.argv[1]
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})  # a finish() long enough to fork in
children = []
def handler(signum, frame):
    pid = os.fork()
    if pid:
        children.append(pid)
signal.signal(signal.SIGUSR1, handler)
w = PyVideoWriter(p, 960, 960, quality=100)
for frame in noise(6, 960, 960):
    w.write_frame(frame, 960, 960, 3)
def interrupt():
    time.sleep(0.05)
    signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
threading.Thread(target=interrupt).start()
parent = os.getpid()
try:
    result = w.finish()
except RuntimeError as e:
    if os.getpid() != parent:
        print("child:", str(e).replace(str(os.getpid()), "C").replace(str(parent), "P"), flush=True)
        os._exit(3)
    raise
_, status = os.waitpid(children[0], 0)
print("parent:", result, os.waitstatus_to_exitcode(status), flush=True)
"""


def test_a_child_a_signal_handler_forks_during_finish_leaves_the_wait_at_once(tmp_path):
    """The child does not wait for its parent's encoder thread: the program
    gets the error where finish() was called and goes on; the parent's
    recording completes."""
    path = tmp_path / "forked.mp4"
    out = run_fixture(FORK_IN_FINISH, path, timeout=300)
    assert out == (
        "child: process C was forked inside a signal handler run by a video writer's finish() in process P, and a "
        "process forked during the wait cannot continue it; leave the child with sys.exit() or os._exit() before "
        "the handler returns, or fork outside the wait\n"
        "parent: (6, 960, 960) 3\n")
    assert frames_ffprobe_reads(path) == "codec_name=av1\nnb_read_frames=6\n"
    folder_holds(tmp_path, "forked.mp4")
