"""The README's examples run: every ```python block of README.md is a whole
program that runs to its end and exits by itself, copied alone into a fresh
process, as a user copies the example a section opens with; and all of them,
pasted in order into one script, run too. (A fragment that is not a whole
program would be fenced as plain text, not as python.)"""

import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

# Seconds the whole script may take; it takes about two.
SCRIPT_TIME_LIMIT = 120


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```$", text, re.S | re.M)


def headed_python_blocks(text):
    """(the heading of the section a ```python block is in, the block), in
    order; a `#` line inside a fence is code, not a heading."""
    out, heading, fence, block = [], "top", None, []
    for line in text.splitlines(keepends=True):
        if fence is None:
            if line.startswith("```"):
                fence, block = line.strip(), []
            elif line.startswith("#"):
                heading = line.lstrip("#").strip()
        elif line.rstrip("\n") == "```":
            if fence == "```python":
                out.append((heading, "".join(block)))
            fence = None
        else:
            block.append(line)
    return out


def with_free_ports(script, free_tcp_port):
    # The README names fixed TCP ports; runs beside one another (other
    # checkouts' suites on this machine) each take free ones. Its Unix socket
    # paths are relative, so the working directory keeps them apart.
    ports = {port: free_tcp_port() for port in set(re.findall(r"127\.0\.0\.1:(\d+)", script))}
    return re.sub(r"127\.0\.0\.1:(\d+)", lambda m: f"127.0.0.1:{ports[m.group(1)]}", script)


def text_of(output):
    # A run cut short by its timeout leaves bytes, not text.
    return output.decode(errors="replace") if isinstance(output, bytes) else output or ""


def test_the_readme_python_blocks_run_in_order_as_one_script(tmp_path, free_tcp_port):
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert len(blocks) >= 3, "the README shows serving lanes, evaluating a policy and serving a model"
    script = "\n".join(blocks)
    # The README names fixed TCP ports; runs beside one another (other
    # checkouts' suites on this machine) each take free ones. Its Unix socket
    # path is relative, so the working directory keeps it apart.
    ports = {port: free_tcp_port() for port in set(re.findall(r"127\.0\.0\.1:(\d+)", script))}
    script = re.sub(r"127\.0\.0\.1:(\d+)", lambda m: f"127.0.0.1:{ports[m.group(1)]}", script)
    path = tmp_path / "readme_blocks.py"
    path.write_text(script, encoding="utf-8")
    try:
        proc = subprocess.run([sys.executable, str(path)], cwd=tmp_path, capture_output=True, text=True,
                              timeout=SCRIPT_TIME_LIMIT)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the README's python blocks did not end within {SCRIPT_TIME_LIMIT} s\n"
                    f"--- stdout\n{text_of(e.stdout)}\n--- stderr\n{text_of(e.stderr)}")
    assert proc.returncode == 0, (f"the README's python blocks failed (exit {proc.returncode})\n"
                                  f"--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}")


README_BLOCKS = headed_python_blocks(README.read_text(encoding="utf-8"))

# Seconds one example may take alone; each takes one or two.
BLOCK_TIME_LIMIT = 60


@pytest.mark.parametrize("heading, block", README_BLOCKS,
                         ids=[f"{i}-{re.sub(r'[^a-z]+', '-', h.lower()).strip('-')}"
                              for i, (h, _) in enumerate(README_BLOCKS)])
def test_each_readme_python_block_runs_alone_in_a_fresh_process(heading, block, tmp_path, free_tcp_port):
    # Each one as a user copies it out of its section: nothing defined by an
    # earlier block, nothing served by another test. An example that serves
    # from a second process starts that process itself, as the README shows.
    path = tmp_path / "example.py"
    path.write_text(with_free_ports(block, free_tcp_port), encoding="utf-8")
    try:
        proc = subprocess.run([sys.executable, str(path)], cwd=tmp_path, capture_output=True, text=True,
                              timeout=BLOCK_TIME_LIMIT)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the example under {heading!r} did not end alone within {BLOCK_TIME_LIMIT} s\n"
                    f"--- stdout\n{text_of(e.stdout)}\n--- stderr\n{text_of(e.stderr)}")
    assert proc.returncode == 0, (f"the example under {heading!r} failed alone (exit {proc.returncode})\n"
                                  f"--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}")
