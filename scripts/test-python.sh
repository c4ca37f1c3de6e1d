#!/usr/bin/env bash
# Installs the Python package (python/) into a fresh virtual environment, offline, and runs its
# pytest suite and its example against the C library.
#   bash scripts/test-python.sh PREFIX   the library installed under PREFIX (cmake --install)
#   bash scripts/test-python.sh          builds the library into build-python/ first
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. scripts/deps.sh
qxprop_install_deps

# Debian's interpreter, whose python3-pytest and python3-venv the package list installs.
py=/usr/bin/python3
[ -x "$py" ] || py=$(command -v python3)

work=$(mktemp -d "${TMPDIR:-/tmp}/qxprop-python.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ $# -ge 1 ]; then
  prefix=$(cd "$1" && pwd)
  # Found the way a user's program finds it: from the prefix, not from a path to the file.
  export QXPROP_PREFIX="$prefix" QXPROP_TEST_PREFIX="$prefix"
  unset QXPROP_LIBRARY
else
  cmake -S . -B build-python -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQXPROP_BUILD_TESTS=OFF \
    -DQXPROP_BUILD_BENCH=OFF -DQXPROP_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build build-python --target qxPropHandling -j "${QXPROP_JOBS:-$(nproc)}"
  export QXPROP_LIBRARY="$root/build-python/libqxPropHandling.so.0"
fi

echo "=== python: install into a virtual environment (offline) ==="
# --system-site-packages: Debian's pytest; the package itself needs nothing from outside.
"$py" -m venv --system-site-packages "$work/venv"
PIP_NO_INDEX=1 PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1 "$work/venv/bin/pip" install -q "$root/python"

echo "=== python: tests ==="
# Run from outside the source tree, so that the installed package is the one imported.
export QXPROP_DEBUG_OUTPUT=none QXPROP_REGISTRY_DIR="$work/registry" \
  QXPROP_RUNTIME_DIR="$work/objects" QXPROP_COMMON_DOCUMENTS="$work/documents"
(cd "$work" && "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$root/python/tests")
(cd "$work" && "$work/venv/bin/python" -c 'import qxprop, sys; \
  assert qxprop.__file__.startswith(sys.prefix), qxprop.__file__')

echo "=== python: example ==="
(cd "$work" && "$work/venv/bin/python" "$root/python/examples/camera.py" "$work")
