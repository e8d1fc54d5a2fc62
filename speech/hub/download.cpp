// Finding installed models and downloading missing ones into the hub's
// cache layout.

#include "speech/hub/cache_layout.h"
#include "speech/hub/digest.h"
#include "speech/hub/file_lock.h"
#include "speech/hub/hub.h"
#include "speech/hub/hub_http.h"
#include "speech/hub/messages.h"
#include "speech/hub/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <system_error>

namespace tolvo::speech::hub {

namespace fs = std::filesystem;

namespace {

// A chain of redirects longer than this is a loop or a broken server.
constexpr int kMaxRedirects = 10;
// Timeouts beyond a day are read as "no practical bound" (the caller's
// watchdog then bounds the wait); this also keeps huge values from
// overflowing when turned into milliseconds.
constexpr double kMaxTimeoutSeconds = 24 * 3600;
constexpr double kMinTimeoutSeconds = 0.001;
// The smallest rise of the fraction that is reported.
constexpr double kProgressStep = 0.001;
constexpr const char* kFolderForms = "a path starting with /, ./, ../ or ~/";

long milliseconds(double seconds) {
  const double bounded = std::clamp(std::isfinite(seconds) ? seconds : kMaxTimeoutSeconds,
                                    kMinTimeoutSeconds, kMaxTimeoutSeconds);
  return static_cast<long>(std::llround(bounded * 1000));
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// Percent-encodes all but the unreserved characters; with `keepSlashes`,
// '/' stays (a path of folders).
std::string urlEncoded(const std::string& text, bool keepSlashes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (keepSlashes && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

// The checksum in an ETag: without W/, quotes and spaces, in lower case.
std::string etagValue(std::string etag) {
  auto trim = [](std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    s = first == std::string::npos ? "" : s.substr(first, s.find_last_not_of(" \t") - first + 1);
  };
  trim(etag);
  if (etag.rfind("W/", 0) == 0) etag = etag.substr(2);
  trim(etag);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    etag = etag.substr(1, etag.size() - 2);
  std::transform(etag.begin(), etag.end(), etag.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return etag;
}

// A size or offset in a header: decimal digits, at most what a file can
// hold (off_t); anything else is no size, lest a number past 64 bits wrap
// round to a small one.
std::optional<uint64_t> sizeValue(const std::string* text) {
  if (!text || text->empty()) return std::nullopt;
  uint64_t value = 0;
  for (unsigned char c : *text) {
    if (!std::isdigit(c)) return std::nullopt;
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  if (value > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return std::nullopt;
  return value;
}

// The first byte of a Content-Range "bytes START-END/TOTAL".
std::optional<uint64_t> rangeStart(const std::string* contentRange) {
  if (!contentRange || contentRange->rfind("bytes ", 0) != 0) return std::nullopt;
  const std::string rest = contentRange->substr(6);
  const std::string start = rest.substr(0, rest.find('-'));
  return sizeValue(&start);
}

// The size of a regular file at `path` (links followed); 0 when none.
uint64_t fileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<uint64_t>(info.st_size);
}

// What failed writing `path` in the cache at `cacheDir` (errno `error`),
// said so that a user knows what to do.
Error writeError(const std::string& path, int error, const std::string& cacheDir) {
  if (error == ENOSPC || error == EDQUOT) return Error{"not enough disk space in " + cacheDir};
  return Error{"cannot write " + path + ": " + std::strerror(error)};
}

struct FileInfo {
  std::string file;
  std::string etag;
  ChecksumKind kind = ChecksumKind::sha256;
  std::optional<uint64_t> size;
};

// The fraction reported to the caller: bytes on disk over the bytes of all
// blobs, only rising, in steps of at least kProgressStep, 1.0 only at the
// end.
class Progress {
 public:
  // `done` bytes are on disk already; they are not a change to report.
  Progress(const ProgressHandler& handler, uint64_t total, uint64_t done)
      : handler_(handler), total_(total), done_(static_cast<int64_t>(done)) {
    if (total_ > 0)
      reported_ = std::min(static_cast<double>(done) / static_cast<double>(total_), 1.0);
  }
  void add(int64_t bytes) {
    done_ += bytes;
    if (!handler_ || total_ == 0) return;
    const double fraction =
        static_cast<double>(std::max<int64_t>(done_, 0)) / static_cast<double>(total_);
    if (fraction >= 1.0 || fraction - reported_ < kProgressStep) return;
    reported_ = fraction;
    handler_(fraction);
  }
  void finish() {
    if (handler_) handler_(1.0);
  }

 private:
  const ProgressHandler& handler_;
  uint64_t total_;
  int64_t done_ = 0;
  double reported_ = 0;
};

class Downloader {
 public:
  Downloader(const Settings& settings, const ModelName& model, const Cancellation* cancellation)
      : settings_(settings),
        model_(model),
        cancellation_(cancellation),
        repoDir_(repoFolder(settings.cacheDir, model.repo)),
        endpointOrigin_(originOf(settings.endpoint)) {}

  std::optional<std::string> transferProblem() const { return http_.problem(); }

  // The file's checksum, size and, through `commit` (when still empty), the
  // commit `revision` names.
  Result<FileInfo> fileInfo(const std::string& revision, const std::string& file,
                            std::string& commit);

  // Puts the blob of `info` into blobs/, downloading what is missing;
  // `counted` is how many of its bytes `progress` has already.
  std::optional<Error> fetchBlob(const FileInfo& info, const std::string& commit,
                                 Progress& progress, uint64_t& counted);

  // The bytes of the blob of `info` on disk now (whole or partial).
  uint64_t bytesOnDisk(const FileInfo& info) const {
    const std::string blob = blobPath(repoDir_, info.etag);
    if (isRegularFile(blob)) return info.size.value_or(fileSize(blob));
    const uint64_t partial = fileSize(blob + ".incomplete");
    return info.size ? std::min(partial, *info.size) : partial;
  }

  const std::string& repoDir() const { return repoDir_; }

 private:
  std::string fileUrl(const std::string& revision, const std::string& file) const {
    return settings_.endpoint + "/" + model_.repo + "/resolve/" + urlEncoded(revision, false) +
           "/" + urlEncoded(file, true);
  }
  // The token goes only to the endpoint itself, never to a host that a
  // redirect leads to.
  std::optional<std::string> tokenFor(const std::string& url) const {
    if (!settings_.token || !endpointOrigin_ || originOf(url) != endpointOrigin_)
      return std::nullopt;
    return settings_.token;
  }
  Error transferError(const HttpOutcome& outcome, const std::string& url, const std::string& file,
                      bool metadata) const;
  Error statusError(long status, const HttpAnswer& answer, const std::string& file,
                    const std::string& revision) const;
  std::optional<Error> getInto(const FileInfo& info, const std::string& commit, int fd,
                               const std::string& partial, uint64_t& have, Progress& progress,
                               uint64_t& counted);

  const Settings& settings_;
  const ModelName& model_;
  const Cancellation* cancellation_;
  std::string repoDir_;
  std::optional<std::string> endpointOrigin_;
  HttpClient http_;
};

Error Downloader::transferError(const HttpOutcome& outcome, const std::string& url,
                                const std::string& file, bool metadata) const {
  const std::string host = hostOf(url);
  switch (outcome.failure) {
    case HttpFailure::cannotConnect: return Error{"cannot reach " + host + ": " + outcome.error};
    case HttpFailure::timedOut:
      if (metadata)
        return Error{"the hub at " + host + " did not answer within " +
                     secondsText(settings_.metadataTimeoutSeconds) + " s"};
      // A download's only time bound is the stall timeout (its connect
      // timeout included).
      [[fallthrough]];
    case HttpFailure::stalled:
      return Error{"the download of " + file + " from " + host + " received nothing for " +
                   secondsText(settings_.stallTimeoutSeconds) + " s"};
    case HttpFailure::broken:
      if (metadata) return Error{"the connection to " + host + " broke: " + outcome.error};
      return Error{"the download of " + file + " from " + host + " broke off (" + outcome.error +
                   "); running it again resumes it"};
    case HttpFailure::cancelled: return Error{kCancelledMessage};
    default: return Error{"cannot download " + file + " from " + host + ": " + outcome.error};
  }
}

Error Downloader::statusError(long status, const HttpAnswer& answer, const std::string& file,
                              const std::string& revision) const {
  const std::string code = " (HTTP " + std::to_string(status) + ")";
  const std::string& repo = model_.repo;
  const std::string& endpoint = settings_.endpoint;
  if (status == 404) {
    const std::string* kind = answer.header("x-error-code");
    if (kind && *kind == "RepoNotFound")
      return Error{"model " + repo + " not found on " + endpoint + code};
    if (kind && *kind == "RevisionNotFound")
      return Error{"model " + repo + " has no revision " + revision + " on " + endpoint + code};
    if (kind && *kind == "EntryNotFound")
      return Error{"model " + repo + " has no file " + file + " on " + endpoint + code};
    return Error{"model " + repo + " or its file " + file + " not found on " + endpoint + code};
  }
  if (status == 401 || status == 403) {
    if (settings_.token)
      return Error{"model " + repo + " on " + endpoint +
                   " is private, gated or missing, and the token given (HF_TOKEN) may not read it" +
                   code};
    return Error{"model " + repo + " on " + endpoint +
                 " is private, gated or missing; a token that may read it goes in HF_TOKEN" + code};
  }
  return Error{"the hub at " + endpoint + " answered HTTP " + std::to_string(status) + " for " +
               file + " of model " + repo};
}

Result<FileInfo> Downloader::fileInfo(const std::string& revision, const std::string& file,
                                      std::string& commit) {
  std::string url = fileUrl(revision, file);
  HttpAnswer answer;
  for (int hop = 0;; ++hop) {
    if (hop > kMaxRedirects)
      return Error{"the hub at " + settings_.endpoint + " redirects " + file + " in a loop"};
    HttpRequest request;
    request.url = url;
    request.headOnly = true;
    request.bearerToken = tokenFor(url);
    request.timeoutMs = milliseconds(settings_.metadataTimeoutSeconds);
    HttpOutcome outcome = http_.perform(request, cancellation_);
    if (!outcome.ok()) return transferError(outcome, url, file, true);
    answer = std::move(outcome.answer);
    const long status = answer.status;
    if (status >= 300 && status < 400) {
      // A redirect within the hub (a renamed repository) is followed; one
      // to the file store elsewhere carries the blob's facts itself.
      const bool withinHub =
          answer.redirectUrl && endpointOrigin_ && originOf(*answer.redirectUrl) == endpointOrigin_;
      if (withinHub && !answer.header("x-linked-etag")) {
        url = *answer.redirectUrl;
        continue;
      }
      break;
    }
    if (status >= 200 && status < 300) break;
    return statusError(status, answer, file, revision);
  }

  if (commit.empty()) {
    if (const std::string* named = answer.header("x-repo-commit"); named && !named->empty()) {
      commit = *named;
    } else if (isCommitHash(revision)) {
      commit = revision;
    } else {
      return Error{"the hub at " + settings_.endpoint + " did not name the commit of model " +
                   model_.repo + " (no X-Repo-Commit)"};
    }
    if (!isRevisionName(commit) || commit.find('/') != std::string::npos)
      return Error{"the hub at " + settings_.endpoint +
                   " named a commit that is not one: " + commit};
  }

  FileInfo info;
  info.file = file;
  const std::string* linked = answer.header("x-linked-etag");
  const std::string* plain = answer.header("etag");
  info.etag = etagValue(linked ? *linked : plain ? *plain : "");
  const auto kind = checksumKindOf(info.etag);
  if (!kind)
    return Error{"the hub gave no checksum for " + file + " of model " + model_.repo +
                 ", so it was not installed"};
  info.kind = *kind;
  info.size = sizeValue(answer.header("x-linked-size"));
  if (!info.size && answer.status >= 200 && answer.status < 300)
    info.size = sizeValue(answer.header("content-length"));
  return info;
}

std::optional<Error> Downloader::getInto(const FileInfo& info, const std::string& commit, int fd,
                                         const std::string& partial, uint64_t& have,
                                         Progress& progress, uint64_t& counted) {
  std::optional<Error> sinkError;
  BodySink sink;
  sink.begin = [&](const HttpAnswer& answer) {
    if (answer.status == 206) {
      if (rangeStart(answer.header("content-range")) == have) return true;
      sinkError =
          Error{"the hub answered the resumed download of " + info.file + " with the wrong part"};
      return false;
    }
    // The whole file from its start: what was there is dropped.
    if (have > 0) {
      if (::ftruncate(fd, 0) != 0) {
        sinkError = writeError(partial, errno, settings_.cacheDir);
        return false;
      }
      progress.add(-static_cast<int64_t>(counted));
      counted = 0;
      have = 0;
    }
    return true;
  };
  sink.write = [&](const char* data, size_t size) {
    // A body longer than the file is wrong whatever it holds: it is not
    // let fill the disk.
    if (info.size && have + size > *info.size) {
      ::unlink(partial.c_str());
      sinkError = Error{"the hub sent more of " + info.file + " than its size, " +
                        std::to_string(*info.size) + " bytes"};
      return false;
    }
    size_t written = 0;
    while (written < size) {
      const ssize_t n = ::write(fd, data + written, size - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of nothing is what a full disk does to some file systems.
        sinkError = writeError(partial, n < 0 ? errno : ENOSPC, settings_.cacheDir);
        return false;
      }
      written += static_cast<size_t>(n);
    }
    have += size;
    counted += size;
    progress.add(static_cast<int64_t>(size));
    return true;
  };

  std::string url = fileUrl(commit, info.file);
  for (int hop = 0;; ++hop) {
    if (hop > kMaxRedirects)
      return Error{"the hub at " + settings_.endpoint + " redirects " + info.file + " in a loop"};
    HttpRequest request;
    request.url = url;
    if (have > 0) request.headers.push_back("Range: bytes=" + std::to_string(have) + "-");
    request.bearerToken = tokenFor(url);
    request.stallMs = milliseconds(settings_.stallTimeoutSeconds);
    request.sink = &sink;
    const HttpOutcome outcome = http_.perform(request, cancellation_);
    if (outcome.failure == HttpFailure::refused && sinkError) return sinkError;
    if (!outcome.ok()) return transferError(outcome, url, info.file, false);
    const long status = outcome.answer.status;
    if (status >= 300 && status < 400 && outcome.answer.redirectUrl) {
      url = *outcome.answer.redirectUrl;
      continue;
    }
    // 416: the part on disk reaches the end already; it is whole or wrong,
    // which the checksum tells.
    if ((status >= 200 && status < 300) || status == 416) return std::nullopt;
    return statusError(status, outcome.answer, info.file, commit);
  }
}

std::optional<Error> Downloader::fetchBlob(const FileInfo& info, const std::string& commit,
                                           Progress& progress, uint64_t& counted) {
  const std::string blob = blobPath(repoDir_, info.etag);
  const std::string partial = blob + ".incomplete";
  auto blobLock = FileLock::acquire(
      repoLockFolder(settings_.cacheDir, model_.repo) + "/" + info.etag + ".lock", cancellation_);
  if (!blobLock) return blobLock.error();
  const auto settle = [&](uint64_t bytes) {
    progress.add(static_cast<int64_t>(bytes) - static_cast<int64_t>(counted));
    counted = bytes;
  };
  // Another program (the hub's own client) may have put it there meanwhile.
  if (isRegularFile(blob)) {
    settle(info.size.value_or(counted));
    return std::nullopt;
  }

  uint64_t have = fileSize(partial);
  // More than the whole file is wrong whatever it holds.
  if (info.size && have > *info.size) {
    ::unlink(partial.c_str());
    have = 0;
  }
  settle(have);
  if (!info.size || have < *info.size) {
    UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.valid()) return writeError(partial, errno, settings_.cacheDir);
    if (auto error = getInto(info, commit, fd.get(), partial, have, progress, counted))
      return error;
    if (!fd.close()) return writeError(partial, errno, settings_.cacheDir);
  }

  const Error mismatch{"the downloaded file " + info.file + " does not match its checksum"};
  if (info.size && fileSize(partial) != *info.size) {
    ::unlink(partial.c_str());
    settle(0);
    return mismatch;
  }
  auto checksum = fileChecksum(partial, info.kind);
  if (!checksum) return checksum.error();
  if (*checksum != info.etag) {
    ::unlink(partial.c_str());
    settle(0);
    return mismatch;
  }
  if (::rename(partial.c_str(), blob.c_str()) != 0)
    return writeError(blob, errno, settings_.cacheDir);
  settle(info.size.value_or(fileSize(blob)));
  return std::nullopt;
}

std::optional<Error> checkNames(const ModelName& model, const std::vector<std::string>& files) {
  if (!isRepoName(model.repo))
    return Error{"\"" + model.repo + "\" is neither a model of the hub (ORG/NAME) nor a folder (" +
                 kFolderForms + ")"};
  if (!isRevisionName(model.revision)) return Error{"\"" + model.revision + "\" is not a revision"};
  if (files.empty()) return Error{"no files of model " + model.repo + " were asked for"};
  for (const std::string& file : files)
    if (!isRepoFile(file)) return Error{"\"" + file + "\" is not a file name of a model"};
  return std::nullopt;
}

}  // namespace

std::optional<std::string> installedFolder(const Settings& settings, const ModelName& model,
                                           const std::vector<std::string>& files) {
  if (model.isFolder()) {
    for (const std::string& file : files)
      if (!isRepoFile(file) || !isRegularFile(model.folder + "/" + file)) return std::nullopt;
    return model.folder;
  }
  if (settings.cacheDir.empty() || !isRepoName(model.repo)) return std::nullopt;
  const std::string repoDir = repoFolder(settings.cacheDir, model.repo);
  const auto commit = commitOf(repoDir, model.revision);
  if (!commit) return std::nullopt;
  const std::string snapshot = snapshotFolder(repoDir, *commit);
  std::error_code error;
  if (!fs::is_directory(snapshot, error)) return std::nullopt;
  for (const std::string& file : files)
    if (!isRepoFile(file) || !isRegularFile(snapshot + "/" + file)) return std::nullopt;
  return snapshot;
}

Result<std::string> download(const Settings& settings, const ModelName& model,
                             const std::vector<std::string>& files, const ProgressHandler& progress,
                             const Cancellation* cancellation) {
  if (model.isFolder()) {
    for (const std::string& file : files)
      if (!isRepoFile(file) || !isRegularFile(model.folder + "/" + file))
        return Error{"the model folder " + model.folder + " has no file " + file};
    return model.folder;
  }
  if (auto problem = checkNames(model, files)) return *problem;
  if (auto folder = installedFolder(settings, model, files)) return *folder;
  if (settings.offline)
    return Error{"the model " + model.repo + " is not in the cache and HF_HUB_OFFLINE is set"};
  if (settings.cacheDir.empty())
    return Error{"no cache folder for models (HF_HUB_CACHE, HF_HOME, HOME)"};

  Downloader downloader(settings, model, cancellation);
  const std::string& repoDir = downloader.repoDir();
  std::error_code error;
  fs::create_directories(repoDir + "/blobs", error);
  if (error) return writeError(repoDir + "/blobs", error.value(), settings.cacheDir);
  // Another process may be downloading this model: wait for it, then take
  // what it installed.
  auto lock = FileLock::acquire(repoDir + "/.lock", cancellation);
  if (!lock) return lock.error();
  if (auto folder = installedFolder(settings, model, files)) return *folder;
  if (auto problem = downloader.transferProblem())
    return Error{"cannot download models: " + *problem};

  std::string commit;
  std::vector<FileInfo> infos;
  for (const std::string& file : files) {
    // The first file names the commit; the others come from that commit,
    // so that a branch moving meanwhile cannot mix two snapshots.
    auto info = downloader.fileInfo(commit.empty() ? model.revision : commit, file, commit);
    if (!info) return info.error();
    infos.push_back(std::move(*info));
  }

  // Each blob once, even when two files share their content.
  std::map<std::string, const FileInfo*> blobs;
  for (const FileInfo& info : infos) blobs.emplace(info.etag, &info);
  uint64_t total = 0;
  uint64_t onDisk = 0;
  std::map<std::string, uint64_t> counted;
  for (const auto& [etag, info] : blobs) {
    total += info->size.value_or(0);
    counted[etag] = downloader.bytesOnDisk(*info);
    onDisk += counted[etag];
  }
  Progress reporter(progress, total, onDisk);
  for (const auto& [etag, info] : blobs)
    if (!isRegularFile(blobPath(repoDir, etag)))
      if (auto problem = downloader.fetchBlob(*info, commit, reporter, counted[etag]))
        return *problem;

  for (const FileInfo& info : infos)
    if (auto problem = linkSnapshot(repoDir, commit, info.file, info.etag)) return *problem;
  if (model.revision != commit)
    if (auto problem = writeRef(repoDir, model.revision, commit)) return *problem;
  reporter.finish();
  return snapshotFolder(repoDir, commit);
}

}  // namespace tolvo::speech::hub
