#!/usr/bin/env bash
# Builds and runs every test twice (a normal build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, both with -Werror), the concurrency tests a third time under
# ThreadSanitizer, then installs the library and builds a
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

# The parsers of the log directory's files under libFuzzer, for a bounded time, when clang is here.
run_fuzz() {
  local cxx
  cxx=$(command -v clang++-14 || command -v clang++ || true)
  if [ -z "$cxx" ]; then
    echo "=== fuzz: no clang++, skipped ==="
    return 0
  fi
  echo "=== fuzz ==="
  local dir="$out/fuzz"
  mkdir -p "$dir/corpus"
  "$cxx" -std=c++20 -g -O1 -Wall -Wextra -Werror -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined -Isrc -Iinclude fuzz/fuzz_debug_files.cpp \
    src/log/DebugFileParser.cpp src/platform/PosixDebugOutput.cpp -lexpat -o "$dir/fuzz_debug_files"
  "$dir/fuzz_debug_files" -max_total_time="${QXPROP_FUZZ_SECONDS:-25}" -max_len=65536 \
    -rss_limit_mb=2048 -dict=fuzz/debug_files.dict -print_final_stats=1 "$dir/corpus" fuzz/corpus \
    2>"$dir/fuzz.log" || { tail -n 60 "$dir/fuzz.log"; return 1; }
  tail -n 3 "$dir/fuzz.log"
}

# The setting reader under libFuzzer, for a bounded time, on exported files as seeds.
run_fuzz_setting() {
  local cxx
  cxx=$(command -v clang++-14 || command -v clang++ || true)
  if [ -z "$cxx" ]; then
    echo "=== fuzz settings: no clang++, skipped ==="
    return 0
  fi
  echo "=== fuzz settings ==="
  local dir="$out/fuzz-setting" tmp
  mkdir -p "$dir/corpus"
  # The whole library is instrumented: the reader reaches into the tree and the properties.
  rm -rf "$dir/obj"; mkdir -p "$dir/obj"
  local cflags="-std=c++20 -g -O1 -Wall -Wextra -Werror -fno-sanitize-recover=undefined \
    -DQXPROP_VERSION_MAJOR=0 -DQXPROP_VERSION_MINOR=1 -DQXPROP_VERSION_PATCH=0 -Isrc -Iinclude"
  { find src -name '*.cpp'; echo fuzz/fuzz_setting_import.cpp; } | sort | CXX="$cxx" CFLAGS="$cflags" \
    DIR="$dir/obj" xargs -P "$jobs" -I{} sh -c \
    '$CXX $CFLAGS -fsanitize=fuzzer-no-link,address,undefined -c "$1" -o "$DIR/$(echo "$1" | tr / _).o"' \
    _ {}
  "$cxx" -fsanitize=fuzzer,address,undefined "$dir"/obj/*.o -lexpat -lsqlite3 -ldl -lpthread \
    -o "$dir/fuzz_setting_import"
  tmp=$(mktemp -d "${TMPDIR:-/dev/shm}/qxprop-fuzz.XXXXXX" 2>/dev/null || mktemp -d)
  TMPDIR="$tmp" QXPROP_RUNTIME_DIR="$tmp/objects" QXPROP_REGISTRY_DIR="$tmp/registry" \
    QXPROP_COMMON_DOCUMENTS="$tmp/documents" "$dir/fuzz_setting_import" \
    -max_total_time="${QXPROP_FUZZ_SECONDS:-25}" -max_len=16384 -rss_limit_mb=2048 \
    -dict=fuzz/setting.dict -print_final_stats=1 "$dir/corpus" fuzz/corpus-setting \
    2>"$dir/fuzz.log" || { tail -n 60 "$dir/fuzz.log"; rm -rf "$tmp"; return 1; }
  rm -rf "$tmp"
  tail -n 3 "$dir/fuzz.log"
}

run_variant normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_variant sanitize -DCMAKE_BUILD_TYPE=Debug -DQXPROP_SANITIZE=ON -DQXPROP_BUILD_BENCH=OFF
run_fuzz
run_fuzz_setting

# Base64 decoding of the binary data of string properties, on its own.
run_fuzz_base64() {
  local cxx
  cxx=$(command -v clang++ || command -v clang++-14 || true)
  [ -n "$cxx" ] || return 0
  echo "=== fuzz: base64 ==="
  local dir="$out/fuzz-base64"
  mkdir -p "$dir/corpus"
  "$cxx" -std=c++20 -g -O1 -Wall -Wextra -Werror -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined -Isrc -Iinclude fuzz/fuzz_base64.cpp src/property/Base64.cpp \
    -o "$dir/fuzz_base64"
  "$dir/fuzz_base64" -max_total_time="$(( (${QXPROP_FUZZ_SECONDS:-25} + 4) / 5 ))" -max_len=4096 \
    -print_final_stats=1 "$dir/corpus" 2>"$dir/fuzz.log" || { tail -n 60 "$dir/fuzz.log"; return 1; }
  tail -n 3 "$dir/fuzz.log"
}
run_fuzz_base64

# Random sequences of exported calls, linked with the instrumented library of the setting target.
run_fuzz_api_sequence() {
  local cxx dir="$out/fuzz-api-sequence" tmp
  cxx=$(command -v clang++ || command -v clang++-14 || true)
  [ -n "$cxx" ] && [ -d "$out/fuzz-setting/obj" ] || return 0
  echo "=== fuzz: api sequence ==="
  mkdir -p "$dir/corpus"
  "$cxx" -std=c++20 -g -O1 -Wall -Wextra -Werror -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined -Isrc -Iinclude fuzz/fuzz_api_sequence.cpp \
    "$out"/fuzz-setting/obj/src_*.o -lexpat -lsqlite3 -ldl -lpthread -o "$dir/fuzz_api_sequence"
  tmp=$(mktemp -d "${TMPDIR:-/dev/shm}/qxprop-fuzz.XXXXXX" 2>/dev/null || mktemp -d)
  TMPDIR="$tmp" QXPROP_RUNTIME_DIR="$tmp/objects" QXPROP_REGISTRY_DIR="$tmp/registry" \
    QXPROP_COMMON_DOCUMENTS="$tmp/documents" QXPROP_DEBUG_OUTPUT=none "$dir/fuzz_api_sequence" \
    -max_total_time="${QXPROP_FUZZ_SECONDS:-25}" -max_len=4096 -rss_limit_mb=2048 \
    -print_final_stats=1 "$dir/corpus" fuzz/corpus-api-sequence \
    2>"$dir/fuzz.log" || { tail -n 60 "$dir/fuzz.log"; rm -rf "$tmp"; return 1; }
  rm -rf "$tmp"
  tail -n 3 "$dir/fuzz.log"
}
run_fuzz_api_sequence

# The concurrency tests once more under ThreadSanitizer; any report fails the run.
echo "=== thread sanitizer build (concurrency tests) ==="
tsan="$out/tsan"
cmake -S . -B "$tsan" -G Ninja -DQXPROP_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQXPROP_TSAN=ON \
  -DQXPROP_BUILD_BENCH=OFF -DQXPROP_BUILD_EXAMPLES=OFF
cmake --build "$tsan" -j "$jobs" --target qxprop_tests
mkdir -p "$tsan/tests/runtime"
(cd "$tsan/tests" && TSAN_OPTIONS="halt_on_error=1 exitcode=66" QXPROP_DEBUG_OUTPUT=none \
  QXPROP_RUNTIME_DIR="$tsan/tests/runtime/objects" QXPROP_REGISTRY_DIR="$tsan/tests/runtime/registry" \
  QXPROP_TEST_TMP="$tsan/tests/runtime" ./qxprop_tests --gtest_filter='*Concurrency*')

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
# The tool is installed with the library and runs from there.
LD_LIBRARY_PATH="$libdir" "$prefix/bin/qxprop" --help >/dev/null
echo "=== all tests passed ==="
