#!/usr/bin/env bash
# Checks which source folder includes which, then builds and runs the whole test
# suite twice (plain, then AddressSanitizer + UndefinedBehaviorSanitizer) with
# the Debian package built and checked in between, then
# runs every fuzzer over its corpus and its saved regression inputs for a
# bounded time. Fails when any step fails.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" || exit 1

JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
failed=()

echo "=== layers: which folder includes which"
bash scripts/check_layers.sh || failed+=("layers")

suite() {
    local name=$1 dir=$2
    shift 2
    echo "=== $name: configure and build in $dir"
    if cmake -S . -B "$dir" -G Ninja "$@" && cmake --build "$dir" -j "$JOBS"; then
        echo "=== $name: tests"
        (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 600) || failed+=("$name tests")
    else
        failed+=("$name build")
    fi
}

suite "main" build -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "=== package: the .deb as it ships, and its layout"
package_start=$SECONDS
bash scripts/check_package.sh || failed+=("package")
echo "(package step: $((SECONDS - package_start)) s)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
suite "sanitizer" build-asan -DCMAKE_BUILD_TYPE=Debug -DTARVO_SANITIZE=ON -DTARVO_BUILD_BENCH=OFF

echo "=== fuzz: configure and build in build-fuzz"
if cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DTARVO_FUZZ=ON -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF &&
    cmake --build build-fuzz -j "$JOBS"; then
    for fuzzer in build-fuzz/fuzz/fuzz_*; do
        [ -x "$fuzzer" ] || continue
        name=$(basename "$fuzzer")
        seeds=fuzz/corpus/${name#fuzz_}
        regressions=fuzz/regressions/${name#fuzz_}
        work=build-fuzz/corpus-work/$name
        mkdir -p "$work" "$seeds"
        if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
            echo "=== $name: saved regression inputs"
            "$fuzzer" "$regressions"/* >"build-fuzz/$name.regressions.log" 2>&1 ||
                { tail -40 "build-fuzz/$name.regressions.log"; failed+=("$name regressions"); }
        fi
        echo "=== $name: ${FUZZ_SECONDS}s over the corpus"
        (cd build-fuzz && "../$fuzzer" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
            -artifact_prefix="$PWD/$name-" "corpus-work/$name" "../$seeds") >"build-fuzz/$name.log" 2>&1 ||
            { tail -40 "build-fuzz/$name.log"; failed+=("$name"); }
        tail -1 "build-fuzz/$name.log"
    done
else
    failed+=("fuzz build")
fi

if [ "${#failed[@]}" -gt 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "All tests passed."
