// A whole applet Start in a process of its own, as the program runs it: the
// launch string decoded into a command, the platform launcher's LaunchApp,
// then the main thread's loop with the shell's alert object (the scripted
// presenter answers) until something ends the process. The VM can be created
// once per process, and a hosted applet ends its process, so every VM test
// runs this in a child.
//
//   applet_driver [--trace] LAUNCH [SECOND]
//
// With SECOND, a second Start is made on the main thread as soon as the
// first applet's Java launcher has written its record (TARVO_TEST_JAVA_RECORD),
// while the first is still hosted. Prints "name=value" lines; the exit status
// is the program's (LaunchApp failing before any thread: 1). --trace (for the
// start-up bench) writes every log level and prints the clocks at the start:
// "start_mono_ns" (CLOCK_MONOTONIC, as Java's nanoTime) and "start_wall_ms"
// (milliseconds into the UTC day, as the log's time stamps with TZ=UTC).
#include <time.h>

#include <sys/stat.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/OrvelHelper.h"
#include "foundation/dsLogServiceAPILib.h"
#include "launch/applethost.h"
#include "launch/launchstring.h"
#include "launch/osxapplauncher.h"
#include "platform/main_queue.h"

namespace {

struct Request {
    CmdLine cmd;
    tarvo::launch::LaunchValues values;
};

// LaunchApp for one launch string; prints "<name>=<result>". A launcher that
// now hosts the applet belongs to its start-up thread; the command it points
// to must live on, so requests are never freed.
bool Launch(const char* name, const std::string& launchString) {
    auto* request = new Request;
    const bool decoded =
        tarvo::launch::RetrieveParamsAndFillDictionary(launchString, request->values, request->cmd);
    auto launcher = std::make_unique<OSXAppLauncher>(false, &request->cmd);
    launcher->PopulateAppIdDetailedString();
    const bool wasHosted = IsAppletHosted();
    const bool ok = decoded && launcher->ValidateParams() && launcher->LaunchApp();
    if (ok && !wasHosted && IsAppletHosted()) {
        launcher.release();  // the start-up thread deletes it
    }
    std::printf("%s=%d\n", name, ok ? 1 : 0);
    std::fflush(stdout);
    return ok;
}

bool Exists(const char* path) {
    struct stat st {};
    return path != nullptr && stat(path, &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool trace = argc > 1 && std::string(argv[1]) == "--trace";
    const int first = trace ? 2 : 1;
    if (argc <= first) {
        std::fprintf(stderr, "usage: %s [--trace] LAUNCH [SECOND]\n", argv[0]);
        return 2;
    }
    DSLogInitialize();
    if (trace) {
        DSLogSetTraceLevel(0, 1, 5);
        timespec mono{}, wall{};
        clock_gettime(CLOCK_MONOTONIC, &mono);
        clock_gettime(CLOCK_REALTIME, &wall);
        std::printf("start_mono_ns=%lld\nstart_wall_ms=%lld\n",
                    static_cast<long long>(mono.tv_sec) * 1000000000LL + mono.tv_nsec,
                    static_cast<long long>(wall.tv_sec % 86400) * 1000LL + wall.tv_nsec / 1000000);
    }
    OrvelHelper::init();  // as the shell does at start-up
    if (!Launch("launched", argv[first])) {
        DSLogCloseFile();
        return 1;
    }
    if (argc > first + 1) {
        const std::string second = argv[first + 1];
        std::thread([second] {
            const char* record = std::getenv("TARVO_TEST_JAVA_RECORD");
            while (!Exists(record)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            tarvo::main_queue::Post([second] { Launch("second", second); });
        }).detach();
    }
    const int status = tarvo::main_queue::Run();
    std::printf("status=%d\n", status);
    std::fflush(stdout);
    DSLogCloseFile();
    return status;
}
