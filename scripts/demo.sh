#!/usr/bin/env bash
# The launcher's main job. First its diagnostic mode on the sample launch URL:
# the parameters the URL carries (the session token masked) and whether the
# request would be accepted. Then a whole launch on this machine, in a scratch
# folder: a private session bus and display, the test gateway on 127.0.0.1, a
# signed stand-in setup client, the launcher registered as the handler of
# tarvosecure:// and a launch URL opened with xdg-open as a browser would.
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

# ---- End to end ------------------------------------------------------------
# Test hooks on: every fixed path of the program moves into the scratch folder.
install_packages python3 openssl dbus-daemon xvfb xauth xdg-utils desktop-file-utils \
    libgtest-dev
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTARVO_TEST_HOOKS=ON -DTARVO_BUILD_TESTS=ON -DTARVO_BUILD_BENCH=OFF >/dev/null
cmake --build build-demo -j "$(nproc)" \
    --target TarvoApplicationLauncher demo_prepare sc_fixture_full >/dev/null

scratch=$(mktemp -d /tmp/tarvo-demo-XXXXXX)
gateway_pid=
cleanup() {
    [ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

export HOME=$scratch/home TARVO_TEST_ROOT=$scratch/root
export XDG_DATA_HOME=$HOME/.local/share XDG_CONFIG_HOME=$HOME/.config
export XDG_DATA_DIRS=$scratch/share XDG_CONFIG_DIRS=$scratch/etc XDG_RUNTIME_DIR=$scratch/run
export XDG_CURRENT_DESKTOP=X-Generic LANGUAGE=en
mkdir -p "$HOME" "$TARVO_TEST_ROOT" "$XDG_DATA_DIRS" "$XDG_CONFIG_DIRS" "$scratch/no-anchors" \
    "$scratch/requests"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# The signer's certificates stay in the scratch folder for the program to check.
eval "$(TMPDIR=$scratch TARVO_KEEP_SCRATCH=1 build-demo/tests/fixtures/demo_prepare "$scratch" \
    "$PWD/build-demo/tests/fixtures/sc_fixture_full.so")"
# The gateway's CA is the only trusted anchor.
export SSL_CERT_FILE=$CA SSL_CERT_DIR=$scratch/no-anchors
# The stand-in setup client records each call and answers 0.
export TARVO_SC_FIXTURE_MARKER=$scratch/loaded TARVO_SC_FIXTURE_RECORD=$scratch/calls \
    TARVO_SC_FIXTURE_CONTROL=$scratch/control
echo "statuses 0" >"$scratch/control"
# The user's answers to the program's questions, and what it showed.
export TARVO_TEST_ALERT_ANSWERS=$scratch/answers TARVO_TEST_ALERT_TRANSCRIPT=$scratch/transcript
printf '2\n' >"$scratch/answers"
printf '[BrowserExtension]\nChromeExtensionIds = abcdefghijklmnopabcdefghijklmnop\n' \
    >>"$TARVO_TEST_ROOT/etc/tarvo/deployment.ini"

page=/dana/home/orvelparams.cgi?appid=lt
cat >"$scratch/routes.json" <<JSON
{"routes": [{"path": "$page", "body": "<html><body><OBJECT ID=\"launcher\">\n<PARAM NAME=\"Parameter0\" VALUE=\"mode=full tunnel\">\n</OBJECT></body></html>\n"}]}
JSON
python3 -u tests/fixtures/gateway/gateway.py --cert "$CERT" --key "$KEY" \
    --script "$scratch/routes.json" --record-dir "$scratch/requests" \
    --port-file "$scratch/port" >/dev/null 2>&1 &
gateway_pid=$!
for _ in $(seq 50); do [ -s "$scratch/port" ] && break; sleep 0.1; done
port=$(cat "$scratch/port")

token="DSID=0123456789abcdef0123456789abcdef; DSFirstAccess=1765500000"
text="-AppId\"lt\" -AppAction\"Start\" -LaunchParamsURL\"$page\" -ServerTokens\"$token\""
text+=" -Host\"127.0.0.1:$port\" -SrvCertMd5\"$MD5\""
text+=" -UserAgent\"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\""
text+=" -Locale\"en-US\" -ServerVersion\"22.7.1.1\" -TimeStamp\"$(date +%s)\""
launch_url="tarvosecure://$(printf '%s' "$text" | base64 -w0)"

program=$PWD/build-demo/app/TarvoApplicationLauncher
echo
echo "\$ TarvoApplicationLauncher --register"
"$program" --register
echo "\$ xdg-mime query default x-scheme-handler/tarvosecure"
xdg-mime query default x-scheme-handler/tarvosecure
echo "\$ xdg-open '${launch_url:0:40}...'   (ServerTokens: xxxx)"
status=0
dbus-run-session -- bash -c '
    Xvfb :77 -nolisten tcp >/dev/null 2>&1 & xvfb=$!
    sleep 1
    DISPLAY=:77 xdg-open "$1"; status=$?
    kill $xvfb
    exit $status' demo "$launch_url" 2>/dev/null || status=$?
echo "exit status: $status"
echo
echo "Prompts and answers:"
sed 's/^/  /' "$scratch/transcript" 2>/dev/null || echo "  (none)"
echo "Gateway requests (cookie values masked):"
for head in "$scratch"/requests/req-*.head; do
    [ -e "$head" ] || continue
    head -1 "$head" | sed 's/^/  /'
    grep -i '^Cookie:' "$head" | sed -E 's/=[^;[:space:]]+/=xxxx/g; s/^/  /' || true
done
echo "Setup client calls:"
grep -a -E 'startSession|^method' "$scratch/calls" 2>/dev/null | sed -E 's/(DSID|DSFirstAccess)=[^;[:space:]\\]+/\1=xxxx/g; s/^/  /' || echo "  (none)"
exit "$status"
