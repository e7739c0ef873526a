"""The README's examples run: every ```python block of README.md, pasted in
order into one script, runs to its end and exits by itself."""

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
