#pragma once
// The checksums the hub names its files by: the sha256 of the content (64
// hex digits, large files) and the git blob SHA-1, sha1("blob <size>\0" +
// content) (40 hex digits, small files). Computed with OpenSSL's libcrypto,
// opened on first use.

#include "speech/result.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvo::speech::hub {

enum class ChecksumKind { sha256, gitBlobSha1 };

// The kind of checksum `etag` (already without quotes and W/) is, or none
// when it is neither 64 nor 40 hex digits.
std::optional<ChecksumKind> checksumKindOf(const std::string& etag);

// The checksum of the file at `path` as lower-case hex. Fails when the
// file cannot be read or libcrypto cannot be loaded.
Result<std::string> fileChecksum(const std::string& path, ChecksumKind kind);

}  // namespace tolvo::speech::hub
