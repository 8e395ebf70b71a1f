// TarvoApplicationLauncher: the program the portal's launch URLs start.
#include <cstdio>

#include "app/resolve_proxy.h"
#include "launch/explain.h"
#include "proxy/download_proxy.h"

int main(int argc, char** argv) {
    if (tarvo::app::IsResolveProxyCommand(argc, argv)) {
        return tarvo::app::RunResolveProxyCommand(argc, argv, stdout, stderr);
    }
    // Every download of this process goes the way the system settings say.
    DSUseSystemProxyForDownloads();
    return tarvo::launch::RunExplainCommand(argc, argv, stdout, stderr);
}
