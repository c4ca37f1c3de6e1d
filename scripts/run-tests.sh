#!/usr/bin/env bash
# Builds and runs every test twice (a normal build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build, both with -Werror), the concurrency tests a third time under
# ThreadSanitizer, then installs the library and builds a
# consumer project against the installed tree with CMake and with pkg-config.
# The last line is "N passed, N failed".
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. scripts/deps.sh
qxprop_install_deps

jobs=${QXPROP_JOBS:-$(nproc)}
out=${QXPROP_BUILD_ROOT:-$root/build-ci}
mkdir -p "$out"

# Counted for the last line: every ctest case, every case of the ThreadSanitizer run, and every
# other check (a fuzz target, a consumer build) as one. A step that fails stops the run, and counts
# as failed unless its failures were counted already.
passed=0 failed=0 counted_failure=0
summary() {
  local rc=$?
  [ "$rc" -ne 0 ] && [ "$counted_failure" -eq 0 ] && failed=$((failed + 1))
  echo "$passed passed, $failed failed"
}
trap summary EXIT
check_passed() { passed=$((passed + 1)); }

# count_cases LOG: adds the passed and failed cases that ctest or a GoogleTest program reported.
count_cases() {
  local total bad
  if total=$(grep -oE 'tests failed out of [0-9]+' "$1" | grep -oE '[0-9]+$'); then
    bad=$(grep -oE '[0-9]+ tests failed out of' "$1" | grep -oE '^[0-9]+')
  else
    total=$(grep -oE '^\[==========\] [0-9]+ tests? from .* ran' "$1" | grep -oE '[0-9]+' | head -n1)
    bad=$(grep -oE '^ *[0-9]+ FAILED TESTS?' "$1" | grep -oE '[0-9]+' || echo 0)
  fi
  total=${total:-0} bad=${bad:-1}
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  [ "$bad" -eq 0 ] || counted_failure=1
}

run_variant() {
  local name=$1 rc=0; shift
  echo "=== $name build ==="
  cmake -S . -B "$out/$name" -G Ninja -DQXPROP_WERROR=ON "$@"
  cmake --build "$out/$name" -j "$jobs"
  (cd "$out/$name" && ctest --output-on-failure -j "$jobs") 2>&1 | tee "$out/$name/ctest.log" || rc=$?
  count_cases "$out/$name/ctest.log"
  return "$rc"
}

# ---- fuzz targets: each for a bounded time when clang is here ------------------------------------
fuzz_cxx=$(command -v clang++-14 || command -v clang++ || true)
fuzz_flags="-std=c++20 -g -O1 -Wall -Wextra -Werror -fno-sanitize-recover=undefined -Isrc -Iinclude"

# fuzz_run DIR BINARY SECONDS [libFuzzer flags and seed folders...]: runs BINARY in a private runtime,
# registry and documents folder, with a fixed seed (QXPROP_FUZZ_SEED) so that a CI run repeats the run
# checked before it landed (long runs with other seeds: scripts/fuzz-long.sh); new inputs go to DIR/corpus (libFuzzer writes to the first folder
# named, so the seed folders of the source tree stay as they are); shows the log's end either way.
fuzz_run() {
  local dir=$1 binary=$2 seconds=$3 tmp rc=0
  shift 3
  mkdir -p "$dir/corpus"
  tmp=$(mktemp -d "${TMPDIR:-/dev/shm}/qxprop-fuzz.XXXXXX" 2>/dev/null || mktemp -d)
  TMPDIR="$tmp" QXPROP_RUNTIME_DIR="$tmp/objects" QXPROP_REGISTRY_DIR="$tmp/registry" \
    QXPROP_COMMON_DOCUMENTS="$tmp/documents" QXPROP_DEBUG_OUTPUT=none "$binary" \
    -max_total_time="$seconds" -seed="${QXPROP_FUZZ_SEED:-1}" -rss_limit_mb=2048 \
    -print_final_stats=1 "$dir/corpus" "$@" \
    2>"$dir/fuzz.log" || rc=$?
  rm -rf "$tmp"
  if [ "$rc" -ne 0 ]; then
    tail -n 60 "$dir/fuzz.log"
    return 1
  fi
  local runs inputs
  runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$dir/fuzz.log" | grep -oE '[0-9]+$' || echo "?")
  inputs=$(find "$dir/corpus" -type f | wc -l)
  echo "$(basename "$binary"): $runs inputs run in $seconds s (seed ${QXPROP_FUZZ_SEED:-1}), no failure; corpus of $inputs inputs in $dir/corpus"
  check_passed
}

run_fuzz_targets() {
  if [ -z "$fuzz_cxx" ]; then
    echo "=== fuzz: no clang++, skipped ==="
    return 0
  fi
  local seconds=${QXPROP_FUZZ_SECONDS:-25}

  # The parsers of the log directory's files.
  echo "=== fuzz: debug files ==="
  local dir="$out/fuzz"
  mkdir -p "$dir"
  "$fuzz_cxx" $fuzz_flags -fsanitize=fuzzer,address,undefined fuzz/fuzz_debug_files.cpp \
    src/log/DebugFileParser.cpp src/platform/DebugOutput.cpp src/platform/PosixDebugOutput.cpp -lexpat \
    -o "$dir/fuzz_debug_files"
  fuzz_run "$dir" "$dir/fuzz_debug_files" "$seconds" -max_len=65536 -dict=fuzz/debug_files.dict \
    fuzz/corpus

  # The setting reader, on exported files as seeds. The whole library is instrumented: the reader
  # reaches into the tree and the properties; the API-sequence target links the same objects.
  echo "=== fuzz: settings ==="
  dir="$out/fuzz-setting"
  rm -rf "$dir/obj"; mkdir -p "$dir/obj"
  local cflags="$fuzz_flags -DQXPROP_VERSION_MAJOR=0 -DQXPROP_VERSION_MINOR=1 -DQXPROP_VERSION_PATCH=0"
  { find src -name '*.cpp' ! -name 'Win*.cpp'; echo fuzz/fuzz_setting_import.cpp; } | sort | CXX="$fuzz_cxx" CFLAGS="$cflags" \
    DIR="$dir/obj" xargs -P "$jobs" -I{} sh -c \
    '$CXX $CFLAGS -fsanitize=fuzzer-no-link,address,undefined -c "$1" -o "$DIR/$(echo "$1" | tr / _).o"' \
    _ {}
  "$fuzz_cxx" -fsanitize=fuzzer,address,undefined "$dir"/obj/*.o -lexpat -lsqlite3 -ldl -lpthread \
    -o "$dir/fuzz_setting_import"
  fuzz_run "$dir" "$dir/fuzz_setting_import" "$seconds" -max_len=16384 -dict=fuzz/setting.dict \
    fuzz/corpus-setting

  # Base64 decoding of the binary data of string properties, a small target: a fifth of the time.
  echo "=== fuzz: base64 ==="
  dir="$out/fuzz-base64"
  mkdir -p "$dir"
  "$fuzz_cxx" $fuzz_flags -fsanitize=fuzzer,address,undefined fuzz/fuzz_base64.cpp \
    src/property/Base64.cpp -o "$dir/fuzz_base64"
  fuzz_run "$dir" "$dir/fuzz_base64" "$(( (seconds + 4) / 5 ))" -max_len=4096

  # Formats and value texts of properties, a small target: a fifth of the time.
  echo "=== fuzz: value texts ==="
  dir="$out/fuzz-value-text"
  mkdir -p "$dir"
  "$fuzz_cxx" $fuzz_flags -fsanitize=fuzzer,address,undefined fuzz/fuzz_value_text.cpp \
    src/property/ValueText.cpp src/platform/PosixSystem.cpp -o "$dir/fuzz_value_text"
  fuzz_run "$dir" "$dir/fuzz_value_text" "$(( (seconds + 4) / 5 ))" -max_len=256 fuzz/corpus-value-text

  # Random sequences of exported calls, linked with the instrumented library objects above.
  echo "=== fuzz: api sequence ==="
  dir="$out/fuzz-api-sequence"
  mkdir -p "$dir"
  "$fuzz_cxx" $fuzz_flags -fsanitize=fuzzer,address,undefined fuzz/fuzz_api_sequence.cpp \
    "$out"/fuzz-setting/obj/src_*.o -lexpat -lsqlite3 -ldl -lpthread -o "$dir/fuzz_api_sequence"
  fuzz_run "$dir" "$dir/fuzz_api_sequence" "$seconds" -max_len=4096 fuzz/corpus-api-sequence

  # Request lines of the live view into the code that answers them: a fifth of the time.
  echo "=== fuzz: live view requests ==="
  dir="$out/fuzz-inspect-request"
  mkdir -p "$dir"
  "$fuzz_cxx" $fuzz_flags -fsanitize=fuzzer,address,undefined fuzz/fuzz_inspect_request.cpp \
    "$out"/fuzz-setting/obj/src_*.o -lexpat -lsqlite3 -ldl -lpthread -o "$dir/fuzz_inspect_request"
  fuzz_run "$dir" "$dir/fuzz_inspect_request" "$(( (seconds + 4) / 5 ))" -max_len=4096
}

run_variant normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
bash scripts/test-browser.sh "$out/normal" # the live view's page in headless Chromium
run_variant sanitize -DCMAKE_BUILD_TYPE=Debug -DQXPROP_SANITIZE=ON -DQXPROP_BUILD_BENCH=OFF
run_fuzz_targets

# The concurrency tests once more under ThreadSanitizer; any report fails the run.
echo "=== thread sanitizer build (concurrency tests) ==="
tsan="$out/tsan"
cmake -S . -B "$tsan" -G Ninja -DQXPROP_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQXPROP_TSAN=ON \
  -DQXPROP_BUILD_BENCH=OFF -DQXPROP_BUILD_EXAMPLES=OFF
cmake --build "$tsan" -j "$jobs" --target qxprop_tests
mkdir -p "$tsan/tests/runtime"
rc=0
(cd "$tsan/tests" && TSAN_OPTIONS="halt_on_error=1 exitcode=66" QXPROP_DEBUG_OUTPUT=none \
  QXPROP_RUNTIME_DIR="$tsan/tests/runtime/objects" QXPROP_REGISTRY_DIR="$tsan/tests/runtime/registry" \
  QXPROP_TEST_TMP="$tsan/tests/runtime" ./qxprop_tests --gtest_filter='*Concurrency*') 2>&1 \
  | tee "$tsan/tsan.log" || rc=$?
count_cases "$tsan/tsan.log"
[ "$rc" -eq 0 ]

echo "=== install and consume ==="
# The README's ways, as written there: no LD_LIBRARY_PATH.
prefix="$out/install"
rm -rf "$prefix" "$out/consumer"
cmake --install "$out/normal" --prefix "$prefix"
cmake -S tests/consumer -B "$out/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix"
cmake --build "$out/consumer"
QXPROP_DEBUG_OUTPUT=none "$out/consumer/consumer"
check_passed
QXPROP_DEBUG_OUTPUT=none "$out/consumer/consumer_cpp"
check_passed
export PKG_CONFIG_PATH
PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name 'libqxPropHandling.so' | head -n1)")/pkgconfig"
cc -std=c99 -Wall -Werror tests/consumer/main.c $(pkg-config --cflags --libs qxPropHandling) \
  -Wl,-rpath,"$(pkg-config --variable=libdir qxPropHandling)" -o "$out/consumer/consumer-pkgconfig"
QXPROP_DEBUG_OUTPUT=none "$out/consumer/consumer-pkgconfig"
check_passed
# The tool is installed with the library and runs from there.
"$prefix/bin/qxprop" --help >/dev/null
bash scripts/test-python.sh "$prefix"   # the Python package against the installed library
check_passed
QXPROP_BUILD_ROOT="$out" bash scripts/test-windows.sh; count_cases "$out/windows/ctest.log"   # the DLL under Wine
