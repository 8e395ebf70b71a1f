#include "foundation/dsassert.h"

#include <cstdio>
#include <cstdlib>

namespace tarvo {

// Deliberately does not go through the trace log: the failing unit may be the
// string or pool code the logger itself relies on.
void DSAssertFailed(const char* expr, const char* unit, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: assertion \"%s\" failed (unit %s)\n", file, line, expr, unit);
    std::abort();
}

}  // namespace tarvo
