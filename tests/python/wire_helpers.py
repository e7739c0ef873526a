"""Running the scripted environment-service client (env_wire_script.py) in a
process of its own, against stubs generated from the project's .proto files."""

import json
import pathlib
import struct
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = pathlib.Path(__file__).with_name("env_wire_script.py")
EDITION = "2026.06-0.1.0-rc.10"


def generate_stubs(out, regular_packages=True):
    """grpcio-tools' Python modules for every .proto file, written into out
    as a user would generate them; with regular_packages, every folder also
    gets an __init__.py, so that the generated `korvex` tree, first on the
    path, stands in for the installed korvex package in the client's process."""
    protos = sorted(str(p.relative_to(REPO / "proto")) for p in (REPO / "proto").rglob("*.proto"))
    subprocess.run(
        [sys.executable, "-m", "grpc_tools.protoc", "-I", "proto",
         f"--python_out={out}", f"--grpc_python_out={out}", *protos],
        check=True, cwd=REPO,
    )
    if regular_packages:
        for d in [out / "korvex", *[p for p in (out / "korvex").rglob("*") if p.is_dir()]]:
            (d / "__init__.py").touch()
    return out


def grpc_target(address):
    """The grpcio target of a server address: host:port, or unix:/path."""
    if address.startswith("tcp://"):
        return address.removeprefix("tcp://")
    if address.startswith("unix://"):
        return "unix:" + address.removeprefix("unix://")
    return address


def run_script(generated, address, steps, timeout=60, import_order="stubs-first"):
    """Runs the steps in env_wire_script.py (whose docstring says what
    import_order does); one result per step."""
    proc = subprocess.run(
        [sys.executable, str(SCRIPT), str(generated), grpc_target(address), EDITION, import_order],
        input=json.dumps(steps), capture_output=True, text=True, timeout=timeout, cwd=generated,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


MODEL_SCRIPT = pathlib.Path(__file__).with_name("model_wire_script.py")


def run_model_script(generated, address, steps, timeout=60):
    """Writes the steps on one model Join stream (model_wire_script.py);
    its replies and the call's status."""
    proc = subprocess.run(
        [sys.executable, str(MODEL_SCRIPT), str(generated), grpc_target(address)],
        input=json.dumps(steps), capture_output=True, text=True, timeout=timeout, cwd=generated,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def i64_leaf(*values):
    return struct.pack(f"<{len(values)}q", *values).hex()


def f32_values(hex_leaf):
    raw = bytes.fromhex(hex_leaf)
    return list(struct.unpack(f"<{len(raw) // 4}f", raw))


def decode_png(data):
    """(width, height, colour type, rows of pixel bytes) of an 8-bit,
    non-interlaced PNG, undoing the per-row filters."""
    import zlib

    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG signature"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert zlib.crc32(kind + body) & 0xFFFFFFFF == crc, f"bad CRC in {kind!r}"
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and interlace == 0
    channels = {0: 1, 2: 3, 6: 4}[colour]
    stride = width * channels
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        filt = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            up_left = previous[i - channels] if i >= channels else 0
            if filt == 1:
                line[i] = (line[i] + left) & 0xFF
            elif filt == 2:
                line[i] = (line[i] + up) & 0xFF
            elif filt == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif filt == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else up_left)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, colour, rows


def png_pixels(data):
    """A PNG's pixels as a (height, width, channels) uint8 NumPy array."""
    import numpy as np

    width, height, colour, rows = decode_png(data)
    channels = {0: 1, 2: 3, 6: 4}[colour]
    return np.frombuffer(b"".join(rows), dtype=np.uint8).reshape(height, width, channels)
