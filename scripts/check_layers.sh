#!/usr/bin/env bash
# Which source folder may include which. Each folder builds only on the ones
# below it; the platform layer and the SSL bridge library reach into the
# foundation for logging and nothing else. A quoted include that the table does
# not allow fails the check, naming the file, the line and the header.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the files of a folder may include: a folder name allows every header in
# it, a path allows that one header.
declare -A ALLOWED=(
    [foundation]="foundation"
    [platform]="platform foundation/dslog.h foundation/dsLogServiceAPILib.h"
    # libsslbridge carries its own copies of the custom file logger and the
    # paths layer, and nothing else of ours.
    [sslbridge]="sslbridge foundation/dsCustomLogger.h platform/paths.h"
    [net]="net sslbridge platform foundation"
    # Proxy discovery reads the system settings and the keyring through the
    # platform layer and parses URLs with the transport's URL model.
    [proxy]="proxy net platform foundation"
    [setup]="setup net platform foundation"
    [launch]="launch proxy setup net platform foundation"
    [app]="app launch proxy setup net sslbridge platform foundation"
    [tools]="tools platform foundation"
)

# Single files allowed one header more than their folder, with the reason.
EXCEPTIONS=(
    # The loggers' fixed folders move under TARVO_TEST_ROOT like every other
    # system location, so tests never write to the real log folder.
    "foundation/dsLogServiceAPILib.cpp platform/paths.h"
    "foundation/dsCustomLogger.cpp platform/paths.h"
    # The resource catalog waits for the access configuration's fixed files,
    # which move under TARVO_TEST_ROOT the same way.
    "foundation/CatalogParser.cpp platform/paths.h"
    # The deployment settings are an INI file, read with our INI reader.
    "platform/deployment.cpp foundation/dsProfile.h"
)

allowed() {
    local file=$1 header=$2 folder=${1%%/*} entry
    for entry in ${ALLOWED[$folder]}; do
        [[ $header == "$entry" || $header == "$entry"/* ]] && return 0
    done
    for entry in "${EXCEPTIONS[@]}"; do
        [[ $entry == "$file $header" ]] && return 0
    done
    return 1
}

status=0
while IFS=: read -r file line text; do
    header=${text#*\"}
    header=${header%%\"*}
    # Only our own folders are layers; anything else is not ours to judge.
    [[ -n ${ALLOWED[${header%%/*}]+set} ]] || continue
    if ! allowed "$file" "$header"; then
        echo "check_layers: $file:$line includes \"$header\", which ${file%%/*}/ may not use"
        status=1
    fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+/[^"]+"' \
    --include='*.h' --include='*.hpp' --include='*.c' --include='*.cpp' "${!ALLOWED[@]}")

[ "$status" -eq 0 ] && echo "check_layers: every include keeps to its layer"
exit "$status"
