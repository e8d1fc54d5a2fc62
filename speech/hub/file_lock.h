#pragma once
// An exclusive lock on a file (flock), held while the object lives, so that
// two processes never write the same model's files at once. flock is also
// what the hub's Python client locks its blobs with.

#include "common/cancellation.h"
#include "speech/hub/unique_fd.h"
#include "speech/result.h"

#include <string>

namespace tolvo::speech::hub {

class FileLock {
 public:
  // Creates `path` (and its folder) if needed and waits for the lock,
  // however long another holder keeps it; gives up when `cancellation`
  // fires (looked at every kLockPollMs).
  static Result<FileLock> acquire(const std::string& path, const Cancellation* cancellation);

  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

inline constexpr int kLockPollMs = 50;

}  // namespace tolvo::speech::hub
