#!/usr/bin/env bash
# Builds the library and runs the example programs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. scripts/deps.sh
qxprop_install_deps
out=${QXPROP_BUILD_ROOT:-$root/build-example}
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQXPROP_BUILD_TESTS=OFF -DQXPROP_BUILD_BENCH=OFF
cmake --build "$out" -j "$(nproc)"
# The programs print their own results; the library's messages go to a file beside them
# (QXPROP_DEBUG_OUTPUT=stderr shows them here instead).
if [ -z "${QXPROP_DEBUG_OUTPUT:-}" ]; then
  : >"$out/debug-output.log"
  export QXPROP_DEBUG_OUTPUT="file:$out/debug-output.log"
fi
echo "=== lists and handles ==="
"$out/examples/qxprop_example_lists"
echo "=== a camera-like tree ==="
"$out/examples/qxprop_example_camera"
# The device example stores settings: its file goes into the build folder, its registry setting
# into a store there too (unless QXPROP_REGISTRY_DIR says otherwise), so nothing of the user's changes.
export QXPROP_REGISTRY_DIR=${QXPROP_REGISTRY_DIR:-$out/registry}
echo "=== a camera with channels, stored and loaded back (C++) ==="
(cd "$out" && "$out/examples/qxprop_example_camera_device")
echo "=== the stored file, as qxprop shows it ==="
"$out/tools/qxprop" show "$out/camera.xml"
case $QXPROP_DEBUG_OUTPUT in
  file:*) echo "=== the library's own messages: ${QXPROP_DEBUG_OUTPUT#file:} ===" ;;
esac
