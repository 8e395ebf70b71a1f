// Desktop registration: the browsers' native-messaging host manifests that
// let the portal's extension start this program, written for the user or
// (--system) for the machine, and removed again.
//
// The manifest template ships beside the program (native-messaging-host.json
// in its share folder); the host name and the extension ids come from the
// deployment settings, [BrowserExtension] HostName, ChromeExtensionIds and
// FirefoxExtensionIds (ids separated by commas or white space).
#pragma once

#include <cstdio>

// TarvoApplicationLauncher --register [--system] / --unregister [--system].
// Returns the exit status: 0 done, 1 failed (said on err), 2 usage.
int RunRegistration(int argc, char** argv, std::FILE* out, std::FILE* err);
