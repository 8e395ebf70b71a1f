#!/bin/bash
# `cmake --install` of this build as a packager runs it: a prefix that does not
# exist and a DESTDIR in a scratch folder. Checks the layout, that nothing is
# written outside DESTDIR, that the installed scheme handler is a valid
# .desktop file starting the program where the prefix puts it, and that the
# machine's browser manifests are skipped without extension ids and, with
# them, are byte for byte what the installed program's `--register --system`
# writes.
#
#   install_test.sh BUILD_DIR CMAKE
set -euo pipefail
BUILD=$1
CMAKE=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

prefix=$scratch/prefix
dest=$scratch/dest
DESTDIR=$dest "$CMAKE" --install "$BUILD" --prefix "$prefix" >"$scratch/install.log" ||
    { cat "$scratch/install.log"; fail "cmake --install"; }
[ ! -e "$prefix" ] || fail "the install wrote to the prefix itself, not under DESTDIR"
root=$dest$prefix
for f in bin/TarvoApplicationLauncher lib/libsslbridge.so include/sslbridge.h \
    lib/TarvoApplicationLauncher/tarvo-alerts-gtk.so \
    share/TarvoApplicationLauncher/DSPACSupport.js \
    share/TarvoApplicationLauncher/versionInfo.ini \
    share/TarvoApplicationLauncher/native-messaging-host.json \
    share/TarvoApplicationLauncher/ORVELResource_EN.txt \
    share/applications/net.tarvo.ApplicationLauncher.desktop; do
    [ -f "$root/$f" ] || fail "missing $f"
done
[ -x "$root/bin/TarvoApplicationLauncher" ] || fail "the program is not executable"
# Everything landed under the prefix: no manifests without extension ids.
extra=$(cd "$dest" && find . -path "./${prefix#/}" -prune -o -type f -print)
[ -z "$extra" ] || fail "installed outside the prefix: $extra"
grep -q "Skipping the browser manifests" "$scratch/install.log" || fail "no word on skipped manifests"

desktop=$root/share/applications/net.tarvo.ApplicationLauncher.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"
grep -qx "Exec=$prefix/bin/TarvoApplicationLauncher %u" "$desktop" ||
    fail "Exec does not name the installed program: $(grep Exec "$desktop")"
grep -qx "MimeType=x-scheme-handler/tarvosecure;" "$desktop" || fail "MimeType"

# The installed program runs from its new place.
status=0
"$root/bin/TarvoApplicationLauncher" --explain 'tarvosecure://-AppId"x"' >/dev/null 2>&1 || status=$?
[ "$status" -le 1 ] || fail "the installed program cannot run (status $status)"

# GTK comes with the dialogs' module on the first alert, never with the
# program: a launch that asks nothing does not pay for it.
program_libs=$(ldd "$root/bin/TarvoApplicationLauncher")
module_libs=$(ldd "$root/lib/TarvoApplicationLauncher/tarvo-alerts-gtk.so")
! grep -q libgtk <<<"$program_libs" || fail "the program itself loads GTK"
grep -q libgtk-3 <<<"$module_libs" || fail "the dialogs' module does not use GTK"

# With extension ids (given for this one installation) the manifests go to the
# browsers' fixed folders, under DESTDIR.
chrome=abcdefghijklmnopabcdefghijklmnop
firefox="tarvo@example.net, {01234567-89ab-cdef-0123-456789abcdef}"
host=net.tarvo.application_launcher
mdest=$scratch/manifests
DESTDIR=$mdest "$CMAKE" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_COMPONENT=browser-manifests \
    -DTARVO_CHROME_EXTENSION_IDS="$chrome" -DTARVO_FIREFOX_EXTENSION_IDS="$firefox" \
    -P "$BUILD/cmake_install.cmake" >"$scratch/manifests.log" ||
    { cat "$scratch/manifests.log"; fail "installing the manifests"; }
# The program registering itself for the machine, under a test root holding
# the same ids; it names itself by where it runs from, which is under DESTDIR.
export TARVO_TEST_ROOT=$scratch/root HOME=$scratch/home
mkdir -p "$TARVO_TEST_ROOT/etc/tarvo" "$HOME"
printf '[BrowserExtension]\nChromeExtensionIds = %s\nFirefoxExtensionIds = %s\n' "$chrome" "$firefox" \
    >"$TARVO_TEST_ROOT/etc/tarvo/deployment.ini"
"$root/bin/TarvoApplicationLauncher" --register --system >/dev/null || fail "--register --system"
for dir in etc/opt/chrome/native-messaging-hosts etc/chromium/native-messaging-hosts \
    usr/lib/mozilla/native-messaging-hosts; do
    installed=$mdest/$dir/$host.json
    [ -f "$installed" ] || fail "missing /$dir/$host.json"
    [ "$(stat -c %a "$installed")" = 644 ] || fail "/$dir/$host.json is not 0644"
    sed "s|\"$dest|\"|" "$TARVO_TEST_ROOT/$dir/$host.json" >"$scratch/registered.json"
    cmp "$installed" "$scratch/registered.json" ||
        { diff "$installed" "$scratch/registered.json" >&2 || true; fail "/$dir/$host.json differs"; }
done
[ -z "$(cd "$mdest" && find . -type f ! -name "$host.json")" ] || fail "more than the manifests"

# Ids or a host name a browser could not have sent stop the installation
# before anything is written.
for bad in -DTARVO_CHROME_EXTENSION_IDS=abc "-DTARVO_FIREFOX_EXTENSION_IDS=a\"b" \
    -DTARVO_EXTENSION_HOST_NAME=../x; do
    rm -rf "$scratch/bad"
    if DESTDIR=$scratch/bad "$CMAKE" -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_INSTALL_COMPONENT=browser-manifests -DTARVO_CHROME_EXTENSION_IDS="$chrome" "$bad" \
        -P "$BUILD/cmake_install.cmake" >/dev/null 2>&1; then
        fail "installed with $bad"
    fi
    [ ! -e "$scratch/bad" ] || fail "wrote files with $bad"
done
echo "install layout, scheme handler and manifests: ok"
