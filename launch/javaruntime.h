// Choosing among the installed Java runtimes.
//
// Runtime versions ("17", "17.0.15", "1.8.0.292") are ordered by their numeric
// components, a missing component counting as 0, so the order is a strict weak
// one that a sort can rely on. A runtime whose home folder lacks its module
// image is not usable: its VM ends the whole process while starting instead of
// returning an error, so it is never loaded.
#pragma once

#include <string>
#include <vector>

#include "setup/MacOsUtils.h"

namespace tarvo::javaruntime {

// <0, 0 or >0 as version a is older than, the same as or newer than b.
// Non-numeric parts of a component are ignored ("0_392" reads as 0).
int CompareVersions(const std::string& a, const std::string& b);

// Newest first; runtimes of the same version keep their listed order.
void SortNewestFirst(std::vector<JavaRuntimeLib>& runtimes);

// The runtime home of a VM library: its resolved path less
// "/lib/server/<name>". Empty when the path cannot be resolved or does not end
// that way.
std::string HomeOfLibrary(const std::string& libPath);

// Whether the runtime of libPath has the module image its VM needs to start.
bool HasCompleteHome(const std::string& libPath);

}  // namespace tarvo::javaruntime
