# The Debian package (cpack -G DEB in a build configured with
# -DTARVO_TEST_HOOKS=OFF -DCMAKE_BUILD_TYPE=Release). It holds what
# `cmake --install` puts under /usr, the machine's scheme handler and, when
# extension ids are configured, the browsers' manifests under /etc and
# /usr/lib/mozilla.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvo-application-launcher)
set(CPACK_PACKAGE_VENDOR "Tarvo")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarvo Launcher Team <launcher-team@tarvo.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Application launcher for the Tarvo Secure gateway's web portal")
# The summary is the package's synopsis; this text follows it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Handles tarvosecure:// links and browser-extension requests from the
gateway's web portal: validates the request, checks the gateway host and
its certificate with the user, then installs and starts the setup client
or hosts a Java applet. Includes libsslbridge, the companion library for
OpenSSL 3 providers, FIPS mode, key wrap and ciphers.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# xdg-mime and xdg-open make the scheme handler work for users; the program
# runs without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_STRIP_FILES ON)

# Installed with DESTDIR into the staging folder and the prefix /usr, so the
# install rules that write paths into files (the .desktop's Exec, the
# manifests' path) see /usr and never the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# The manifests under /etc are configuration files: an administrator's edit
# (another extension id, say) survives an upgrade, and purging removes them.
string(REGEX REPLACE "[,; \t]+" "" chrome_ids "${TARVO_CHROME_EXTENSION_IDS}")
if(NOT chrome_ids STREQUAL "")
    set(conffiles "/etc/opt/chrome/native-messaging-hosts/${TARVO_EXTENSION_HOST_NAME}.json\n"
        "/etc/chromium/native-messaging-hosts/${TARVO_EXTENSION_HOST_NAME}.json\n")
    string(JOIN "" conffiles ${conffiles})
    file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "${conffiles}")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/conffiles)
else()
    file(REMOVE ${CMAKE_BINARY_DIR}/debian/conffiles)
endif()

# A build with test hooks lets the environment move the program's fixed
# paths; such a build is never packaged.
set(CPACK_TARVO_TEST_HOOKS ${TARVO_TEST_HOOKS})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_check.cmake)

include(CPack)
