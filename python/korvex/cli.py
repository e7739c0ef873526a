"""The `korvex` console command: the command line built into the extension."""

import sys

from . import _korvex


def main() -> int:
    """Run `korvex` with this process's arguments and exit with its status."""
    try:
        status = _korvex.run_cli(sys.argv[1:])
    except KeyboardInterrupt:
        status = 130
    sys.exit(status)


if __name__ == "__main__":
    main()
