#!/usr/bin/env bash
# Builds the launcher and runs it on a sample launch URL in its diagnostic mode:
# it prints the parameters the URL carries (the session token masked) and
# whether the request would be accepted.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

install_packages "${BUILD_PACKAGES[@]}"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTARVO_TEST_HOOKS=OFF -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc)" >/dev/null

url=$(cat resources/sample-launch-url.txt)
echo "\$ TarvoApplicationLauncher --explain '${url:0:48}...'"
build-release/app/TarvoApplicationLauncher --explain "$url"
