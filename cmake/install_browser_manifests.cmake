# Installs the browsers' native-messaging host manifests for the machine, the
# same files `TarvoApplicationLauncher --register --system` writes: the
# template's members in order with "name" and "path" filled in, then the
# allowed extensions, laid out as the program lays them out (two-space
# indent, a final line feed), so either way of installing leaves the same
# bytes behind.
#
# Runs at install time (included from the install script), so the prefix and
# DESTDIR given to `cmake --install` hold. Inputs:
#   TARVO_MANIFEST_TEMPLATE       the manifest template (resources/)
#   TARVO_EXTENSION_HOST_NAME     the host's name, which is also the file name
#   TARVO_CHROME_EXTENSION_IDS    Chrome/Chromium extension ids
#   TARVO_FIREFOX_EXTENSION_IDS   Firefox add-on ids
# Ids are separated by commas, spaces, tabs or semicolons. Without any id
# there is nothing a browser may start us for, so nothing is installed.
#
# The browsers read these folders and no others, so they are absolute and do
# not move with the prefix; DESTDIR moves them like everything else.

# Ids as a CMake list, each checked against what a browser can hand us: a
# Chrome id is 32 letters a-p; a Firefox id an e-mail-like name or a {GUID}.
function(tarvo_manifest_ids out text pattern what)
    string(REGEX REPLACE "[,; \t]+" ";" ids "${text}")
    list(FILTER ids EXCLUDE REGEX "^$")
    foreach(id IN LISTS ids)
        if(NOT id MATCHES "${pattern}")
            message(FATAL_ERROR "Not a ${what} extension id: \"${id}\"")
        endif()
    endforeach()
    set(${out} "${ids}" PARENT_SCOPE)
endfunction()

# A JSON string literal of text, escaped as the program's JSON writer does.
function(tarvo_json_string out text)
    string(ASCII 1 first)
    string(ASCII 31 last)
    if(text MATCHES "[${first}-${last}]")
        message(FATAL_ERROR "Control character in a manifest value: \"${text}\"")
    endif()
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# The manifest text for one browser family. Built as text, not as a CMake
# list, so a ";" in a value stays a ";". The template is a flat object of
# strings; its members keep their order (CMake's JSON reader sorts them, so
# the keys' order is taken from the text).
function(tarvo_manifest out template host program allowedKey allowed)
    string(JSON count LENGTH "${template}")
    string(REGEX MATCHALL "\"[^\"\\]*\"[ \t\r\n]*:" keys "${template}")
    list(LENGTH keys found)
    if(NOT found EQUAL count)
        message(FATAL_ERROR "The manifest template is not a flat object of plain keys")
    endif()
    set(body "")
    foreach(key IN LISTS keys)
        string(REGEX REPLACE "^\"([^\"]*)\".*" "\\1" key "${key}")
        string(JSON type TYPE "${template}" "${key}")
        if(key STREQUAL "name")
            set(value "${host}")
        elseif(key STREQUAL "path")
            set(value "${program}")
        elseif(type STREQUAL "STRING")
            string(JSON value GET "${template}" "${key}")
        else()
            message(FATAL_ERROR "Manifest template member \"${key}\" is not a string")
        endif()
        tarvo_json_string(k "${key}")
        tarvo_json_string(v "${value}")
        string(APPEND body "  ${k}: ${v},\n")
    endforeach()
    set(items "")
    foreach(item IN LISTS allowed)
        tarvo_json_string(v "${item}")
        if(NOT items STREQUAL "")
            string(APPEND items ",\n")
        endif()
        string(APPEND items "    ${v}")
    endforeach()
    string(APPEND body "  \"${allowedKey}\": [\n${items}\n  ]")
    set(${out} "{\n${body}\n}\n" PARENT_SCOPE)
endfunction()

# The host name becomes a file name: browsers allow lower-case letters,
# digits, "_" and "." in it, and so do we.
if(NOT TARVO_EXTENSION_HOST_NAME MATCHES "^[a-z0-9_]+(\\.[a-z0-9_]+)*$")
    message(FATAL_ERROR "Not a native-messaging host name: \"${TARVO_EXTENSION_HOST_NAME}\"")
endif()
tarvo_manifest_ids(chromeIds "${TARVO_CHROME_EXTENSION_IDS}" "^[a-p]+$" "Chrome")
tarvo_manifest_ids(firefoxIds "${TARVO_FIREFOX_EXTENSION_IDS}" "^[A-Za-z0-9@._{}+-]+$" "Firefox")
foreach(id IN LISTS chromeIds)
    string(LENGTH "${id}" length)
    if(NOT length EQUAL 32)
        message(FATAL_ERROR "Not a Chrome extension id: \"${id}\"")
    endif()
endforeach()

if(NOT chromeIds AND NOT firefoxIds)
    message(STATUS "Skipping the browser manifests: no extension ids configured "
                   "(TARVO_CHROME_EXTENSION_IDS, TARVO_FIREFOX_EXTENSION_IDS)")
    return()
endif()

set(program "${CMAKE_INSTALL_PREFIX}/bin/TarvoApplicationLauncher")
file(READ "${TARVO_MANIFEST_TEMPLATE}" template)
set(origins)
foreach(id IN LISTS chromeIds)
    list(APPEND origins "chrome-extension://${id}/")
endforeach()

set(folders)
if(chromeIds)
    tarvo_manifest(chromeText "${template}" "${TARVO_EXTENSION_HOST_NAME}" "${program}"
        allowed_origins "${origins}")
    list(APPEND folders chrome:/etc/opt/chrome/native-messaging-hosts
        chrome:/etc/chromium/native-messaging-hosts)
endif()
if(firefoxIds)
    tarvo_manifest(firefoxText "${template}" "${TARVO_EXTENSION_HOST_NAME}" "${program}"
        allowed_extensions "${firefoxIds}")
    list(APPEND folders firefox:/usr/lib/mozilla/native-messaging-hosts)
endif()
foreach(entry IN LISTS folders)
    string(REGEX REPLACE ":.*" "" kind "${entry}")
    string(REGEX REPLACE "^[a-z]+:" "" folder "${entry}")
    set(path "$ENV{DESTDIR}${folder}/${TARVO_EXTENSION_HOST_NAME}.json")
    message(STATUS "Installing: ${path}")
    file(WRITE "${path}" "${${kind}Text}")
    file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
