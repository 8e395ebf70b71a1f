// Small platform helpers under the setup-client helper, the installer pipeline
// and the launcher: the private download folder, file removal and unpacking,
// per-architecture file names and library replacement.
#pragma once

// Size bound of the path buffers these functions fill.
constexpr int kDSPlatformPathMax = 1024;

// Fills out (at most min(size, 1024) bytes) with the per-user temporary
// folder for downloads and a trailing "/": "SetupClient" in $TMPDIR, else in
// $XDG_RUNTIME_DIR, else in the user's cache folder ($XDG_CACHE_HOME or
// ~/.cache) + "/Tarvo Secure" (only absolute variables count). Never a name in
// the shared /tmp, where one user could create it and so lock out, or feed
// files to, every other. The folder is created 0700 when missing; an existing
// one must be a real directory owned by this user and closed to everyone else.
// Returns the length, or 0 after one log line on failure.
int GetTempPath(int size, char* out);

void Sleep(unsigned ms);

// Removes the file; false for a null or empty path or a failed removal.
bool DeleteFile(const char* path);

// Unzips an archive in place (its first member ends up at path); true also
// when the file is not a Zip archive and is left as it is.
bool uncompressFile(const char* path);

// Writes name with "_" and the machine's architecture name inserted before its
// first "." ("Setup.ext.osx" -> "Setup_x86_64.ext.osx"; a name without "." is
// copied unchanged) to out (1024 bytes). Returns the length, 0 for a null
// argument or a result that does not fit.
int updateFileNameForArchitecture(const char* name, char* out);

// True when this machine is an ARM 64-bit one. Linux runs no translated
// processes, so on any other machine this is false.
bool isRunningOnSilicon();

// True when the program or library at path holds code for this machine.
bool isBinaryValidForCurrentArchitecture(const char* path);

// Replaces folder/fileName with the copy carried by the installed main client
// application, keeping its owner and group. True on success.
bool updateSetupClientLib(const char* fileName, const char* folder);
