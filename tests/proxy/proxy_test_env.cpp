// Linked into every proxy test program: before anything reads a setting, the
// process is cut off from the developer's desktop. GSettings keeps values in
// memory, no session bus is known, and no proxy variable is set, also when
// the program is run by hand rather than by CTest.
#include <cstdlib>
#include <initializer_list>

namespace {

struct IsolateFromDesktop {
    IsolateFromDesktop() {
        setenv("GSETTINGS_BACKEND", "memory", 1);
        for (const char* name :
             {"DBUS_SESSION_BUS_ADDRESS", "http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY",
              "no_proxy", "NO_PROXY", "auto_proxy", "all_proxy", "ALL_PROXY"}) {
            unsetenv(name);
        }
    }
} g_isolate;

}  // namespace
