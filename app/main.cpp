// TarvoApplicationLauncher: the program the portal's launch URLs start.
#include <cstdio>

#include "launch/explain.h"

int main(int argc, char** argv) {
    return tarvo::launch::RunExplainCommand(argc, argv, stdout, stderr);
}
