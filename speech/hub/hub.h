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
// (default endpoint https://huggingface.co) over HTTPS, following
// redirects; HF_TOKEN (or HF_HUB_TOKEN... as the client reads it) is sent
// as a bearer token; HF_HUB_OFFLINE=1 forbids the network;
// HF_HUB_ETAG_TIMEOUT and HF_HUB_DOWNLOAD_TIMEOUT bound the metadata
// requests and a download that receives nothing.
//
// A download goes to <blob>.incomplete beside its blob, resumes from it
// with a Range request, is checked against the hub's checksum (the sha256
// of X-Linked-Etag/ETag for large files, the git blob SHA-1 of ETag for
// small ones; a file without one is not installed) and is renamed to its
// blob only when whole and right. One process at a time per model (a lock
// file); one that waits for another's download reports no progress of its
// own.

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
  double metadataTimeoutSeconds = 10;
  // A transfer that receives nothing for this long fails.
  double stallTimeoutSeconds = 10;

  // From the environment as the hub's client reads it.
  static Settings fromEnvironment();
};

// A model: a hub repository ("openai/whisper-tiny") or a local folder (a
// path starting with "/", "./", "../" or "~/"; never written to).
struct ModelName {
  std::string repo;      // empty for a folder
  std::string folder;    // the folder, for a local one
  std::string revision = "main";
  static ModelName parse(const std::string& name);
  bool isFolder() const { return !folder.empty(); }
};

// The folder holding every one of `files` of `model` when it is complete
// on this machine (the snapshot refs/<revision> names, or the local
// folder); never touches the network.
std::optional<std::string> installedFolder(const Settings& settings, const ModelName& model,
                                           const std::vector<std::string>& files);

// Called with the fraction (0..1) of the bytes of all files downloaded so
// far, from the downloading thread, after each change.
using ProgressHandler = std::function<void(double fraction)>;

// Downloads what is missing of `files` and returns the snapshot folder.
// Errors say what a user can do (no network, not found, disk full, a
// checksum that does not match, offline mode). `cancellation` may stop it.
Result<std::string> download(const Settings& settings, const ModelName& model,
                             const std::vector<std::string>& files,
                             const ProgressHandler& progress,
                             const Cancellation* cancellation = nullptr);

}  // namespace tolvo::speech::hub
