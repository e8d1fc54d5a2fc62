#pragma once
// Models from the model hub, in the hub's own cache layout, so that a
// model the hub's Python client fetched is used as it is and the other way
// round:
//   <cache>/models--ORG--NAME/blobs/<etag>
//   <cache>/models--ORG--NAME/snapshots/<commit>/<file> -> ../../blobs/<etag>
//   <cache>/models--ORG--NAME/refs/main   (the commit, no newline)
// <cache> is $HF_HUB_CACHE, else $HF_HOME/hub, else
// $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub.
//
// Files download from $HF_ENDPOINT/<repo>/resolve/<revision>/<file>
// (default endpoint https://huggingface.co) over HTTP or HTTPS, following
// redirects; HF_TOKEN (else the token file the hub's client writes) is
// sent as a bearer token, to the endpoint's own scheme, host and port only
// (never to the host a redirect leads to); HF_HUB_OFFLINE=1 forbids the
// network; HF_HUB_ETAG_TIMEOUT bounds each metadata request and
// HF_HUB_DOWNLOAD_TIMEOUT a transfer that receives nothing.
//
// A download goes to <blob>.incomplete beside its blob, resumes from it
// with a Range request, is checked against the hub's checksum (the sha256
// of X-Linked-Etag/ETag for large files, the git blob SHA-1 of ETag for
// small ones; a file without one is not installed) and is renamed to its
// blob only when whole and right; refs/<revision> is written last. One
// process at a time per model (a lock file, <cache>/models--ORG--NAME/.lock;
// each blob is also locked where the hub's Python client locks it,
// <cache>/.locks/models--ORG--NAME/<etag>.lock); one that waits for
// another's download reports no progress of its own.
//
// libcurl and libcrypto (for the checksums) are opened on the first
// download, not linked: a program whose model is installed never loads
// them.

#include "common/cancellation.h"
#include "speech/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::speech::hub {

struct Settings {
  std::string endpoint = "https://huggingface.co";
  std::string cacheDir;
  std::optional<std::string> token;
  bool offline = false;
  // Each metadata request (one per file) is bounded by this.
  double metadataTimeoutSeconds = 10;
  // A transfer that receives nothing for this long fails. Waiting for
  // another process's download (the lock) is not bounded by it.
  double stallTimeoutSeconds = 10;

  // From the environment as the hub's client reads it: HF_ENDPOINT, the
  // cache folders above, HF_TOKEN (else the file HF_TOKEN_PATH, else
  // $HF_HOME/token, else ~/.cache/huggingface/token), HF_HUB_OFFLINE
  // (1, true, yes or on), HF_HUB_ETAG_TIMEOUT, HF_HUB_DOWNLOAD_TIMEOUT
  // (seconds; a value that is not a positive number keeps the default).
  static Settings fromEnvironment();
};

// A model: a hub repository ("openai/whisper-tiny", optionally
// "openai/whisper-tiny@<revision>") or a local folder (a path starting
// with "/", "./", "../" or "~/", or one of ".", "..", "~"; never written to).
struct ModelName {
  std::string repo;    // empty for a folder
  std::string folder;  // the folder (with "~" expanded), for a local one
  std::string revision = "main";
  static ModelName parse(const std::string& name);
  bool isFolder() const { return !folder.empty(); }
};

// The folder holding every one of `files` of `model` when it is complete
// on this machine (the snapshot refs/<revision> names, or the local
// folder); never touches the network and never writes.
std::optional<std::string> installedFolder(const Settings& settings, const ModelName& model,
                                           const std::vector<std::string>& files);

// Called with the fraction (0..1) of the bytes of all files on disk so far
// (blobs already in the cache count as done), from the downloading thread:
// whenever it rose by at least a thousandth since the last call, and with
// exactly 1.0 once when the download succeeded. The fractions only rise.
// Never called when nothing had to be downloaded, nor while waiting for
// another process's download.
using ProgressHandler = std::function<void(double fraction)>;

// Downloads what is missing of `files` and returns the snapshot folder
// (at once, without the network, when installedFolder has it). Errors say
// what a user can do: no network ("cannot reach <host>: ..."), not found,
// no access, disk full, a checksum that does not match, offline mode, a
// transfer that stalled. A broken, stalled or cancelled transfer keeps its
// .incomplete file for the next call to resume; a wrong one is deleted.
// There is no retry within a call. `cancellation` stops it within about
// 50 ms, also while it waits for another process.
Result<std::string> download(const Settings& settings, const ModelName& model,
                             const std::vector<std::string>& files, const ProgressHandler& progress,
                             const Cancellation* cancellation = nullptr);

}  // namespace tolvo::speech::hub
