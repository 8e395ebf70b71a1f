#!/bin/bash
# A whole Start, as the desktop's scheme handler runs it: the launcher started
# with a tarvosecure:// URL, timed until the setup client records its
# startSession call, against one curl process connecting to the gateway twice
# as the launcher does (the certificate test and the parameter page), each
# time on a new connection with a full handshake. The launcher's certificate
# test sends no request, curl's first connection fetches "/": if anything,
# curl does a little more.
# Loopback test gateway; the host is already on the user's allow-list and the
# gateway's certificate in the trust store, so no prompt is shown (scripted
# answers stand by and the run is rejected if any alert appears); the signed
# stand-in setup client answers 0. The two take turns in ABBA rounds; the
# ratio is taken per round and reported as the median over the rounds. Then
# the launcher's peak resident memory for one Start (/usr/bin/time -v).
#
#   bench/bench_launch.sh [BUILD_DIR]      (default: build)
# BUILD_DIR is a build with test hooks and tests (the stand-in setup client,
# demo_prepare) and the bench target launch_to_record. ROUNDS (default 8, a
# multiple of 4) rounds of RUNS (default 5) runs each. Needs python3, openssl,
# curl, /usr/bin/time (package time) and dbus-run-session (package
# dbus-daemon): the runs share a private session bus, as on a desktop.
set -euo pipefail
if [ -z "${TARVO_BENCH_ON_BUS:-}" ]; then
    # The bus daemon's complaint about its file limit is noise here.
    exec env TARVO_BENCH_ON_BUS=1 dbus-run-session -- bash "$0" "$@" \
        2> >(grep -v --line-buffered 'Failed to set fd limit' >&2)
fi

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
ROUNDS="${ROUNDS:-8}"
RUNS="${RUNS:-5}"
PROGRAM="$BUILD/app/TarvoApplicationLauncher"
TIMER="$BUILD/bench/launch_to_record"
for f in "$PROGRAM" "$TIMER" "$BUILD/tests/fixtures/demo_prepare"; do
    [ -x "$f" ] || { echo "build $f first (a build with tests and benches)" >&2; exit 2; }
done
[ -f "$BUILD/tests/fixtures/sc_fixture_full.so" ] || { echo "build sc_fixture_full first" >&2; exit 2; }

source "$ROOT/bench/bench_lib.sh"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$SCRATCH/empty" "$SCRATCH/sc"
export XDG_RUNTIME_DIR="$SCRATCH/run" XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# The code-signing deployment and the signed stand-in setup client in HOME.
# The signer's certificates stay in the scratch folder for the program to check.
mkdir -p "$SCRATCH/pki"
prepared="$(TMPDIR=$SCRATCH TARVO_KEEP_SCRATCH=1 "$BUILD/tests/fixtures/demo_prepare" \
    "$SCRATCH/pki" "$BUILD/tests/fixtures/sc_fixture_full.so")"
[ -n "$prepared" ] || { echo "demo_prepare failed" >&2; exit 1; }
export TARVO_SC_FIXTURE_MARKER="$SCRATCH/sc/loaded" TARVO_SC_FIXTURE_RECORD="$SCRATCH/sc/calls" \
    TARVO_SC_FIXTURE_CONTROL="$SCRATCH/sc/control"
echo "statuses 0" >"$TARVO_SC_FIXTURE_CONTROL"
# The gateway's certificate is the only trusted one, for the launcher and curl.
export SSL_CERT_FILE="$SCRATCH/cert.pem" SSL_CERT_DIR="$SCRATCH/empty"
: >"$SCRATCH/answers"
export TARVO_TEST_ALERT_ANSWERS="$SCRATCH/answers" TARVO_TEST_ALERT_TRANSCRIPT="$SCRATCH/transcript"

PAGE=/dana/home/orvelparams.cgi?appid=lt
cat >"$SCRATCH/routes.json" <<JSON
{"routes": [{"path": "$PAGE", "body": "<html><body><OBJECT ID=\"launcher\">\n<PARAM NAME=\"Parameter0\" VALUE=\"mode=full tunnel\">\n</OBJECT></body></html>\n"}]}
JSON
start_gateway
allow="$HOME/Library/Application Support/Tarvo Secure"
mkdir -p "$allow"
echo "$HOST:$PORT" >"$allow/whitelist.txt"

TOKEN="DSID=0123456789abcdef0123456789abcdef; DSFirstAccess=1765500000"
text="-AppId\"lt\" -AppAction\"Start\" -LaunchParamsURL\"$PAGE\" -ServerTokens\"$TOKEN\""
MD5="$(openssl x509 -in "$SCRATCH/cert.pem" -outform DER | md5sum | cut -d' ' -f1)"
text+=" -Host\"$HOST:$PORT\" -SrvCertMd5\"$MD5\""
text+=" -UserAgent\"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\""
text+=" -Locale\"en-US\" -ServerVersion\"22.7.1.1\" -TimeStamp\"$(date +%s)\""
URL="tarvosecure://$(printf '%s' "$text" | base64 -w0)"

# launch RUNS OUT: RUNS Starts, one line each (to record, to exit, status).
launch() { "$TIMER" "$1" "$TARVO_SC_FIXTURE_RECORD" startSession "$PROGRAM" "$URL" >>"$2"; }
# fetch RUNS OUT: RUNS curl processes, each connecting twice.
fetch() {
    "$TIMER" "$1" "$SCRATCH/never" never /usr/bin/curl -s --http1.0 --no-sessionid \
        --cacert "$SCRATCH/cert.pem" -H "Cookie: $TOKEN" -o /dev/null -o /dev/null \
        "https://$HOST:$PORT/" "https://$HOST:$PORT$PAGE" >>"$2"
}

# One checked Start: it reached startSession with status 0 and asked nothing.
launch 1 "$SCRATCH/check"
read -r reached _ status <"$SCRATCH/check"
if [ "$reached" -lt 0 ] || [ "$status" -ne 0 ] || [ -s "$SCRATCH/transcript" ]; then
    echo "the launch did not reach startSession cleanly (status $status):" >&2
    cat "$SCRATCH/transcript" >&2 2>/dev/null || true
    exit 1
fi
echo "gateway requests of one Start:"
for head in "$SCRATCH"/records/req-*.head; do head -1 "$head" | sed 's/^/  /'; done

# Warm-up, then the rounds: launcher first when r mod 4 is 0 or 3.
launch 2 "$SCRATCH/warm"
fetch 2 "$SCRATCH/warm"
: >"$SCRATCH/ratios"
for r in $(seq 0 $((ROUNDS - 1))); do
    m=$((r % 4))
    if [ "$m" = 0 ] || [ "$m" = 3 ]; then
        launch "$RUNS" "$SCRATCH/launch.$r"
        fetch "$RUNS" "$SCRATCH/curl.$r"
    else
        fetch "$RUNS" "$SCRATCH/curl.$r"
        launch "$RUNS" "$SCRATCH/launch.$r"
    fi
    awk -v l="$(awk '{print $1}' "$SCRATCH/launch.$r" | median)" \
        -v c="$(awk '{print $2}' "$SCRATCH/curl.$r" | median)" \
        'BEGIN {printf "%.3f\n", l / c}' >>"$SCRATCH/ratios"
done
cat "$SCRATCH"/launch.* >"$SCRATCH/launch.all"
cat "$SCRATCH"/curl.* >"$SCRATCH/curl.all"
if awk '$1 < 0 || $3 != 0 {bad = 1} END {exit !bad}' "$SCRATCH/launch.all"; then
    echo "some Starts failed or never reached startSession:" >&2
    awk '$1 < 0 || $3 != 0' "$SCRATCH/launch.all" >&2
    exit 1
fi
awk '$3 != 0 {bad = 1} END {exit bad}' "$SCRATCH/curl.all" || { echo "curl failed" >&2; exit 1; }

# Peak memory of one Start.
/usr/bin/time -v -o "$SCRATCH/launch.time" "$PROGRAM" "$URL"
/usr/bin/time -v -o "$SCRATCH/curl.time" /usr/bin/curl -s --http1.0 --no-sessionid \
    --cacert "$SCRATCH/cert.pem" -H "Cookie: $TOKEN" -o /dev/null -o /dev/null \
    "https://$HOST:$PORT/" "https://$HOST:$PORT$PAGE"

awk -v n="$((ROUNDS * RUNS))" -v rounds="$ROUNDS" \
    -v lr="$(awk '{print $1}' "$SCRATCH/launch.all" | median)" \
    -v le="$(awk '{print $2}' "$SCRATCH/launch.all" | median)" \
    -v ce="$(awk '{print $2}' "$SCRATCH/curl.all" | median)" \
    -v rmed="$(median <"$SCRATCH/ratios")" \
    -v rmin="$(sort -g "$SCRATCH/ratios" | head -1)" -v rmax="$(sort -g "$SCRATCH/ratios" | tail -1)" \
    -v lrss="$(maxrss "$SCRATCH/launch.time")" -v crss="$(maxrss "$SCRATCH/curl.time")" '
BEGIN {
    printf "Start, median of %d runs (%d rounds ABBA), milliseconds:\n", n, rounds
    printf "  launcher to startSession %.2f   launcher to exit %.2f   curl, two requests %.2f\n",
        lr / 1000, le / 1000, ce / 1000
    printf "  launcher/curl %.2f (goal <= 1.3); per round: median %.2f, spread %.2f-%.2f\n",
        lr / ce, rmed, rmin, rmax
    printf "Peak resident memory of one Start: launcher %d KiB (%.1f MiB, goal <= 16 MiB)   curl %d KiB\n",
        lrss, lrss / 1024, crss
}'
