#!/bin/bash
# DSInet against curl, fetching the same URLs from the same test gateway
# (tests/fixtures/gateway/gateway.py) over loopback TLS in the same run:
#   - a 100 KiB page, SMALL_COUNT times each: median time per fetch
#   - a 50 MiB body, LARGE_COUNT times each: median throughput
#   - peak resident memory of each client process (/usr/bin/time -v)
# The two clients take turns in rounds ordered ABBA (DSInet first, curl
# first, curl first, DSInet first, ...), so neither always runs on a machine
# the other has just warmed or loaded; the page ratio is taken per round and
# reported as the median over the rounds with its spread.
# Every fetch is a new TCP connection and a full TLS handshake for both
# clients (curl runs with --no-sessionid so it resumes no session). Both trust
# only the generated certificate (curl --cacert; DSInet through SSL_CERT_FILE);
# the page is also fetched by DSInet with the machine's full trust store, as
# deployed, where the gateway is accepted by its certificate hash.
#
#   bench/bench_http_fetch.sh [BUILD_DIR]      (default: build-release)
# Needs the bench_http_fetch target built in BUILD_DIR, python3, curl, openssl
# and /usr/bin/time.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build-release}"
PROG="$BUILD/bench/bench_http_fetch"
SMALL_COUNT="${SMALL_COUNT:-200}"   # page fetches per client, over all rounds
LARGE_COUNT="${LARGE_COUNT:-6}"     # large fetches per client, over all rounds
ROUNDS="${ROUNDS:-8}"               # a multiple of 4 keeps the ABBA order balanced
[ -x "$PROG" ] || { echo "build the bench_http_fetch target in $BUILD first" >&2; exit 2; }

source "$ROOT/bench/bench_lib.sh"
mkdir -p "$SCRATCH/empty"

cat >"$SCRATCH/routes.json" <<'EOF'
{"routes": [
  {"path": "/small", "body_size": 102400},
  {"path": "/large", "body_size": 52428800}
]}
EOF
start_gateway

# curl: one process, COUNT transfers of the same URL, one time per line.
curl_run() {  # path count out
    : >"$SCRATCH/curl.cfg"
    for _ in $(seq "$2"); do
        printf 'url = "https://%s:%s%s"\noutput = "/dev/null"\n' "$HOST" "$PORT" "$1" \
            >>"$SCRATCH/curl.cfg"
    done
    /usr/bin/time -v -o "$3.time" curl -s --http1.0 --no-sessionid --cacert "$SCRATCH/cert.pem" \
        -w '%{time_total} %{size_download}\n' -K "$SCRATCH/curl.cfg" >"$3"
}
inet_run() {  # path count out [stream]
    SSL_CERT_FILE="$SCRATCH/cert.pem" SSL_CERT_DIR="$SCRATCH/empty" \
        /usr/bin/time -v -o "$3.time" "$PROG" "$HOST" "$PORT" "$1" "$2" "$HASH" ${4:-} >"$3"
}
inet_system_store_run() {  # path count out
    /usr/bin/time -v -o "$3.time" "$PROG" "$HOST" "$PORT" "$1" "$2" "$HASH" >"$3"
}

# Warm-up of both, so neither pays for cold caches.
inet_run /small 3 "$SCRATCH/warm"
curl_run /small 3 "$SCRATCH/warm"

# Round r of ROUNDS: DSInet first when r mod 4 is 0 or 3, curl first
# otherwise (A B B A A B B A ...). Each client's lines of every round are
# kept, and the page ratio of each round goes to ratios.
per_round() { echo $(( ($1 + ROUNDS - 1) / ROUNDS )); }
inet_first() { local m=$(( $1 % 4 )); [ "$m" = 0 ] || [ "$m" = 3 ]; }
: >"$SCRATCH/ratios"
SMALL_PER="$(per_round "$SMALL_COUNT")"
LARGE_PER="$(per_round "$LARGE_COUNT")"
for r in $(seq 0 $((ROUNDS - 1))); do
    if inet_first "$r"; then
        inet_run /small "$SMALL_PER" "$SCRATCH/inet-small.$r"
        curl_run /small "$SMALL_PER" "$SCRATCH/curl-small.$r"
    else
        curl_run /small "$SMALL_PER" "$SCRATCH/curl-small.$r"
        inet_run /small "$SMALL_PER" "$SCRATCH/inet-small.$r"
    fi
    awk -v i="$(awk '/^fetch/ {print $2}' "$SCRATCH/inet-small.$r" | median)" \
        -v c="$(awk '{print $1}' "$SCRATCH/curl-small.$r" | median)" \
        'BEGIN {printf "%.4f\n", i / c}' >>"$SCRATCH/ratios"
done
for r in $(seq 0 $((ROUNDS - 1))); do
    inet_system_store_run /small "$SMALL_PER" "$SCRATCH/inet-small-sys.$r"
done
for r in $(seq 0 $((ROUNDS - 1))); do
    if inet_first "$r"; then
        inet_run /large "$LARGE_PER" "$SCRATCH/inet-large.$r" stream
        curl_run /large "$LARGE_PER" "$SCRATCH/curl-large.$r"
    else
        curl_run /large "$LARGE_PER" "$SCRATCH/curl-large.$r"
        inet_run /large "$LARGE_PER" "$SCRATCH/inet-large.$r" stream
    fi
done
# Every round's lines of one run; peak memory: the largest of any round's process.
rounds_of() { for r in $(seq 0 $((ROUNDS - 1))); do cat "$SCRATCH/$1.$r"; done; }
peak() { for f in "$SCRATCH"/$1.*.time; do maxrss "$f"; done | sort -g | tail -1; }

IS="$(rounds_of inet-small | awk '/^fetch/ {print $2}' | median)"
CS="$(rounds_of curl-small | awk '{print $1}' | median)"
ISYS="$(rounds_of inet-small-sys | awk '/^fetch/ {print $2}' | median)"
IOPEN="$(rounds_of inet-small | awk '/^fetch/ {print $4}' | median)"
IREQ="$(rounds_of inet-small | awk '/^fetch/ {print $5}' | median)"
ISYSOPEN="$(rounds_of inet-small-sys | awk '/^fetch/ {print $4}' | median)"
IL="$(rounds_of inet-large | awk '/^fetch/ {print $2}' | median)"
CL="$(rounds_of curl-large | awk '{print $1}' | median)"
IBYTES="$(awk '/^fetch/ {print $3; exit}' "$SCRATCH/inet-large.0")"
CBYTES="$(awk '{print $2; exit}' "$SCRATCH/curl-large.0")"
RMED="$(median <"$SCRATCH/ratios")"
RMIN="$(sort -g "$SCRATCH/ratios" | head -1)"
RMAX="$(sort -g "$SCRATCH/ratios" | tail -1)"
RALL="$(tr '\n' ' ' <"$SCRATCH/ratios")"

awk -v is="$IS" -v cs="$CS" -v isys="$ISYS" -v iop="$IOPEN" -v irq="$IREQ" -v isop="$ISYSOPEN" -v il="$IL" -v cl="$CL" -v ib="$IBYTES" -v cb="$CBYTES" \
    -v n="$((SMALL_PER * ROUNDS))" -v m="$((LARGE_PER * ROUNDS))" -v rounds="$ROUNDS" \
    -v rmed="$RMED" -v rmin="$RMIN" -v rmax="$RMAX" -v rall="$RALL" \
    -v irs="$(peak inet-small)" -v crs="$(peak curl-small)" \
    -v irl="$(peak inet-large)" -v crl="$(peak curl-large)" '
BEGIN {
    printf "100 KiB page, median of %d fetches (new connection each), %d rounds ABBA:\n", n, rounds
    printf "  DSInet %.3f ms (open %.3f, request to headers %.3f)   curl %.3f ms   DSInet/curl %.2f\n",
        is*1000, iop*1000, irq*1000, cs*1000, is/cs
    printf "  DSInet/curl per round: median %.2f, spread %.2f-%.2f (%s)\n", rmed, rmin, rmax, rall
    printf "  DSInet with the system trust store %.3f ms (open %.3f)   DSInet/curl %.2f\n",
        isys*1000, isop*1000, isys/cs
    printf "50 MiB body, median of %d fetches:\n", m
    printf "  DSInet %.1f MiB/s (%d bytes)   curl %.1f MiB/s (%d bytes)   DSInet/curl %.2f\n",
        ib/il/1048576, ib, cb/cl/1048576, cb, (ib/il)/(cb/cl)
    printf "Peak resident memory (KiB):\n"
    printf "  page run:  DSInet %d   curl %d\n", irs, crs
    printf "  large run: DSInet %d   curl %d\n", irl, crl
}'
