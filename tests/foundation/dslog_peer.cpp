// A second process for the shared-log tests. It attaches to the trace log on
// its own, like any other program of the product, and obeys one command per
// line on stdin, answering each with one line on stdout:
//
//   init                 -> DSLogInitialize()
//   log LEVEL COUNT TEXT -> logs COUNT records "TEXT <i>"; answers how many were written
//   should LEVEL         -> DSLogShouldLog(LEVEL)
//   setlevel LEVEL       -> DSLogSetTraceLevel(0, 1, LEVEL)
//   close                -> DSLogCloseFile(); answers 1
//   quit                 -> exits 0
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/dslog.h"

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    char command[1024];
    while (std::fgets(command, sizeof command, stdin) != nullptr) {
        command[std::strcspn(command, "\r\n")] = '\0';
        int level = 0;
        int count = 0;
        char text[512] = {0};
        if (std::strcmp(command, "quit") == 0) {
            return 0;
        } else if (std::strcmp(command, "init") == 0) {
            std::printf("%d\n", DSLogInitialize());
        } else if (std::sscanf(command, "log %d %d %511s", &level, &count, text) == 3) {
            int written = 0;
            for (int i = 0; i < count; ++i) {
                if (_DSLogEntryNew(level, __FILE__, __LINE__, "peer", "%s %d", text, i) > 0) {
                    ++written;
                }
            }
            std::printf("%d\n", written);
        } else if (std::sscanf(command, "should %d", &level) == 1) {
            std::printf("%d\n", DSLogShouldLog(static_cast<unsigned>(level)));
        } else if (std::sscanf(command, "setlevel %d", &level) == 1) {
            std::printf("%d\n", DSLogSetTraceLevel(0, 1, level));
        } else if (std::strcmp(command, "close") == 0) {
            DSLogCloseFile();
            std::printf("1\n");
        } else {
            std::printf("?\n");
        }
    }
    return 0;
}
