#!/usr/bin/env bash
# Sets everything up, builds Quorvane and starts it:
#   scripts/start.sh            the window (needs a display)
#   scripts/start.sh --bridge   the page for Chromium on 127.0.0.1 (prints the address)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh default
program=build/default/src/quorvane
if [ ! -x "$program" ]; then
  echo "The libraries are built in build/default, but the quorvane program is not part of this build yet" >&2
  echo "(it needs the application core)." >&2
  exit 1
fi
if [ $# -eq 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'TEXT'
Quorvane opens a window, and this session has no display (DISPLAY and WAYLAND_DISPLAY are unset).
Start it in one of these ways:
  xvfb-run -a scripts/start.sh        the window on a virtual display
  scripts/start.sh --bridge           the page on 127.0.0.1: open the printed address in Chromium
TEXT
  exit 1
fi
exec "$program" "$@"
