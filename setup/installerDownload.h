// The installer pipeline: fetch one installer from the gateway's cache folder
// into the private temporary folder, unpack it when it is a Zip archive,
// check its code signature, run it and wait for it, then remove it.
//
// Each function returns 1 when the installer ran and exited with status 0,
// else 0 after one log line. The downloaded file is removed on every path
// except a failed run, where it is kept for inspection.
#pragma once

#include "net/dsURLConnection.h"

// A setup-client installer from "fera-cached/sc/". host is a server name
// (with a port), a server name followed by "/" and a path, or a URL; only its
// server part is used. cookie, browser and proxy are only logged (the cookie
// masked). fileName is a plain file name: one with "/" or ".." is refused.
int installSetupClientOneFile(const char* host, const char* cookie, const char* browser,
                              const char* proxy, const char* fileName);

// A launcher installer from "fera-cached/orvel/"; otherwise the same.
int DownloadInstallerFn(const char* host, const char* cookie, const char* browser,
                        const char* proxy, const char* fileName);

// Sets (or, with an empty function, clears) the progress callback that every
// later pipeline call in this process hands to its download, so that whoever
// shows the user what is happening can follow a long installer download. The
// callback runs on the thread that carries the download.
void DSSetDownloadProgressCallback(DSDownloadProgressFn progress);
