"""The evaluation benchmark runs the lane counts its user names: the wide
counts join only a run that names none, or where --wide-lanes names them,
and --help shows both defaults. Only the arguments are read here: no
workload runs."""

import importlib.util
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "eval_bench.py"


@pytest.fixture(scope="module")
def eval_bench():
    spec = importlib.util.spec_from_file_location("eval_bench", BENCH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("argv, lanes", [
    (["--workloads", "cartpole", "--lanes", "2"], {2}),
    (["--workloads", "cartpole"], {4, 8, 16, 32, 64}),
    (["--workloads", "cartpole", "--lanes", "2", "--wide-lanes", "16"], {2, 16}),
    (["--workloads", "cartpole", "--lanes", "4", "8", "--wide-lanes"], {4, 8}),
    (["--workloads", "cheetah", "--lanes", "8", "--wide-lanes", "8", "32"], {8, 32}),
    (["--workloads", "pipe", "--lanes", "4"], {4}),
    (["--workloads", "pipe"], {4, 8, 16}),
    (["--workloads", "tcp", "--lanes", "16", "--tcp-wait-ms", "0.5", "1"], {16}),
])
def test_a_run_has_the_lane_counts_named_or_the_default_ones(eval_bench, argv, lanes):
    rows = eval_bench.rows_of(eval_bench.parse_args(argv))
    assert rows
    assert {r.lanes for r in rows} == lanes


def test_help_shows_the_default_lane_counts():
    proc = subprocess.run([sys.executable, str(BENCH), "--help"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    text = " ".join(proc.stdout.split())
    assert "lane counts (default: 4 8)" in text
    assert "(default: 16 32 64 when --lanes is not given, none when it is)" in text
