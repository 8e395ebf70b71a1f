// Uses the shared OrvelHelper the way the launcher does and prints what it
// got, one "name=value" line each, so that a test can run it from folders
// with and without resources beside it. The OK alert goes to the scripted
// presenter the test sets up.
#include <cstdio>
#include <initializer_list>
#include <thread>
#include <vector>

#include "app/OrvelHelper.h"
#include "foundation/dsLogServiceAPILib.h"

int main() {
    DSLogInitialize();
    // Every thread asks at once; all must get the one instance.
    std::vector<OrvelHelper*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            seen[i] = i % 2 == 0 ? OrvelHelper::sharedOrvelHelper() : OrvelHelper::init();
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    OrvelHelper* helper = OrvelHelper::init();
    bool same = true;
    for (OrvelHelper* h : seen) {
        same = same && h == helper;
    }
    std::printf("same=%d\n", same ? 1 : 0);
    std::printf("path=%s\n", helper->getResourcefilePath().c_str());
    std::printf("language=%s\n", helper->getUserLanguage().c_str());
    for (const int id :
         std::initializer_list<int>{kMsgProgramName, kMsgButtonOK, kMsgSetupClientFailed, 12345}) {
        std::printf("%d=%s\n", id, helper->getLocStrForResourceId(id).c_str());
    }
    std::printf("708=%s\n",
                helper->getLocStrForResourceId(kMsgTrustInformative, "gw.example").c_str());
    std::printf("708 with a placeholder host=%s\n",
                helper->getLocStrForResourceId(kMsgTrustInformative, "{0}.example").c_str());
    std::printf("ok=%d\n", helper->DisplayOKAlerttoUserwithMessage(kMsgSetupClientFailed) ? 1 : 0);
    std::fflush(stdout);
    DSLogCloseFile();
    return 0;
}
