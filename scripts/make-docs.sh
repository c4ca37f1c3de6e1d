#!/usr/bin/env bash
# Builds the API reference from the header comments with Doxygen (installs Debian's doxygen when
# it is missing) into build-docs/html.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
if ! command -v doxygen >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends doxygen
fi
out=${QXPROP_DOCS_OUT:-$root/build-docs}
mkdir -p "$out"
version=$(sed -n 's/^project(qxPropHandling VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
QXPROP_DOCS_OUT="$out" QXPROP_VERSION="$version" doxygen docs/Doxyfile
echo "API reference: $out/html/index.html"
