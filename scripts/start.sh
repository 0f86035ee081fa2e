#!/usr/bin/env bash
# Sets everything up and builds Quorvane.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh default
if [ -x build/default/src/quorvane ]; then
  exec build/default/src/quorvane "$@"
fi
echo "Quorvane's libraries are built in build/default; the desktop program itself is not part of this build yet."
