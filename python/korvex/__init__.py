"""korvex: Gymnasium environments and models as gRPC endpoints."""

from . import _korvex
from ._korvex import *  # noqa: F401,F403

__version__ = _korvex.__version__
__build__ = _korvex.__build__
