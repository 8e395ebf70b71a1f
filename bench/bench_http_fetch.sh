#!/bin/bash
# DSInet against curl, fetching the same URLs from the same test gateway
# (tests/fixtures/gateway/gateway.py) over loopback TLS in the same run:
#   - a 100 KiB page, SMALL_COUNT times each: median time per fetch
#   - a 50 MiB body, LARGE_COUNT times each: median throughput
#   - peak resident memory of each client process (/usr/bin/time -v)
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
SMALL_COUNT="${SMALL_COUNT:-200}"
LARGE_COUNT="${LARGE_COUNT:-5}"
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

inet_run /small "$SMALL_COUNT" "$SCRATCH/inet-small"
curl_run /small "$SMALL_COUNT" "$SCRATCH/curl-small"
inet_system_store_run /small "$SMALL_COUNT" "$SCRATCH/inet-small-sys"
inet_run /large "$LARGE_COUNT" "$SCRATCH/inet-large" stream
curl_run /large "$LARGE_COUNT" "$SCRATCH/curl-large"

IS="$(awk '/^fetch/ {print $2}' "$SCRATCH/inet-small" | median)"
CS="$(awk '{print $1}' "$SCRATCH/curl-small" | median)"
ISYS="$(awk '/^fetch/ {print $2}' "$SCRATCH/inet-small-sys" | median)"
IOPEN="$(awk '/^fetch/ {print $4}' "$SCRATCH/inet-small" | median)"
ISYSOPEN="$(awk '/^fetch/ {print $4}' "$SCRATCH/inet-small-sys" | median)"
IL="$(awk '/^fetch/ {print $2}' "$SCRATCH/inet-large" | median)"
CL="$(awk '{print $1}' "$SCRATCH/curl-large" | median)"
IBYTES="$(awk '/^fetch/ {print $3; exit}' "$SCRATCH/inet-large")"
CBYTES="$(awk '{print $2; exit}' "$SCRATCH/curl-large")"

awk -v is="$IS" -v cs="$CS" -v isys="$ISYS" -v iop="$IOPEN" -v isop="$ISYSOPEN" -v il="$IL" -v cl="$CL" -v ib="$IBYTES" -v cb="$CBYTES" \
    -v n="$SMALL_COUNT" -v m="$LARGE_COUNT" \
    -v irs="$(maxrss "$SCRATCH/inet-small.time")" -v crs="$(maxrss "$SCRATCH/curl-small.time")" \
    -v irl="$(maxrss "$SCRATCH/inet-large.time")" -v crl="$(maxrss "$SCRATCH/curl-large.time")" '
BEGIN {
    printf "100 KiB page, median of %d fetches (new connection each):\n", n
    printf "  DSInet %.3f ms (open %.3f)   curl %.3f ms   DSInet/curl %.2f\n",
        is*1000, iop*1000, cs*1000, is/cs
    printf "  DSInet with the system trust store %.3f ms (open %.3f)   DSInet/curl %.2f\n",
        isys*1000, isop*1000, isys/cs
    printf "50 MiB body, median of %d fetches:\n", m
    printf "  DSInet %.1f MiB/s (%d bytes)   curl %.1f MiB/s (%d bytes)   DSInet/curl %.2f\n",
        ib/il/1048576, ib, cb/cl/1048576, cb, (ib/il)/(cb/cl)
    printf "Peak resident memory (KiB):\n"
    printf "  page run:  DSInet %d   curl %d\n", irs, crs
    printf "  large run: DSInet %d   curl %d\n", irl, crl
}'
