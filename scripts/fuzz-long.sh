#!/usr/bin/env bash
# Runs every libFuzzer target in fuzz/ for a longer time, outside CI, all at once (one process
# each). Usage: scripts/fuzz-long.sh [seconds per target, default 600] [target names...]
# Findings land in $out/<target>/artifacts; new inputs in $out/<target>/corpus.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${1:-600}; shift || true
out=${QXPROP_BUILD_ROOT:-$root/build-ci}/fuzz-long
cxx=$(command -v clang++ || command -v clang++-14)
jobs=$(nproc)
cflags="-std=c++20 -g -O1 -Wall -Wextra -Werror -fno-sanitize-recover=undefined \
  -DQXPROP_VERSION_MAJOR=0 -DQXPROP_VERSION_MINOR=1 -DQXPROP_VERSION_PATCH=0 -Isrc -Iinclude"
mkdir -p "$out/obj"
# The whole library, instrumented once; every target links all of it.
find src -name '*.cpp' ! -name 'Win*.cpp' | sort | CXX="$cxx" CFLAGS="$cflags" DIR="$out/obj" xargs -P "$jobs" -I{} sh -c \
  '$CXX $CFLAGS -fsanitize=fuzzer-no-link,address,undefined -c "$1" -o "$DIR/$(echo "$1" | tr / _).o"' _ {}

targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=($(ls fuzz/fuzz_*.cpp | xargs -n1 basename | sed 's/\.cpp$//'))
pids=()
for t in "${targets[@]}"; do
  d="$out/$t"; mkdir -p "$d/corpus" "$d/artifacts" "$d/tmp"
  "$cxx" $cflags -fsanitize=fuzzer,address,undefined "fuzz/$t.cpp" "$out"/obj/*.o \
    -lexpat -lsqlite3 -ldl -lpthread -o "$d/$t"
  seeds=(); dict=(); len=16384
  case $t in
    fuzz_debug_files) seeds=(fuzz/corpus); dict=(-dict=$root/fuzz/debug_files.dict); len=65536 ;;
    fuzz_setting_import) seeds=(fuzz/corpus-setting); dict=(-dict=$root/fuzz/setting.dict) ;;
    fuzz_api_sequence) seeds=(fuzz/corpus-api-sequence); len=4096 ;;
    fuzz_inspect_request) seeds=(); len=4096 ;;
    fuzz_base64) len=4096 ;;
    fuzz_value_text) seeds=(fuzz/corpus-value-text); len=256 ;;
  esac
  ( cd "$d" && TMPDIR="$d/tmp" QXPROP_RUNTIME_DIR="$d/tmp/objects" QXPROP_REGISTRY_DIR="$d/tmp/registry" \
      QXPROP_COMMON_DOCUMENTS="$d/tmp/documents" QXPROP_DEBUG_OUTPUT=none \
      "./$t" -max_total_time="$seconds" -max_len=$len -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$d/artifacts/" "${dict[@]}" "$d/corpus" "${seeds[@]/#/$root/}" \
      >"$d/fuzz.log" 2>&1 || rc=$?; echo "$t exit ${rc:-0}" >>"$d/fuzz.log"; exit "${rc:-0}" ) &
  pids+=($!)
done
rc=0
for p in "${pids[@]}"; do wait "$p" || rc=1; done
for t in "${targets[@]}"; do
  echo "== $t"; grep -E '^stat::number_of_executed_units|^stat::peak_rss|exit|ERROR|SUMMARY' \
    "$out/$t/fuzz.log" | head -n 8 || true
  echo "corpus: $(ls "$out/$t/corpus" | wc -l) inputs; findings: $(ls "$out/$t/artifacts" | wc -l)"
done
exit $rc
