// The replay file of a self-upgrade and what the program does around an
// upgrade: the request saved before the launcher installer runs is served by
// the next launcher that starts.
#pragma once

#include <optional>
#include <string>

#include "foundation/str.h"

class AppLauncher;

// The largest replay file that is read; a larger one is deleted unread. A
// launch string is a few KiB at most.
inline constexpr size_t kMaxReplayFile = 64u << 10;

// "<supportDir>orvelautoupgrade.params"; supportDir ends with "/".
std::string ReplayFilePath(const std::string& supportDir);
// The replay file of the user's support folder.
std::string ReplayFilePath();

// Creates path and its missing parents, each new folder owner-only (0700).
// True when path is a folder afterwards.
bool MakeOwnerOnlyDirectories(const std::string& path);

// At start-up: the saved request, when the replay file is a regular file of
// ours (never followed through a link) holding at most kMaxReplayFile bytes
// of valid UTF-8, and could be deleted: a request that would stay behind is
// not replayed, else it would run again at every start. The file (or a link
// in its place) is deleted whatever it held.
std::optional<std::string> TakeReplayRequest();

// After the host and certificate checks: upgrades when the launcher is older
// than the gateway, unless the request is itself a replay (an upgrade that
// did not raise our version would otherwise repeat at every start). The
// current request goes on either way; true when an upgrade ran and succeeded.
bool checkAndUpdate(AppLauncher* launcher, const DSStr& launchString, bool replayed);
