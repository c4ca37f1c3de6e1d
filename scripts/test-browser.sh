#!/usr/bin/env bash
# The property browser of `qxprop serve` in a real headless Chromium (Debian's), driven by
# puppeteer-core from npm against that browser: values changed in the page reach the
# application's callback, changes in the application show in the page, refusals show their text.
# Usage: scripts/test-browser.sh [BUILD_DIR]   (a configured and built tree; default build)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cd "$root"
. scripts/deps.sh
extra=()
for p in "${QXPROP_BROWSER_PACKAGES[@]}"; do
  command -v "$p" >/dev/null || extra+=("$p") # a node from elsewhere is as good as Debian's
done
qxprop_install_deps "${extra[@]}"

chromium=$(command -v chromium || true)
if [ -z "$chromium" ] || ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "test-browser: chromium, node and npm are needed" >&2
  exit 1
fi
# puppeteer-core only (no browser download), kept beside the build between runs.
npmdir="$build/browser-test"
if [ ! -d "$npmdir/node_modules/puppeteer-core" ]; then
  mkdir -p "$npmdir"
  (cd "$npmdir" && PUPPETEER_SKIP_DOWNLOAD=1 npm install --no-audit --no-fund --loglevel=error \
    --no-save puppeteer-core@24)
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qxprop-browser.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/objects"
chmod 700 "$tmp/objects"
start=$(date +%s%N)
QXPROP_RUNTIME_DIR="$tmp/objects" QXPROP_REGISTRY_DIR="$tmp/registry" \
  QXPROP_COMMON_DOCUMENTS="$tmp/documents" QXPROP_DEBUG_OUTPUT=none TMPDIR="$tmp" \
  timeout 180 node tests/browser_live.mjs "$build" "$chromium" "$npmdir/node_modules"
echo "browser test: passed in $(( ($(date +%s%N) - start) / 1000000 )) ms"
