// TarvoApplicationLauncher: the program the portal's launch URLs start.
#include <cstdio>

#include "app/resolve_proxy.h"
#include "launch/explain.h"

int main(int argc, char** argv) {
    if (tarvo::app::IsResolveProxyCommand(argc, argv)) {
        return tarvo::app::RunResolveProxyCommand(argc, argv, stdout, stderr);
    }
    return tarvo::launch::RunExplainCommand(argc, argv, stdout, stderr);
}
