// Diagnostic mode: which proxy the launcher would use for a URL.
//
//   TarvoApplicationLauncher --resolve-proxy URL [--pac FILE]
//
// With FILE, that PAC script is run for URL and its host; without, the
// system's proxy settings decide as they do for a launch. One line on
// standard output: the PAC script's answer as it returned it (escaped to stay
// on one line), "PROXY host:port" from the static settings, or "DIRECT".
// Nothing is logged, no credential is read, and a script's alert() text goes
// to standard error.
#pragma once

#include <cstdio>

namespace tarvo::app {

inline constexpr int kResolveDecided = 0;
inline constexpr int kResolvePacFailed = 1;  // "DIRECT" printed, the reason on err
inline constexpr int kResolveUsage = 2;

bool IsResolveProxyCommand(int argc, const char* const* argv);
int RunResolveProxyCommand(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace tarvo::app
