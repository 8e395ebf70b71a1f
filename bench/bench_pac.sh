#!/bin/bash
# The PAC engine against node on the same script: a generated PAC file of
# RULES rules (default 10000, no name look-ups; the URL matches only the last
# rule), decided by
#   - TarvoApplicationLauncher --resolve-proxy URL --pac FILE
#   - node running DSPACSupport.js, the same PAC file and the same call, with a
#     prompt() shim that answers nothing
# alternating, RUNS times each (default 11). Both must print the same line.
# Reports the median whole-process wall and CPU times of each and their
# ratios. /usr/bin/time measures (10 ms resolution).
#
#   bench/bench_pac.sh [BUILD_DIR]      (default: build)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
PROG="$BUILD/app/TarvoApplicationLauncher"
PREAMBLE="$ROOT/resources/DSPACSupport.js"
RULES="${RULES:-10000}"
RUNS="${RUNS:-11}"
[ -x "$PROG" ] || { echo "build TarvoApplicationLauncher in $BUILD first" >&2; exit 2; }
command -v node >/dev/null || { echo "node is needed" >&2; exit 2; }

source "$ROOT/bench/bench_lib.sh"
URL="https://host-$RULES.bench.example/path"
HOSTNAME_="host-$RULES.bench.example"

# Every rule a shExpMatch or dnsDomainIs on the host, none of which needs a
# look-up; only the last matches.
{
    echo "function FindProxyForURL(url, host) {"
    for i in $(seq 1 "$RULES"); do
        if (( i % 2 )); then
            echo "  if (shExpMatch(host, \"host-$i.bench.example\")) return \"PROXY p$i.example:$(( 1024 + i % 60000 ))\";"
        else
            echo "  if (dnsDomainIs(host, \"host-$i.bench.example\") && host.length > 0) return \"PROXY p$i.example:$(( 1024 + i % 60000 ))\";"
        fi
    done
    echo "  return \"DIRECT\";"
    echo "}"
} >"$SCRATCH/bench.pac"

# node: the same text the launcher evaluates, then the answer printed.
{
    echo "function prompt(text) { return undefined; }"
    cat "$PREAMBLE" "$SCRATCH/bench.pac"
    printf '\n\nconsole.log(FindProxyForURL(%s, %s));\n' "\"$URL\"" "\"$HOSTNAME_\""
} >"$SCRATCH/bench_node.js"

ours="$("$PROG" --resolve-proxy "$URL" --pac "$SCRATCH/bench.pac")"
theirs="$(node "$SCRATCH/bench_node.js")"
[ "$ours" = "$theirs" ] || { echo "different answers: '$ours' vs '$theirs'" >&2; exit 1; }
echo "PAC: $RULES rules, $(stat -c %s "$SCRATCH/bench.pac") bytes; both answer: $ours"

# Wall time, and CPU time (user + system) as well: on a busy machine the
# wall time also counts waiting for a core.
run_timed() {
    local out=$1
    shift
    /usr/bin/time -f "%e %U %S" -o "$SCRATCH/time.txt" "$@" >/dev/null
    awk '{print $1, $2 + $3}' "$SCRATCH/time.txt" >>"$out"
}
: >"$SCRATCH/ours.txt"
: >"$SCRATCH/node.txt"
for _ in $(seq "$RUNS"); do
    run_timed "$SCRATCH/ours.txt" "$PROG" --resolve-proxy "$URL" --pac "$SCRATCH/bench.pac"
    run_timed "$SCRATCH/node.txt" node "$SCRATCH/bench_node.js"
done
OURS="$(cut -d' ' -f1 "$SCRATCH/ours.txt" | median)"
NODE="$(cut -d' ' -f1 "$SCRATCH/node.txt" | median)"
OURS_CPU="$(cut -d' ' -f2 "$SCRATCH/ours.txt" | median)"
NODE_CPU="$(cut -d' ' -f2 "$SCRATCH/node.txt" | median)"
ms() { echo "$1 * 1000" | bc -l; }
printf 'median over %d runs:\n' "$RUNS"
printf '  wall: --resolve-proxy %.0f ms, node %.0f ms, ratio %.2f\n' \
    "$(ms "$OURS")" "$(ms "$NODE")" "$(echo "$OURS / $NODE" | bc -l)"
printf '  CPU:  --resolve-proxy %.0f ms, node %.0f ms, ratio %.2f\n' \
    "$(ms "$OURS_CPU")" "$(ms "$NODE_CPU")" "$(echo "$OURS_CPU / $NODE_CPU" | bc -l)"
