# Shared set-up of the whole-process timing scripts (sourced, not run):
# a scratch folder removed on exit (with the server the script started, whose
# pid goes in SRV_PID), the client's trace log and fixed paths kept inside it,
# a throw-away certificate for 127.0.0.1/localhost, the test gateway, and the
# median and peak-memory helpers.

SCRATCH="$(mktemp -d)"
SRV_PID=""
cleanup() {
    [ -n "$SRV_PID" ] && kill "$SRV_PID" 2>/dev/null || true
    rm -rf "$SCRATCH"
}
trap cleanup EXIT
export TARVO_TEST_ROOT="$SCRATCH/root" HOME="$SCRATCH/home"
mkdir -p "$TARVO_TEST_ROOT" "$HOME" "$SCRATCH/records"

# cert.pem and key.pem in SCRATCH; HASH is the certificate's SHA-256.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$SCRATCH/key.pem" -out "$SCRATCH/cert.pem" 2>/dev/null
HASH="$(openssl x509 -in "$SCRATCH/cert.pem" -outform DER | sha256sum | cut -d' ' -f1)"
HOST=127.0.0.1

# Starts the test gateway on the route table $SCRATCH/routes.json; sets PORT.
start_gateway() {
    python3 "$ROOT/tests/fixtures/gateway/gateway.py" --cert "$SCRATCH/cert.pem" \
        --key "$SCRATCH/key.pem" --script "$SCRATCH/routes.json" \
        --record-dir "$SCRATCH/records" --port-file "$SCRATCH/port" >/dev/null &
    SRV_PID=$!
    for _ in $(seq 100); do [ -s "$SCRATCH/port" ] && break; sleep 0.1; done
    PORT="$(cat "$SCRATCH/port")"
}

median() { sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
maxrss() { awk -F': ' '/Maximum resident set size/ {print $2}' "$1"; }
