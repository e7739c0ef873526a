import korvex
from korvex import _korvex


def test_version_and_build_are_registered():
    assert _korvex.__version__ == "0.1.0-rc.10"
    assert _korvex.__build__ == "2026.06-0.1.0-rc.10"
    assert korvex.__version__ == _korvex.__version__
