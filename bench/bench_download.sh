#!/bin/bash
# DSDownloadHelper against curl -o, downloading the same large file from the
# same loopback TLS server in the same run, alternating, RUNS times each
# (with the test gateway also the platform launcher's DownloadFile, which
# fetches into the private download folder and then moves the file into place):
#   - median throughput of each client (bytes over the whole download,
#     connection and final rename included)
#   - median peak resident memory of each client process (/usr/bin/time -v)
# Both write the body to a file in the same scratch folder and trust only the
# generated certificate (curl --cacert; DSDownloadHelper by its hash).
#
#   bench/bench_download.sh [BUILD_DIR]      (default: build-release)
# SIZE (bytes, default 1 GiB) and RUNS (default 3) may be set in the
# environment. SERVER=gateway (default) serves the body from the test gateway
# (tests/fixtures/gateway/gateway.py, streamed from body_size); SERVER=openssl
# serves a file of that size with `openssl s_server -WWW` instead (as
# text/plain, which both clients are then told to expect), to see whether the
# Python gateway limits both. Needs the bench_download and
# bench_launcher_download targets built in BUILD_DIR, python3, curl, openssl
# and /usr/bin/time.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build-release}"
PROG="$BUILD/bench/bench_download"
LPROG="$BUILD/bench/bench_launcher_download"
SIZE="${SIZE:-1073741824}"
RUNS="${RUNS:-3}"
SERVER="${SERVER:-gateway}"
[ -x "$PROG" ] || { echo "build the bench_download target in $BUILD first" >&2; exit 2; }
[ -x "$LPROG" ] || { echo "build the bench_launcher_download target in $BUILD first" >&2; exit 2; }

source "$ROOT/bench/bench_lib.sh"
mkdir -p "$SCRATCH/www/fera-cached/sc"
URLPATH="fera-cached/sc/big.osx"
JARPATH="fera-cached/orvel/big.jar"

if [ "$SERVER" = openssl ]; then
    TYPE="text/plain"
    head -c "$SIZE" /dev/urandom >"$SCRATCH/www/$URLPATH"
    PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
    (cd "$SCRATCH/www" && exec openssl s_server -quiet -WWW -accept "127.0.0.1:$PORT" \
        -cert "$SCRATCH/cert.pem" -key "$SCRATCH/key.pem" >/dev/null 2>&1) &
    SRV_PID=$!
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break
        sleep 0.1
    done
else
    TYPE="application/octet-stream"
    printf '{"routes": [{"path": "/%s", "body_size": %s, "headers": [["Content-Type", "%s"]]},
        {"path": "/%s", "body_size": %s, "headers": [["Content-Type", "application/java-archive"]]}]}\n' \
        "$URLPATH" "$SIZE" "$TYPE" "$JARPATH" "$SIZE" >"$SCRATCH/routes.json"
    start_gateway
    # DownloadFile's private download folder, on the same file system as its
    # destination so that the move is a rename.
    export TMPDIR="$SCRATCH/tmp"
    mkdir -p "$TMPDIR" "$SCRATCH/dst"
fi

: >"$SCRATCH/ds.tput"; : >"$SCRATCH/ds.rss"; : >"$SCRATCH/curl.tput"; : >"$SCRATCH/curl.rss"
: >"$SCRATCH/dl.tput"; : >"$SCRATCH/dl.rss"
for i in $(seq "$RUNS"); do
    if [ "$SERVER" != openssl ]; then
        /usr/bin/time -v -o "$SCRATCH/dl.time" "$LPROG" "$HOST:$PORT" "/$JARPATH" \
            "$SCRATCH/dst/big.jar" 1 "$HASH" >"$SCRATCH/dl.run"
        awk '/^fetch/ {print $3/$2}' "$SCRATCH/dl.run" >>"$SCRATCH/dl.tput"
        maxrss "$SCRATCH/dl.time" >>"$SCRATCH/dl.rss"
        rm -f "$SCRATCH/dst/big.jar"
    fi

    /usr/bin/time -v -o "$SCRATCH/ds.time" "$PROG" "$HOST:$PORT" "$URLPATH" \
        "$SCRATCH/ds.out" 1 "$HASH" "$TYPE" >"$SCRATCH/ds.run"
    awk '/^fetch/ {print $3/$2}' "$SCRATCH/ds.run" >>"$SCRATCH/ds.tput"
    maxrss "$SCRATCH/ds.time" >>"$SCRATCH/ds.rss"
    rm -f "$SCRATCH/ds.out"

    /usr/bin/time -v -o "$SCRATCH/curl.time" curl -s --fail --cacert "$SCRATCH/cert.pem" \
        -o "$SCRATCH/curl.out" -w '%{time_total} %{size_download}\n' \
        "https://$HOST:$PORT/$URLPATH" >"$SCRATCH/curl.run"
    awk '{print $2/$1}' "$SCRATCH/curl.run" >>"$SCRATCH/curl.tput"
    maxrss "$SCRATCH/curl.time" >>"$SCRATCH/curl.rss"
    rm -f "$SCRATCH/curl.out"
done

awk -v size="$SIZE" -v runs="$RUNS" -v server="$SERVER" \
    -v dt="$(median <"$SCRATCH/ds.tput")" -v ct="$(median <"$SCRATCH/curl.tput")" \
    -v dr="$(median <"$SCRATCH/ds.rss")" -v cr="$(median <"$SCRATCH/curl.rss")" \
    -v lt="$(median <"$SCRATCH/dl.tput")" -v lr="$(median <"$SCRATCH/dl.rss")" '
BEGIN {
    printf "%d-byte download from the %s server, median of %d runs each:\n", size, server, runs
    printf "  DSDownloadHelper %.1f MiB/s   curl -o %.1f MiB/s   DSDownloadHelper/curl %.2f\n",
        dt/1048576, ct/1048576, dt/ct
    printf "  peak resident memory: DSDownloadHelper %.1f MiB   curl %.1f MiB\n",
        dr/1024, cr/1024
    if (lt > 0)
        printf "  DownloadFile (download, then move into place) %.1f MiB/s, peak resident memory %.1f MiB\n",
            lt/1048576, lr/1024
}'
