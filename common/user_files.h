#pragma once
// The user's own folders and files: where per-user state and caches live
// (the XDG base folders), folders only the user may enter, and files
// written whole or not at all. For the helper's mute state and the speech
// programs' model cache.

#include <string>
#include <string_view>

namespace tolvo {

// The user's home folder: $HOME when set, else the password database's;
// empty when neither is known.
std::string homeFolder();

// An XDG base folder: `variable` (such as "XDG_CACHE_HOME") when it holds
// an absolute path, else `homeRelative` (such as ".cache") in the home
// folder; empty when neither is known.
std::string xdgFolder(const char* variable, const char* homeRelative);

// Creates `folder` and its missing parents, each with mode 0700: what is
// kept there is the user's own. Failures are left to the write that
// follows.
void createPrivateFolders(const std::string& folder);

// Writes `text` to a new file (mode 0600) beside `path`, flushed to disk,
// and moves it into place, so that `path` is never seen half-written.
// False, with nothing left behind, when any step fails.
bool writeAtomically(const std::string& path, std::string_view text);

}  // namespace tolvo
