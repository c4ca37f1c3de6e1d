#!/usr/bin/env bash
# The Windows build's tools and libraries (sourced by scripts/test-windows.sh):
# qxprop_windows_packages installs the cross compiler and Wine when missing;
# qxprop_windows_libs DIR builds Expat and GoogleTest with the cross compiler into DIR (kept
# between runs: a finished build leaves DIR/.done-<name>).
QXPROP_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine64 wine cmake ninja-build dpkg-dev googletest)
# Debian's patched Expat; the newest security upload's source is not always on the mirror.
QXPROP_EXPAT_SOURCE=${QXPROP_EXPAT_SOURCE:-expat=2.5.0-1+deb12u2}

qxprop_sudo() { if [ "$(id -u)" -ne 0 ]; then sudo "$@"; else "$@"; fi; }

qxprop_windows_packages() {
  local missing=() p
  for p in "${QXPROP_WINDOWS_PACKAGES[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  qxprop_sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive qxprop_sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# apt-get source needs a deb-src entry; the machine's list has binary entries only.
qxprop_deb_src() {
  local list=/etc/apt/sources.list.d/qxprop-deb-src.sources
  [ -f "$list" ] && return 0
  qxprop_sudo tee "$list" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  qxprop_sudo apt-get update -q
}

qxprop_windows_libs() (
  set -euo pipefail
  local dir=$1 jobs=${2:-2}
  local toolchain
  toolchain=$(cd "$(dirname "${BASH_SOURCE[0]}")/../cmake" && pwd)/mingw-w64.cmake
  mkdir -p "$dir"
  if [ ! -f "$dir/.done-expat" ]; then
    qxprop_deb_src
    rm -rf "$dir/expat-src" "$dir/expat-build"
    mkdir -p "$dir/expat-src"
    (cd "$dir/expat-src" && apt-get source -q --download-only "$QXPROP_EXPAT_SOURCE" >/dev/null &&
      dpkg-source -x --no-check ./*.dsc src >/dev/null)
    # The patched config template defines XML_DTD without a value, which `#if XML_DTD == 1` refuses.
    local src="$dir/expat-src/src"
    [ -f "$src/CMakeLists.txt" ] || src="$src/expat"
    sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/' "$src/expat_config.h.cmake"
    cmake -S "$src" -B "$dir/expat-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dir/prefix" -DEXPAT_SHARED_LIBS=OFF \
      -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF \
      -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=OFF >/dev/null
    cmake --build "$dir/expat-build" -j "$jobs" >/dev/null
    cmake --install "$dir/expat-build" >/dev/null
    touch "$dir/.done-expat"
  fi
  if [ ! -f "$dir/.done-gtest" ]; then
    rm -rf "$dir/gtest-build"
    cmake -S /usr/src/googletest -B "$dir/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dir/prefix" -DBUILD_GMOCK=ON \
      -Dgtest_disable_pthreads=OFF >/dev/null
    cmake --build "$dir/gtest-build" -j "$jobs" >/dev/null
    cmake --install "$dir/gtest-build" >/dev/null
    touch "$dir/.done-gtest"
  fi
)
