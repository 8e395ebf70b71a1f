// Finding and loading a Java runtime for the applet host.
#include <dlfcn.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "foundation/dslog.h"
#include "launch/javaruntime.h"
#include "launch/osxapplauncher.h"
#include "platform/paths.h"
#include "setup/MacOsUtils.h"

namespace {

constexpr const char* kModule = "Orvel::AppLauncher";

bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// dlopen with lazy binding, but only for a runtime whose VM can start: one
// without its module image ends the process from inside the creation call.
void* OpenRuntime(const std::string& path) {
    if (!tarvo::javaruntime::HasCompleteHome(path)) {
        DSLOG(DSLOG_ERROR, kModule, "Java runtime of %s has no module image", path.c_str());
        return nullptr;
    }
    void* handle = dlopen(path.c_str(), RTLD_LAZY);
    if (handle == nullptr) {
        const char* why = dlerror();
        // dlerror may return null, so an empty text is logged in its place.
        DSLOG(DSLOG_ERROR, kModule, "dlopen %s: %s", path.c_str(), why != nullptr ? why : "");
    }
    return handle;
}

}  // namespace

void* OSXAppLauncher::LoadJLILibrary(bool& archMismatch) {
    // Reset first. It is true on return only when nothing loaded, no runtime for this machine was
    // listed, and the default or another runtime was for another machine.
    archMismatch = false;
    const std::string defaultLib =
        tarvo::paths::SystemPath(JLI_DYLIB_PATH) + std::string(JLI_DYLIB_NAME);
    void* handle = nullptr;
    // The default runtime is opened only when it exists and is built for this machine's
    // architecture.
    if (!FileExists(defaultLib)) {
        DSLOG(DSLOG_ERROR, kModule, "Default JRE doesn't exist %s", defaultLib.c_str());
    } else if (!isBinaryValidForCurrentMacArchitecture(defaultLib)) {
        DSLOG(DSLOG_ERROR, kModule, "Default JRE %s is not valid for current architecture",
              defaultLib.c_str());
        archMismatch = true;
    } else {
        handle = OpenRuntime(defaultLib);
    }
    if (handle != nullptr) {
        return handle;
    }
    DSLOG(DSLOG_ERROR, kModule, "Default JRE not loaded %s", defaultLib.c_str());

    int foreignCount = 0;
    std::vector<JavaRuntimeLib> runtimes =
        getJavaHomeLibPathWithVersion(JLI_DYLIB_NAME, foreignCount);
    DSLOG(DSLOG_VERBOSE, kModule, "dlopen libCountWithInvalidArch : %d", foreignCount);
    // With no listed runtimes, a positive foreignCount marks a mismatch. A mismatch already set by
    // the default runtime also stays.
    if (runtimes.empty()) {
        if (foreignCount > 0) {
            archMismatch = true;
        }
        return nullptr;
    }
    // A runtime for this machine is listed. If every one fails to open, the result is nullptr with
    // archMismatch false, which LoadJVMCreateFunc turns into 1.
    archMismatch = false;
    // A numeric order: the gateway-style version comparison is not a strict
    // weak order ("17" and "17.0.15" each compare below the other).
    tarvo::javaruntime::SortNewestFirst(runtimes);
    for (const JavaRuntimeLib& runtime : runtimes) {
        handle = OpenRuntime(runtime.path);
        if (handle != nullptr) {
            DSLOG(DSLOG_INFO, kModule, "Loading of JLI dylib succeeded from path %s",
                  runtime.path.c_str());
            return handle;
        }
        DSLOG(DSLOG_ERROR, kModule, "Loading of JLI dylib failed from path %s",
              runtime.path.c_str());
    }
    return nullptr;
}

int OSXAppLauncher::LoadJVMCreateFunc() {
    DSLOG(DSLOG_VERBOSE, kModule, "Entered function %s ", "LoadJVMCreateFunc");
    bool archMismatch = false;
    void* handle = LoadJLILibrary(archMismatch);
    if (handle == nullptr) {
        // Example: a default runtime for another machine and no listed runtimes give nullptr with
        // archMismatch true, so 2; no runtime at all gives 1.
        return archMismatch ? 2 : 1;
    }
    void* symbol = dlsym(handle, "JNI_CreateJavaVM");
    if (symbol == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "dlsym failed for path %s", JLI_DYLIB_PATH);
        return 1;
    }
    // The handle is not closed here, because the stored function lives in the loaded library.
    m_jniCreateJavaVM = reinterpret_cast<CreateJavaVMFunc>(symbol);
    DSLOG(DSLOG_VERBOSE, kModule, "Leaving function %s ", "LoadJVMCreateFunc");
    return 0;
}
