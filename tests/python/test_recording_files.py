"""PyVideoWriter's files beside the recording: a recording its folder refuses
is kept and named, the clean-up of leftovers takes only what a process left
unfinished (told by its lock, never by the process id in its name), and a
replaced file keeps its permissions and owner."""

import os
import re
import shutil
import stat
import subprocess
import sys

import numpy as np
import pytest

from korvex import _korvex

PyVideoWriter = _korvex.PyVideoWriter

ROOT = os.geteuid() == 0
NOBODY = 65534


def frames(count, height=48, width=64):
    for i in range(count):
        frame = np.zeros((height, width, 3), dtype=np.uint8)
        frame[:, :, 0] = (np.arange(width) * 3 + i) % 256
        frame[:, :, 1] = (np.arange(height)[:, None] * 4 + 5 * i) % 256
        yield frame


def frames_ffprobe_reads(path):
    assert shutil.which("ffprobe"), "ffprobe missing: run scripts/install-deps.sh"
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                            "stream=codec_name,nb_read_frames", "-of", "default=noprint_wrappers=1", str(path)],
                           capture_output=True, text=True)
    assert probe.returncode == 0, probe.stderr
    return probe.stdout


def record(path, count):
    writer = PyVideoWriter(str(path), 64, 48)
    for frame in frames(count):
        writer.write_frame(frame, 64, 48, 3)
    return writer.finish()


# ---- A recording its folder refuses

REFUSED = """
import os, sys
import numpy as np
from korvex._korvex import PyVideoWriter
path, side, ending = sys.argv[1], int(sys.argv[2]), sys.argv[3]
w = PyVideoWriter(path, side, side)
rng = np.random.default_rng(0)
for i in range(30):
    w.write_frame(rng.integers(0, 256, size=(side, side, 3), dtype=np.uint8), side, side, 3)
# The folder is no longer this process's to write: root's process gives
# itself away to another user, any other makes the folder read-only.
if os.geteuid() == 0:
    os.setresgid(65534, 65534, 65534)
    os.setresuid(65534, 65534, 65534)
else:
    os.chmod(os.path.dirname(path), 0o555)
if ending == "finish":
    try:
        w.finish()
    except RuntimeError as e:
        print(e, flush=True)
else:
    del w  # the program's end completes it; the failure is logged
"""


@pytest.mark.parametrize("side", [48, 96])  # either encoder
@pytest.mark.parametrize("ending", ["finish", "let go"])
def test_a_recording_its_folder_refuses_is_kept_complete_where_the_error_says(tmp_path, side, ending):
    path = tmp_path / "run.mp4"
    try:
        done = subprocess.run([sys.executable, "-c", REFUSED, str(path), str(side), ending], capture_output=True,
                              text=True, timeout=300)
    finally:
        tmp_path.chmod(0o755)
    assert done.returncode == 0, done.stderr
    said = done.stdout if ending == "finish" else done.stderr
    refused = re.search(r'cannot put the recording at "(.*?)": Permission denied \(os error 13\); '
                        r'the complete recording is kept at "(.*?)"$', said, re.M)
    assert refused, said
    assert refused[1] == str(path)
    kept = refused[2]
    assert os.path.dirname(kept) == str(tmp_path)
    assert not path.exists()
    # The next writer of the folder, for any name, leaves it where it is.
    assert record(tmp_path / "next.mp4", 3) == (3, 64, 48)
    assert sorted(os.listdir(tmp_path)) == sorted(["next.mp4", os.path.basename(kept)])
    assert frames_ffprobe_reads(kept) == "codec_name=av1\nnb_read_frames=30\n"
    assert frames_ffprobe_reads(tmp_path / "next.mp4") == "codec_name=av1\nnb_read_frames=3\n"


# ---- What the clean-up of leftovers takes

LEFT_AS_PROCESS_ONE = """
import os, sys
import numpy as np
from korvex._korvex import PyVideoWriter
w = PyVideoWriter(sys.argv[1], 64, 48)
for i in range(5):
    w.write_frame(np.full((48, 64, 3), i * 40, np.uint8), 64, 48, 3)
print(os.getpid(), flush=True)
os._exit(0)  # ends without waiting for the recording: its file is left
"""


def as_process_one(path):
    """Runs LEFT_AS_PROCESS_ONE as the first process of a PID namespace of its
    own, as a container's main process runs."""
    assert shutil.which("unshare")
    prefix = ["unshare", "--pid", "--fork", "--mount-proc"]
    if not ROOT:
        prefix.insert(1, "--map-root-user")
    return subprocess.run(prefix + [sys.executable, "-c", LEFT_AS_PROCESS_ONE, str(path)], capture_output=True,
                          text=True, timeout=120)


def test_what_a_container_main_process_left_is_taken_away_by_the_next_writer(tmp_path):
    """Each run is process 1 again and each leaves its unfinished file; the
    next run, and a writer outside the namespace (whose own process 1 is
    alive), take it away all the same."""
    path = tmp_path / "run.mp4"
    first = as_process_one(path)
    if first.returncode != 0 and "unshare" in first.stderr:
        pytest.skip(f"no PID namespace to be had here: {first.stderr.strip()}")
    assert first.returncode == 0 and first.stdout == "1\n", first.stderr
    assert [name for name in os.listdir(tmp_path) if re.fullmatch(r"\.run\.mp4\.korvex-recording-1-\d+\.tmp", name)]
    second = as_process_one(path)
    assert second.returncode == 0 and second.stdout == "1\n", second.stderr
    assert len(os.listdir(tmp_path)) == 1, os.listdir(tmp_path)  # the second run's alone
    assert record(tmp_path / "next.mp4", 2) == (2, 64, 48)
    assert os.listdir(tmp_path) == ["next.mp4"]
    assert frames_ffprobe_reads(tmp_path / "next.mp4") == "codec_name=av1\nnb_read_frames=2\n"


# ---- A replaced file's permissions and owner

@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o664])
@pytest.mark.parametrize("owner", ["this user", "another user"])
def test_a_recording_keeps_the_permissions_and_owner_of_the_file_it_replaces(tmp_path, mode, owner):
    if owner == "another user" and not ROOT:
        pytest.skip("only root gives a file to another user")
    path = tmp_path / "run.mp4"
    with open(path, "wb") as f:
        f.write(b"an older file")
    path.chmod(mode)
    if owner == "another user":
        os.chown(path, NOBODY, NOBODY)
    before = path.stat()
    assert record(path, 3) == (3, 64, 48)
    after = path.stat()
    assert after.st_ino != before.st_ino
    assert stat.S_IMODE(after.st_mode) == mode
    assert (after.st_uid, after.st_gid) == (before.st_uid, before.st_gid)
    assert frames_ffprobe_reads(path) == "codec_name=av1\nnb_read_frames=3\n"
    # As writing into the file keeps them.
    with open(path, "wb") as f:
        f.write(b"x")
    assert stat.S_IMODE(path.stat().st_mode) == mode


# While it records, a recording is in its unfinished file beside the path:
# that file lets no one read or write it whom the file it will replace does
# not, from its creation (a killed recording's leftover stays so too).
@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604, 0o660, 0o644])
@pytest.mark.parametrize("umask", [0o022, 0o000])
@pytest.mark.parametrize("owner", ["this user", "another user"])
def test_an_unfinished_recording_is_no_more_open_than_the_file_it_replaces(tmp_path, mode, umask, owner):
    if owner == "another user" and not ROOT:
        pytest.skip("only root gives a file to another user")
    path = tmp_path / "private.mp4"
    path.write_bytes(b"an older file")
    path.chmod(mode)
    if owner == "another user":
        os.chown(path, NOBODY, NOBODY)
    before = path.stat()
    old_umask = os.umask(umask)
    try:
        writer = PyVideoWriter(str(path), 64, 48)
    finally:
        os.umask(old_umask)
    for frame in frames(2):
        writer.write_frame(frame, 64, 48, 3)
    (unfinished,) = [name for name in os.listdir(tmp_path) if name != "private.mp4"]
    st = (tmp_path / unfinished).stat()
    if (st.st_uid, st.st_gid) == (before.st_uid, before.st_gid):
        assert stat.S_IMODE(st.st_mode) & ~mode == 0, oct(st.st_mode)
    else:
        # Another's file, or another group's, until finish() gives it theirs:
        # its owner's alone meanwhile.
        assert stat.S_IMODE(st.st_mode) & 0o077 == 0, oct(st.st_mode)
    assert writer.finish() == (2, 64, 48)
    after = path.stat()
    assert stat.S_IMODE(after.st_mode) == mode
    assert (after.st_uid, after.st_gid) == (before.st_uid, before.st_gid)
