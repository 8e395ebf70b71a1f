#!/bin/bash
# An applet Start as a whole process against a plain "java" command calling
# the same Java entry point, RUNS times each, alternating:
#   - median wall time and median peak resident memory of the applet driver
#     (tests/launch/applet_driver: LaunchApp, the start-up thread, the VM, the
#     tests' Java launcher; the launcher jar cached, the applet jars fetched)
#     and of `java -cp <the same jars> TarvoJavaLauncher.BenchMain`
#   - in the driver, median time from the launch to the Java entry point
#     (CLOCK_MONOTONIC at the start against the entry point's nanoTime), split
#     by the trace log's time stamps into parameters (the applet page),
#     downloads (launcher jar check, applet jars, class path, thread start)
#     and VM creation; the rest is loading the launcher class and the call.
# The VM is the machine's default JDK, linked into a scratch /usr/lib/jvm.
#
#   bench/bench_applet_start.sh [BUILD_DIR]      (default: build-release)
# RUNS (default 5) may be set in the environment. Needs the applet_driver and
# the fixture jar targets built in BUILD_DIR (the tests), a JDK (java),
# python3, openssl and /usr/bin/time.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build-release}"
DRIVER="$BUILD/tests/launch/applet_driver"
JARS="$BUILD/tests/fixtures"
RUNS="${RUNS:-5}"
[ -x "$DRIVER" ] || { echo "build the applet_driver target in $BUILD first" >&2; exit 2; }
[ -f "$JARS/TarvoSecureJavaLauncher.jar" ] || { echo "build the fixture jars in $BUILD first" >&2; exit 2; }
JVM_LIB="$(readlink -f /usr/lib/jvm/default-java/lib/server/libjvm.so)"
[ -f "$JVM_LIB" ] || { echo "no default JDK under /usr/lib/jvm/default-java" >&2; exit 2; }
export TZ=UTC
unset JAVA_TOOL_OPTIONS _JAVA_OPTIONS JDK_JAVA_OPTIONS

source "$ROOT/bench/bench_lib.sh"

# The default runtime, found through a link as on a real machine.
RT="$TARVO_TEST_ROOT/usr/lib/jvm/default-java"
mkdir -p "$RT/lib/server"
ln -s "$JVM_LIB" "$RT/lib/server/libjvm.so"
cp "$(dirname "$JVM_LIB")/../../release" "$RT/release"

PAGE="/dana/home/orvelparams.cgi?appid=JATM"
# The launch names the gateway's certificate by its MD5 digest.
MD5="$(openssl x509 -in "$SCRATCH/cert.pem" -outform DER | md5sum | cut -d' ' -f1)"
DSID=0123456789abcdef0123456789abcdef
DSDID=bench0dsdid
CODEBASE=/fera-cached/java/bench
BASE="$CODEBASE,DSID=$DSID,DSDID=$DSDID+/"
SUM="$(sha256sum "$JARS/TarvoSecureJavaLauncher.jar" | cut -d' ' -f1)"
cat >"$SCRATCH/applet.html" <<HTML
<html><body>
<applet code="fixture.TestApplet.class" archive="a.jar,b.jar" codebase="$CODEBASE">
<param name="TarvoJavaLauncher" value="$SUM">
<param name="fixture-result" value="1">
</applet>
</body></html>
HTML
JAR_TYPE='"headers": [["Content-Type", "application/java-archive"]]'
cat >"$SCRATCH/routes.json" <<ROUTES
{"routes": [
 {"path": "$PAGE", "body_file": "$SCRATCH/applet.html", "set_cookies": ["DSDID=$DSDID; path=/"]},
 {"path": "/fera-cached/orvel/TarvoSecureJavaLauncher.jar", "body_file": "$JARS/TarvoSecureJavaLauncher.jar", $JAR_TYPE},
 {"path": "$BASE/a.jar", "body_file": "$JARS/a.jar", $JAR_TYPE},
 {"path": "$BASE/b.jar", "body_file": "$JARS/b.jar", $JAR_TYPE}
]}
ROUTES
start_gateway

LAUNCH="$(printf '%s' "-AppId\"JATM\" -AppAction\"Start\" -LaunchParamsURL\"$PAGE\" -ServerTokens\"DSID=$DSID\" -Host\"localhost:$PORT\" -SrvCertMd5\"$MD5\" -UserAgent\"Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0\" -Locale\"en-US\" -ServerVersion\"22.7.3.30227\" -TimeStamp\"1700000000\"" | base64 -w0)"
export TARVO_TEST_JAVA_RECORD="$SCRATCH/record"
INSTALL="$HOME/Library/Application Support/Tarvo Secure/"
APPLETS="${INSTALL}applets$CODEBASE"

ms() { echo $(($(date +%s%N) / 1000000)); }
# Milliseconds into the day of the first log record after line $1 whose
# message ends with $2.
logged_at() {
    tail -n "+$(($1 + 1))" "$LOG" | tr -d '\r' | grep -F -- "$2" | head -1 |
        awk '{split($3, t, ":"); printf "%d", (t[1] * 3600 + t[2] * 60 + t[3]) * 1000}'
}

# A first Start fetches the launcher jar; the measured ones find it cached.
"$DRIVER" "$LAUNCH" >/dev/null || { echo "the first applet Start failed" >&2; exit 1; }
LOG="$(find "$TARVO_TEST_ROOT" -name TarvoClient.log | head -1)"

for f in drv.wall drv.rss java.wall java.rss entry params downloads vm; do : >"$SCRATCH/$f"; done
for i in $(seq "$RUNS"); do
    rm -f "$SCRATCH/record"
    lines="$(wc -l <"$LOG")"
    t0="$(ms)"
    /usr/bin/time -v -o "$SCRATCH/drv.time" "$DRIVER" --trace "$LAUNCH" >"$SCRATCH/drv.out"
    echo $(($(ms) - t0)) >>"$SCRATCH/drv.wall"
    maxrss "$SCRATCH/drv.time" >>"$SCRATCH/drv.rss"
    mono="$(sed -n 's/^start_mono_ns=//p' "$SCRATCH/drv.out")"
    wall="$(sed -n 's/^start_wall_ms=//p' "$SCRATCH/drv.out")"
    entry="$(sed -n 's/^nanoTime=//p' "$SCRATCH/record")"
    echo $(((entry - mono) / 1000000)) >>"$SCRATCH/entry"
    p="$(logged_at "$lines" "queryJavaAppLaunchParams parsed redirected server applet page parameters.")"
    d="$(logged_at "$lines" "Creating JVM instance  startupJava")"
    v="$(logged_at "$lines" "Invocation of CreateJavaVM succeeded")"
    echo $((p - wall)) >>"$SCRATCH/params"
    echo $((d - p)) >>"$SCRATCH/downloads"
    echo $((v - d)) >>"$SCRATCH/vm"

    rm -f "$SCRATCH/record"
    t0="$(ms)"
    /usr/bin/time -v -o "$SCRATCH/java.time" java -cp \
        "${INSTALL}TarvoSecureJavaLauncher.jar:$APPLETS/a.jar:$APPLETS/b.jar:" \
        TarvoJavaLauncher.BenchMain fixture.TestApplet "$INSTALL" "$APPLETS/a.jar" "$APPLETS/b.jar"
    echo $(($(ms) - t0)) >>"$SCRATCH/java.wall"
    maxrss "$SCRATCH/java.time" >>"$SCRATCH/java.rss"
done

echo "runs: $RUNS (medians)"
echo "applet driver:  wall $(median <"$SCRATCH/drv.wall") ms, peak RSS $(median <"$SCRATCH/drv.rss") KiB"
echo "java BenchMain: wall $(median <"$SCRATCH/java.wall") ms, peak RSS $(median <"$SCRATCH/java.rss") KiB"
echo "launch -> entry point: $(median <"$SCRATCH/entry") ms" \
    "(parameters $(median <"$SCRATCH/params") ms, downloads $(median <"$SCRATCH/downloads") ms," \
    "VM creation $(median <"$SCRATCH/vm") ms)"
