#!/usr/bin/env bash
# Builds the library and runs the example program.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. scripts/deps.sh
qxprop_install_deps
out=${QXPROP_BUILD_ROOT:-$root/build-example}
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQXPROP_BUILD_TESTS=OFF -DQXPROP_BUILD_BENCH=OFF
cmake --build "$out" -j "$(nproc)"
export QXPROP_DEBUG_OUTPUT=${QXPROP_DEBUG_OUTPUT:-stderr}
echo "=== lists and handles ==="
"$out/examples/qxprop_example_lists"
echo "=== a camera-like tree ==="
"$out/examples/qxprop_example_camera"
