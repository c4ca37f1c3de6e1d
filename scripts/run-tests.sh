#!/usr/bin/env bash
# Builds and runs every test twice (a normal build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, both with -Werror), then installs the library and builds a
# consumer project against the installed tree with CMake and with pkg-config.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. scripts/deps.sh
qxprop_install_deps

jobs=$(nproc)
out=${QXPROP_BUILD_ROOT:-$root/build-ci}

run_variant() {
  local name=$1; shift
  echo "=== $name build ==="
  cmake -S . -B "$out/$name" -G Ninja -DQXPROP_WERROR=ON "$@"
  cmake --build "$out/$name" -j "$jobs"
  (cd "$out/$name" && ctest --output-on-failure -j "$jobs")
}

run_variant normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_variant sanitize -DCMAKE_BUILD_TYPE=Debug -DQXPROP_SANITIZE=ON -DQXPROP_BUILD_BENCH=OFF

echo "=== install and consume ==="
prefix="$out/install"
rm -rf "$prefix" "$out/consumer"
cmake --install "$out/normal" --prefix "$prefix"
cmake -S tests/consumer -B "$out/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$out/consumer"
libdir=$(dirname "$(find "$prefix" -name 'libqxPropHandling.so' | head -n1)")
LD_LIBRARY_PATH="$libdir" QXPROP_DEBUG_OUTPUT=none "$out/consumer/consumer"
PKG_CONFIG_PATH="$libdir/pkgconfig" cc -std=c99 -Wall -Werror tests/consumer/main.c \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs qxPropHandling) \
  -o "$out/consumer/consumer-pkgconfig"
LD_LIBRARY_PATH="$libdir" QXPROP_DEBUG_OUTPUT=none "$out/consumer/consumer-pkgconfig"
echo "=== all tests passed ==="
