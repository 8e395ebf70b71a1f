// The one way the program writes to the shared trace log. The macro supplies
// the source file and line so every record says where it came from:
//
//     DSLOG(DSLOG_ERROR, "Orvel::CmdParser", "Invalid 'AppId' present in the input");
//
// _DSLogEntryNew filters by level itself; test DSLogShouldLog() first only when
// building the arguments is expensive.
#pragma once

#include "foundation/dsLogServiceAPILib.h"

enum DSLogLevel {
    DSLOG_PANIC = 0,
    DSLOG_ERROR = 1,
    DSLOG_WARNING = 2,
    DSLOG_INFO = 3,
    DSLOG_VERBOSE = 4,
    DSLOG_TRACE = 5,
};

#define DSLOG(level, module, ...) _DSLogEntryNew((level), __FILE__, __LINE__, (module), __VA_ARGS__)
