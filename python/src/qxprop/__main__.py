"""python -m qxprop: which library the package loads, or why it loads none."""

import sys

from . import LibraryNotFoundError, __version__, library_path


def main() -> int:
    try:
        path = library_path()
    except LibraryNotFoundError as e:
        print(f"qxprop {__version__}: {e}", file=sys.stderr)
        return 1
    print(f"qxprop {__version__}: {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
