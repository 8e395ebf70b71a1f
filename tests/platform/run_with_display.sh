#!/bin/sh
# Runs a test program on a private virtual X display, so that GTK windows can
# be shown, looked at and answered without a desktop session. Exits 77 (the
# test is skipped) only when the virtual display is not installed.
for tool in xvfb-run Xvfb xauth; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIPPED: $tool is not installed (Debian packages xvfb and xauth)" >&2
        exit 77
    fi
done
# No accessibility bus in a private session.
export NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
