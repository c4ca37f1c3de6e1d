#!/usr/bin/env bash
# The Windows stage: builds Expat and GoogleTest with the mingw-w64 cross compiler (kept in the
# build folder between runs), then the DLL, the tool and the tests, and runs the tests under Wine
# through ctest. Prints how many tests ran and how many were left out, and why.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
. scripts/windows-deps.sh
qxprop_windows_packages

jobs=${QXPROP_WINDOWS_JOBS:-${QXPROP_JOBS:-$(nproc)}}
out=${QXPROP_BUILD_ROOT:-$root/build-ci}/windows
mkdir -p "$out"
start=$(date +%s)

# Wine shows a sticky world-writable folder (/tmp) as writable by everyone, so the trust checks of
# the Windows build refuse every file below one: the tests that read configuration files fail there.
d=$(cd "$out" && pwd -P)
while [ "$d" != / ]; do
  if [ -k "$d" ] && [ "$(( 0$(stat -c %a "$d") & 2 ))" -ne 0 ]; then
    echo "windows: WARNING: the build folder $out lies below $d, which others may write;" \
      "under Wine the trust checks refuse configuration files there and tests fail." \
      "Set QXPROP_BUILD_ROOT to a folder outside it." >&2
    break
  fi
  d=$(dirname "$d")
done

echo "=== windows: Expat and GoogleTest for Windows ==="
qxprop_windows_libs "$out/deps" "$jobs"

echo "=== windows: build ==="
cmake -S . -B "$out/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DQXPROP_WINDOWS_PREFIX="$out/deps/prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQXPROP_WERROR=ON \
  -DQXPROP_BUILD_BENCH=OFF >/dev/null
cmake --build "$out/build" -j "$jobs"

# A prefix of this build only (about 700 MB, made once); no Mono or Gecko prompts.
export WINEPREFIX="$out/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "=== windows: new Wine prefix ==="
  wineboot -i >"$out/wineboot.log" 2>&1
  wineserver -w
fi

echo "=== windows: tests under Wine ==="
# Keys that earlier runs' private hives and journals left behind.
wine reg delete 'HKCU\Software\qxPropHandling' /f >/dev/null 2>&1 || true
# Output goes to a file: the wine server keeps inherited pipes open after the tests end.
rc=0
# A test that fails is run once more: under Wine a test process now and then ends before its
# main under load, with no output at all. A second failure fails the stage; a test that needed
# the second run is named below, so that flakiness stays visible.
(cd "$out/build" && ctest --output-on-failure --repeat until-pass:2 -j "$jobs" >"$out/ctest.log" 2>&1) || rc=$?
wineserver -w
cat "$out/ctest.log"
again=$(grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*Failed' "$out/ctest.log" | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u | tr '\n' ' ' || true)
[ -n "$again" ] && echo "windows: failed once and were run again: $again"

# Counts: ctest's (each GoogleTest case is an entry), the cases skipped at run time with their
# reasons, and the sources left out of the Windows build.
summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$out/ctest.log" | tail -n1)
skipped_run=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$out/ctest.log" || true)
left_out=0
while IFS='|' read -r file reason; do
  [ -n "$file" ] || continue
  n=$(grep -c '^TEST\(_F\|_P\)\?(' "tests/$file" || true)
  left_out=$((left_out + n))
  echo "windows: left out $file ($n cases): $reason"
done < <(grep -v '^#' tests/windows/skipped.txt)
echo "=== windows stage: $summary; $skipped_run skipped at run time (listed by ctest above, each with its reason in the test); $left_out cases of sources left out; $(( $(date +%s) - start )) s ==="
exit "$rc"
