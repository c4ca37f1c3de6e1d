#!/usr/bin/env bash
# Side-by-side benchmarks against Aravis, Boost.PropertyTree, pugixml, QSettings and spdlog:
# installs them from Debian when missing, builds the library in Release (build-peers/lib), builds
# bench/peers against that build tree (build-peers/bench), runs each program with repetitions and
# prints the ratios of the medians. Not part of the tests or CI.
#   QXPROP_PEER_REPETITIONS  repetitions of each benchmark (default 3; the median counts)
#   QXPROP_PEER_FILTER       a --benchmark_filter regular expression (default: all)
#   QXPROP_PEER_PROPS        values of the XML settings tree (default 300000)
#   QXPROP_PEER_JOBS         parallel build jobs (default: nproc)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. scripts/deps.sh
QXPROP_PACKAGES+=(libaravis-dev libusb-1.0-0-dev libboost-dev qtbase5-dev libspdlog-dev libpugixml-dev)
qxprop_install_deps

jobs=${QXPROP_PEER_JOBS:-$(nproc)}
out=${QXPROP_PEER_BUILD:-$root/build-peers}

echo "=== library, Release ==="
cmake -S . -B "$out/lib" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQXPROP_BUILD_TESTS=OFF -DQXPROP_BUILD_BENCH=OFF -DQXPROP_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$out/lib" -j "$jobs"

echo "=== peer benchmarks ==="
cmake -S bench/peers -B "$out/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQXPROP_BUILD_DIR="$out/lib" >/dev/null
cmake --build "$out/bench" -j "$jobs"

# Private folders: the registry hive, the named objects, the log directory and the scratch files
# are this run's own, so nothing of the user's is read or written.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qxprop-peers.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/tmp"
export QXPROP_REGISTRY_DIR="$scratch/registry" QXPROP_RUNTIME_DIR="$scratch/objects" \
  QXPROP_COMMON_DOCUMENTS="$scratch/documents" QXPROP_DEBUG_OUTPUT=none TMPDIR="$scratch/tmp"
# Aravis and Qt stay quiet and headless.
export ARV_DEBUG= QT_QPA_PLATFORM=offscreen

mkdir -p "$out/results"
summary="$out/results/summary.txt"
: >"$summary"
for program in peer_features peer_settings_xml peer_settings_store peer_log; do
  echo "=== $program ==="
  "$out/bench/$program" --benchmark_repetitions="${QXPROP_PEER_REPETITIONS:-3}" \
    --benchmark_filter="${QXPROP_PEER_FILTER:-.}" | tee "$out/results/$program.txt"
  { echo "--- $program"; sed -n '/^ours /,$p' "$out/results/$program.txt"; } >>"$summary"
done

echo
echo "=== medians of ${QXPROP_PEER_REPETITIONS:-3} repetitions (ratio: ours / peer, above 1 we take longer) ==="
cat "$summary"
