/*
 * Runs the --resolve-proxy diagnostic. It checks the argument shape, then gets a decision from the
 * given PAC file or, without one, from the proxy manager's current settings. It prints exactly one
 * line on out. A PAC file or script that fails still prints DIRECT, with the reason on err.
 */
#include "app/resolve_proxy.h"

#include <cstring>
#include <string>

#include "launch/explain.h"
#include "proxy/dsProxyManager.h"

namespace tarvo::app {

namespace {

constexpr const char* kOption = "--resolve-proxy";

int Failed(const std::string& reason, std::FILE* out, std::FILE* err) {
    std::fprintf(out, "DIRECT\n");
    // The reason is escaped so that even a multi-line script error stays on one line of err.
    std::fprintf(err, "%s\n", launch::EscapeForLine(reason).c_str());
    return kResolvePacFailed;
}

}  // namespace

bool IsResolveProxyCommand(int argc, const char* const* argv) {
    return argc >= 2 && std::strcmp(argv[1], kOption) == 0;
}

int RunResolveProxyCommand(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    // Only the exact form "prog --resolve-proxy URL --pac FILE" counts as the PAC form, so a
    // trailing extra argument falls to usage.
    const bool withPac = argc == 5 && std::strcmp(argv[3], "--pac") == 0;
    // An empty URL argument is a usage error, as are any count other than 3 and the five-argument
    // PAC form.
    if (!IsResolveProxyCommand(argc, argv) || (argc != 3 && !withPac) || argv[2][0] == '\0') {
        std::fprintf(err, "usage: %s --resolve-proxy URL [--pac FILE]\n",
                     argc > 0 ? argv[0] : "TarvoApplicationLauncher");
        return kResolveUsage;
    }
    const std::string url = argv[2];
    DSProxyManager::Decision decision;
    if (withPac) {
        std::string text, reason;
        if (!DSProxyManager::ReadPacFile(argv[4], &text, &reason)) {
            return Failed(reason, out, err);
        }
        decision = DSProxyManager::decideWithPac(text, url);
    } else {
        decision = DSProxyManager::GetProxyManager()->decide(url);
    }
    switch (decision.kind) {
        case DSProxyManager::Decision::Kind::PacFailed:
            return Failed(decision.reason, out, err);
        case DSProxyManager::Decision::Kind::Pac:
            std::fprintf(out, "%s\n", launch::EscapeForLine(decision.pacResult).c_str());
            break;
        case DSProxyManager::Decision::Kind::Static:
            if (!decision.proxy.empty()) {
                std::fprintf(out, "PROXY %s\n", decision.proxy.c_str());
                break;
            }
            // A static decision that names no proxy is answered like None, as DIRECT.
            [[fallthrough]];
        case DSProxyManager::Decision::Kind::None:
            std::fprintf(out, "DIRECT\n");
            break;
    }
    return kResolveDecided;
}

}  // namespace tarvo::app
