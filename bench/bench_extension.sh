#!/bin/bash
# The browser extension's hello round trip, whole process: the time from
# starting the host to reading its answer and seeing it exit, for the launcher
# (extension mode, scripted alert answer) and for a minimal C native-messaging
# host (bench/extension_host_min.c) as the floor, taking turns in ABBA rounds;
# prints the median of each. Then the Google Benchmark of get_message and a
# reply on 1 KiB and 1 MiB frames over a pipe.
#
#   bench/bench_extension.sh [BUILD_DIR]      (default: build-release)
# ROUNDS (default 10; each round runs each program RUNS times, default 5).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build-release}"
ROUNDS="${ROUNDS:-10}"
RUNS="${RUNS:-5}"
for p in app/TarvoApplicationLauncher bench/extension_host_min bench/extension_roundtrip \
    bench/bench_extension; do
    [ -x "$BUILD/$p" ] || { echo "build $p in $BUILD first" >&2; exit 2; }
done

SCRATCH="$(mktemp -d)"
trap 'rm -rf "$SCRATCH"' EXIT
export TARVO_TEST_ROOT="$SCRATCH/root" HOME="$SCRATCH/home"
mkdir -p "$TARVO_TEST_ROOT" "$HOME"
# The alert after the hello is answered from a file, not shown.
printf '1\n' >"$SCRATCH/answers"
export TARVO_TEST_ALERT_ANSWERS="$SCRATCH/answers" TARVO_TEST_ALERT_TRANSCRIPT="$SCRATCH/transcript"

median() { sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

RT="$BUILD/bench/extension_roundtrip"
LAUNCHER=("$BUILD/app/TarvoApplicationLauncher" "chrome-extension://abcdefghijklmnopabcdefghijklmnop/")
MINIMAL=("$BUILD/bench/extension_host_min")
: >"$SCRATCH/launcher.us"
: >"$SCRATCH/minimal.us"
for round in $(seq "$ROUNDS"); do
    if [ $((round % 2)) -eq 1 ]; then
        "$RT" "$RUNS" "${LAUNCHER[@]}" >>"$SCRATCH/launcher.us"
        "$RT" "$RUNS" "${MINIMAL[@]}" >>"$SCRATCH/minimal.us"
    else
        "$RT" "$RUNS" "${MINIMAL[@]}" >>"$SCRATCH/minimal.us"
        "$RT" "$RUNS" "${LAUNCHER[@]}" >>"$SCRATCH/launcher.us"
    fi
done
echo "hello round trip, median of $((ROUNDS * RUNS)) runs (microseconds):"
echo "  launcher        $(median <"$SCRATCH/launcher.us")"
echo "  minimal C host  $(median <"$SCRATCH/minimal.us")"

"$BUILD/bench/bench_extension" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
