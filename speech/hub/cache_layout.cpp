#include "speech/hub/cache_layout.h"

#include "common/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace tolvo::speech::hub {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCommitHexDigits = 40;
// The longest ref file read; a commit is 40 characters.
constexpr size_t kMaxRefBytes = 256;

std::vector<std::string> partsOf(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '/')) parts.push_back(part);
  if (!path.empty() && path.back() == '/') parts.push_back("");
  return parts;
}

bool isRepoPart(const std::string& part) {
  if (part.empty() || part.front() == '.' || part.front() == '-') return false;
  for (unsigned char c : part)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  return part.find("..") == std::string::npos;
}

bool isPlainRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
  for (const std::string& part : partsOf(path))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string repoFolderName(const std::string& repo) {
  std::string name = "models--";
  for (char c : repo) {
    if (c == '/')
      name += "--";
    else
      name += c;
  }
  return name;
}

std::string systemError(const std::string& what, const std::error_code& error) {
  return what + ": " + error.message();
}

}  // namespace

bool isRepoName(const std::string& repo) {
  const std::vector<std::string> parts = partsOf(repo);
  if (parts.empty() || parts.size() > 2) return false;
  for (const std::string& part : parts)
    if (!isRepoPart(part)) return false;
  return true;
}

bool isRepoFile(const std::string& file) { return isPlainRelativePath(file); }

bool isRevisionName(const std::string& revision) { return isPlainRelativePath(revision); }

bool isCommitHash(const std::string& text) {
  if (text.size() != kCommitHexDigits) return false;
  for (unsigned char c : text)
    if (!std::isxdigit(c)) return false;
  return true;
}

std::string repoFolder(const std::string& cacheDir, const std::string& repo) {
  return cacheDir + "/" + repoFolderName(repo);
}

std::string repoLockFolder(const std::string& cacheDir, const std::string& repo) {
  return cacheDir + "/.locks/" + repoFolderName(repo);
}

std::string blobPath(const std::string& repoDir, const std::string& etag) {
  return repoDir + "/blobs/" + etag;
}

std::string snapshotFolder(const std::string& repoDir, const std::string& commit) {
  return repoDir + "/snapshots/" + commit;
}

std::optional<std::string> commitOf(const std::string& repoDir, const std::string& revision) {
  if (!isRevisionName(revision)) return std::nullopt;
  // A ref that is not a regular file (a FIFO would block the read for good)
  // is no ref.
  const OpenedFile ref = openRegularFile(repoDir + "/refs/" + revision);
  if (ref.fd >= 0) {
    std::string text(kMaxRefBytes, '\0');
    size_t length = 0;
    while (length < text.size()) {
      const ssize_t n = ::read(ref.fd, text.data() + length, text.size() - length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      length += static_cast<size_t>(n);
    }
    ::close(ref.fd);
    text.resize(length);
    const std::string commit = trimmed(text);
    if (isRevisionName(commit) && commit.find('/') == std::string::npos) return commit;
    return std::nullopt;
  }
  if (isCommitHash(revision)) return revision;
  return std::nullopt;
}

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<Error> linkSnapshot(const std::string& repoDir, const std::string& commit,
                                  const std::string& file, const std::string& etag) {
  const fs::path link = fs::path(snapshotFolder(repoDir, commit)) / file;
  std::error_code error;
  fs::create_directories(link.parent_path(), error);
  if (error) return Error{systemError("cannot write " + link.parent_path().string(), error)};
  // From snapshots/<commit>/<dirs of file>/ back up to the repository's folder.
  std::string target = "../../";
  for (size_t slashes = std::count(file.begin(), file.end(), '/'); slashes > 0; --slashes)
    target += "../";
  target += "blobs/" + etag;
  const std::string temporary = link.string() + ".link-" + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  if (::symlink(target.c_str(), temporary.c_str()) != 0 ||
      ::rename(temporary.c_str(), link.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    return Error{"cannot write " + link.string() + ": " + why};
  }
  return std::nullopt;
}

std::optional<Error> writeRef(const std::string& repoDir, const std::string& revision,
                              const std::string& commit) {
  const fs::path ref = fs::path(repoDir) / "refs" / revision;
  std::error_code error;
  fs::create_directories(ref.parent_path(), error);
  if (error) return Error{systemError("cannot write " + ref.parent_path().string(), error)};
  const std::string temporary = ref.string() + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << commit;
    out.close();
    if (!out) {
      ::unlink(temporary.c_str());
      return Error{"cannot write " + ref.string()};
    }
  }
  if (::rename(temporary.c_str(), ref.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    return Error{"cannot write " + ref.string() + ": " + why};
  }
  return std::nullopt;
}

}  // namespace tolvo::speech::hub
