#!/usr/bin/env bash
# Installs what is missing, builds a Release of Velt and starts it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/install-deps.sh"
(cd "$here/frontend" && npm run --silent build)
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELT_TESTS=OFF >/dev/null
cmake --build "$here/build/release" --target velt_local
exec "$here/build/release/velt_local" "$@"
