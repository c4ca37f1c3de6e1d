# Shared by the reliability scripts: a release build of the tests and the environment the test
# suite runs in. Sourced, not run.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
release=${QXPROP_BUILD_ROOT:-$root/build-ci}/release
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQXPROP_BUILD_BENCH=OFF >/dev/null
cmake --build "$release" -j "$(nproc)" >/dev/null
runtime="$release/tests/runtime"
mkdir -p "$runtime"
run_tests() {
  (cd "$release/tests" && QXPROP_DEBUG_OUTPUT=none QXPROP_RUNTIME_DIR="$runtime/objects" \
    QXPROP_REGISTRY_DIR="$runtime/registry" QXPROP_COMMON_DOCUMENTS="$runtime/documents" \
    QXPROP_TEST_TMP="$runtime" ./qxprop_tests "$@")
}
