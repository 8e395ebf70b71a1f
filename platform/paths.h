// Where the launcher finds things on this machine.
//
// Every fixed system location the program uses (log and lock folders, allow-list
// files, shared-memory names, runtime folders, code-signing anchors) is resolved
// here. In builds with test hooks the environment variable TARVO_TEST_ROOT moves
// all of them under a scratch folder, so tests run as root never touch the real
// /var, /usr/local or /dev/shm names.
#pragma once

#include <string>
#include <string_view>

// The default Java runtime's library that exports the VM creation function
// (on Linux that is libjvm, not the launcher library libjli). Resolve the
// folder with SystemPath.
inline constexpr const char* JLI_DYLIB_PATH = "/usr/lib/jvm/default-java/lib/server/";
inline constexpr const char* JLI_DYLIB_NAME = "libjvm.so";

namespace tarvo::paths {

// The user's home directory: $HOME when it holds an absolute path, else the
// password database entry of the real user. Empty when neither is known.
std::string HomeDirectory();

// A fixed absolute system path ("/var/log/Tarvo Secure/Logging"), moved under
// $TARVO_TEST_ROOT when test hooks are compiled in and the variable names an
// absolute folder. Returned unchanged otherwise.
std::string SystemPath(std::string_view absolutePath);

// A legal POSIX shared-memory object name for one of the program's fixed names.
// POSIX allows a "/" only as the first character, so the inner slashes become
// dots: "/Tarvo Secure/debuglog.shm" -> "/Tarvo Secure.debuglog.shm". Under a
// test root the name also carries a tag derived from that root, so separate
// test runs never share an object with each other or with a real installation.
std::string SharedMemoryName(std::string_view fixedName);

// The folder of the program's own resources (message catalogs, version file):
// "share/TarvoApplicationLauncher" under the parent of the running
// executable's folder, so "<prefix>/bin/TarvoApplicationLauncher" finds
// "<prefix>/share/TarvoApplicationLauncher". Taken from /proc/self/exe, so a
// build tree, which mirrors that layout, works without installing. Empty when
// the executable's path cannot be read.
std::string ResourceDirectory();

// The folder of the program's loadable modules (the GTK dialogs):
// "lib/TarvoApplicationLauncher" under the same parent. Empty when the
// executable's path cannot be read.
std::string ModuleDirectory();

// The active test root, or empty when none is in effect.
std::string TestRoot();

}  // namespace tarvo::paths
