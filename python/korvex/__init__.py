"""korvex: Gymnasium environments and models as gRPC endpoints."""

import pkgutil as _pkgutil
import sys as _sys


class _SharedPath(list):
    """The package's `__path__`: its own folder first, then every other
    `korvex` folder on sys.path, looked up again whenever sys.path changes.

    The .proto packages are `korvex.<service>.v1`, so the Python modules that
    protoc or grpcio-tools generates from them sit in a top-level `korvex`
    folder that this package would otherwise hide. Sharing the name, the way
    namespace packages do, lets `from korvex.env.v1 import env_pb2_grpc`
    import beside korvex, whether the generated folder was put on the path
    before korvex was imported or after."""

    def __init__(self, own):
        self._own = list(own)
        self._seen = None
        super().__init__(self._own)
        self._refresh()

    def _refresh(self):
        seen = tuple(_sys.path)
        if seen != self._seen:
            self._seen = seen
            self[:] = _pkgutil.extend_path(self._own, __name__)

    def __iter__(self):
        self._refresh()
        return super().__iter__()

    def __len__(self):
        self._refresh()
        return super().__len__()

    def __getitem__(self, index):
        self._refresh()
        return super().__getitem__(index)

    def __contains__(self, item):
        self._refresh()
        return super().__contains__(item)


__path__ = _SharedPath(__path__)

from . import _korvex  # noqa: E402
from ._korvex import *  # noqa: E402,F401,F403

__version__ = _korvex.__version__
__build__ = _korvex.__build__
