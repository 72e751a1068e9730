#!/usr/bin/env bash
# Installs what Velt needs on Debian 12 and is missing: the build packages and the fonts the page
# needs, and with --test the test packages too; then the front-end packages from the committed
# lock file. Idempotent.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

build_packages=(build-essential cmake ninja-build pkg-config nodejs npm
  libwebkit2gtk-4.1-dev libcurl4-openssl-dev nlohmann-json3-dev libzip-dev libdeflate-dev libssl-dev uuid-dev
  libbrotli-dev ca-certificates)
# The page shows "＋" (U+FF0B), which no font of a stock Debian 12 desktop has. Inter is the first
# family of the page's font stack: installed, the web view stops its font lookup there instead of
# matching every later family of the stack before the page's first layout.
runtime_packages=(fonts-wqy-microhei fonts-inter)
test_packages=(libgtest-dev libgmock-dev libcpp-httplib-dev xvfb xauth
  webkit2gtk-driver chromium openssl clang libclang-rt-14-dev procps iproute2 x11-utils xclip)

packages=("${build_packages[@]}" "${runtime_packages[@]}")
if [[ "${1:-}" == "--test" ]]; then packages+=("${test_packages[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  if [[ "$p" == nodejs || "$p" == npm ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    sudo=()
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo=(sudo -n)
  else
    echo "Velt needs these Debian packages: ${missing[*]}" >&2
    echo "Run this script as root (or with password-less sudo), or install them yourself:" >&2
    echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's packages are installed again only when they are missing or the lock file changed since
# the last successful install: its digest is kept in node_modules, written after `npm ci` succeeded,
# so a second run installs nothing and works offline.
cd "$here/frontend"
lock_digest="$(sha256sum package-lock.json | cut -d' ' -f1)"
stamp=node_modules/.velt-lock-sha256
if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$lock_digest" ]]; then
  npm ci --no-audit --no-fund --loglevel=error
  printf '%s\n' "$lock_digest" >"$stamp"
fi
