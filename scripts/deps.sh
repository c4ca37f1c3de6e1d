# Installs the Debian packages the project needs when they are missing (sourced by the scripts).
QXPROP_PACKAGES=(build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libexpat1-dev libsqlite3-dev
  clang-14 libclang-rt-14-dev python3-pytest python3-venv)
# The browser test's (scripts/test-browser.sh), by the command each gives: chromium, npm (with node).
QXPROP_BROWSER_PACKAGES=(chromium npm)

# Extra packages to ensure may follow as arguments.
qxprop_install_deps() {
  local missing=() p
  for p in "${QXPROP_PACKAGES[@]}" "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}
