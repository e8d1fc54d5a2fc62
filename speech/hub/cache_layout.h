#pragma once
// The hub's cache layout on disk, for reading and for writing:
//   <cache>/models--ORG--NAME/blobs/<etag>[.incomplete]
//   <cache>/models--ORG--NAME/snapshots/<commit>/<file> -> ../../blobs/<etag>
//   <cache>/models--ORG--NAME/refs/<revision>
// and the names that may go into it. Nothing here uses the network.

#include "speech/result.h"

#include <optional>
#include <string>

namespace tolvo::speech::hub {

// A hub repository name: "NAME" or "ORG/NAME", each part of letters,
// digits, '-', '_' and '.', not starting with '.' or '-'.
bool isRepoName(const std::string& repo);
// A file of a repository: a relative path of non-empty parts, none of
// them "." or "..".
bool isRepoFile(const std::string& file);
// A revision that can be a file name under refs/: non-empty, no part "."
// or "..", no leading '/'.
bool isRevisionName(const std::string& revision);
// 40 hex digits: a commit, which names its snapshot without a ref.
bool isCommitHash(const std::string& text);

// <cache>/models--ORG--NAME.
std::string repoFolder(const std::string& cacheDir, const std::string& repo);
// <cache>/.locks/models--ORG--NAME: where the hub's client locks blobs.
std::string repoLockFolder(const std::string& cacheDir, const std::string& repo);
std::string blobPath(const std::string& repoDir, const std::string& etag);
std::string snapshotFolder(const std::string& repoDir, const std::string& commit);

// The commit refs/<revision> names (trimmed), the revision itself when it
// is a commit, or none.
std::optional<std::string> commitOf(const std::string& repoDir, const std::string& revision);

// True when `path` is, or links to, a regular file.
bool isRegularFile(const std::string& path);

// Makes snapshots/<commit>/<file> a relative link to blobs/<etag>,
// replacing what was there.
std::optional<Error> linkSnapshot(const std::string& repoDir, const std::string& commit,
                                  const std::string& file, const std::string& etag);
// Writes refs/<revision> = commit (no newline) through a temporary file
// and a rename, so that a reader sees the old or the new commit, whole.
std::optional<Error> writeRef(const std::string& repoDir, const std::string& revision,
                              const std::string& commit);

}  // namespace tolvo::speech::hub
