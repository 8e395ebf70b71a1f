#!/usr/bin/env bash
# Builds the Debian package the way it ships (Release, no test hooks, no tests
# or benchmarks, example extension ids so the browser manifests are in it) in
# build-release, which the demo's first half shares, and checks what it
# holds: the program, the library, the resources, the scheme handler (valid,
# starting /usr/bin's program) and the manifests, nothing from the build
# tree, and the package's dependencies.
#
#   bash scripts/check_package.sh
set -uo pipefail
cd "$(dirname "$0")/.."

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_TEST_HOOKS=OFF \
    -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_BENCH=OFF "${launcher[@]}" \
    -DTARVO_CHROME_EXTENSION_IDS=abcdefghijklmnopabcdefghijklmnop \
    -DTARVO_FIREFOX_EXTENSION_IDS=launcher@tarvo.example >/dev/null &&
    cmake --build "$build" -j "$(nproc)" >/dev/null || { echo "package build failed"; exit 1; }
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }
deb=$(ls "$build"/*.deb)
echo "package: $(basename "$deb")"

fail=0
listing=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|')
host=net.tarvo.application_launcher
for path in /usr/bin/TarvoApplicationLauncher /usr/lib/libsslbridge.so /usr/include/sslbridge.h \
    /usr/lib/TarvoApplicationLauncher/tarvo-alerts-gtk.so \
    /usr/share/applications/net.tarvo.ApplicationLauncher.desktop \
    /usr/share/TarvoApplicationLauncher/DSPACSupport.js \
    /usr/share/TarvoApplicationLauncher/versionInfo.ini \
    /usr/share/TarvoApplicationLauncher/native-messaging-host.json \
    /usr/share/TarvoApplicationLauncher/ORVELResource_EN.txt \
    /etc/opt/chrome/native-messaging-hosts/$host.json \
    /etc/chromium/native-messaging-hosts/$host.json \
    /usr/lib/mozilla/native-messaging-hosts/$host.json; do
    grep -qx "$path" <<<"$listing" || { echo "missing in the package: $path"; fail=1; }
done
# Nothing of a build or test tree, nothing outside /usr and the browsers' folders.
stray=$(grep -v -E '^/(usr|etc|etc/opt|etc/opt/chrome|etc/chromium)?/?$|^/usr/|^/etc/(opt/chrome|chromium)/' <<<"$listing" || true)
[ -z "$stray" ] || { echo "unexpected in the package: $stray"; fail=1; }
! grep -q -E 'test|bench|fixture' <<<"$listing" || { echo "test files in the package"; fail=1; }

extract=$(mktemp -d)
trap 'rm -rf "$extract"' EXIT
dpkg-deb -x "$deb" "$extract"
desktop=$extract/usr/share/applications/net.tarvo.ApplicationLauncher.desktop
desktop-file-validate "$desktop" || fail=1
grep -qx 'Exec=/usr/bin/TarvoApplicationLauncher %u' "$desktop" ||
    { echo "Exec: $(grep Exec "$desktop")"; fail=1; }
grep -q '"path": "/usr/bin/TarvoApplicationLauncher"' \
    "$extract/etc/opt/chrome/native-messaging-hosts/$host.json" || { echo "manifest path"; fail=1; }

conffiles=$(dpkg-deb -I "$deb" conffiles 2>/dev/null || true)
for path in /etc/opt/chrome/native-messaging-hosts/$host.json /etc/chromium/native-messaging-hosts/$host.json; do
    grep -qx "$path" <<<"$conffiles" || { echo "not a configuration file: $path"; fail=1; }
done

depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"
grep -q 'libc6' <<<"$depends" || { echo "no shared-library dependencies"; fail=1; }
[ "$recommends" = xdg-utils ] || { echo "Recommends is not xdg-utils"; fail=1; }
[ "$fail" = 0 ] && echo "package layout: ok"
exit "$fail"
