#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test layer: native tests under CTest, the same
# tests under AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz targets for a bounded time,
# node tests of the page, browser tests in Chromium, and end-to-end tests of the real application
# under Xvfb. Exits non-zero on the first failing layer.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="$(nproc)"

section() { printf '\n==== %s ====\n' "$1"; }
has_tests() { compgen -G "$1/*.test.mjs" >/dev/null; }

section "dependencies"
scripts/install-deps.sh --test

section "page build"
(cd frontend && npm run --silent build)

export DBUS_SESSION_BUS_ADDRESS=disabled: GSETTINGS_BACKEND=memory

# The test build's model digest is that of the small file the end-to-end tests install as the model,
# and its download address a loopback HTTPS server that those tests run (their own authority is
# trusted only under --automation, through VELT_TEST_DOWNLOAD_CA_FILE).
e2e_model_sha256="$(printf 'velt e2e model\n' | sha256sum | cut -d' ' -f1)"
e2e_model_url="https://127.0.0.1:18443/Qwen_Qwen3-4B-Instruct-2507-Q4_K_M.gguf"

section "native build and tests"
cmake -S . -B build/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELT_MODEL_SHA256="$e2e_model_sha256" \
  -DVELT_MODEL_DOWNLOAD_URL="$e2e_model_url" >/dev/null
cmake --build build/debug
xvfb-run -a ctest --test-dir build/debug --output-on-failure -j "$jobs"

section "native tests under sanitizers"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELT_SANITIZE=ON >/dev/null
cmake --build build/asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -L 'unit|integration'

if grep -qs 'VELT_FUZZ' tests/native/*.cmake; then
  section "fuzz targets"
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELT_FUZZ=ON -DVELT_TESTS=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build build/fuzz --target velt_fuzz_targets
  ctest --test-dir build/fuzz --output-on-failure -L fuzz
fi

export VELT_BINARY="$here/build/debug/velt_local"
export VELT_TEST_BINARY_DIR="$here/build/debug/tests"

section "page tests (node)"
node --test tests/frontend/

if has_tests tests/browser; then
  section "browser tests (Chromium)"
  node --test --test-concurrency=1 tests/browser/
fi

if has_tests tests/e2e; then
  section "end-to-end tests (Xvfb)"
  xvfb-run -a node --test --test-concurrency=1 tests/e2e/
fi

section "all layers passed"
