// Finds the GTK dialogs: the module beside the program
// (<prefix>/lib/TarvoApplicationLauncher), loaded on the first alert. GTK and
// the libraries it brings cost a launch about as much time and memory as the
// rest of the program; most launches show no alert at all.
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "foundation/dslog.h"
#include "platform/alert_presenters.h"
#include "platform/paths.h"

namespace tarvo::alerts::detail {

namespace {

constexpr const char* kModule = "alerts";
constexpr const char* kModuleName = "tarvo-alerts-gtk.so";

bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            return true;
        }
    }
    return false;
}

Presenter* Load() {
    if (!HasDisplay()) {
        DSLOG(DSLOG_INFO, kModule, "No display: alerts go to the terminal");
        return nullptr;
    }
    const std::string folder = paths::ModuleDirectory();
    const std::string path = folder + "/" + kModuleName;
    void* module = folder.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "Cannot load the dialogs (%s): alerts go to the terminal",
              folder.empty() ? "program path unknown" : dlerror());
        return nullptr;
    }
    using Factory = Presenter* (*)();
    const auto factory = reinterpret_cast<Factory>(dlsym(module, "TarvoGtkPresenter"));
    Presenter* presenter = factory != nullptr ? factory() : nullptr;
    if (presenter == nullptr) {
        DSLOG(DSLOG_INFO, kModule, "No display: alerts go to the terminal");
    }
    // The module stays loaded: GTK cannot be unloaded once initialized.
    return presenter;
}

}  // namespace

Presenter* GtkPresenter() {
    static Presenter* const presenter = Load();
    return presenter;
}

}  // namespace tarvo::alerts::detail
