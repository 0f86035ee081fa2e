#!/usr/bin/env bash
# Installs what the build and the tests need: the Debian 12 packages when any
# is missing, then the npm packages of the page and of the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libsodium-dev libssl-dev libargon2-dev libsqlite3-dev sqlite3 libicu-dev
  libboost1.81-dev libboost-url1.81-dev libfmt-dev nlohmann-json3-dev libbrotli-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev
  # the window, and the tests that drive it and the page
  libwebkit2gtk-4.1-dev xvfb xauth x11-utils imagemagick chromium
  # the browser journeys in a network namespace of their own
  iproute2
)
# The page builds with Node (20 or newer is best); Debian's own is a fallback.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages, exactly as locked, where they are not installed yet.
for dir in ui tests/e2e; do
  if [ -f "$dir/package-lock.json" ] && [ ! -d "$dir/node_modules" ]; then
    echo "Installing the npm packages of $dir"
    (cd "$dir" && npm ci --no-audit --no-fund)
  fi
done
