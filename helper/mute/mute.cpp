#include "helper/mute/mute.h"

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/regular_file.h"
#include "common/user_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace tolvo::helper {

namespace {

constexpr const char* kNoDevice = "No default output device";
constexpr const char* kCannotMute = "The output device cannot be muted";
constexpr const char* kMuteFailed = "Could not mute the output device";
constexpr const char* kRestoreFailed = "Could not restore the output device";

// The most a state file may hold; it needs about 150 bytes, so anything
// larger is not ours.
constexpr size_t kMaxStateBytes = 64 * 1024;

// The bytes of the state file when it is a regular file of this user of at
// most kMaxStateBytes. A symlink, a FIFO or device (openRegularFile neither
// follows nor blocks on them), a folder, another user's
// file or a larger file give nothing: "unreadable", like a missing file.
std::optional<std::string> readStateBytes(const std::string& path) {
  const OpenedFile opened = openRegularFile(path, {.followLinks = false});
  if (opened.fd < 0) return std::nullopt;
  const int fd = opened.fd;
  bool ok = opened.owner == ::geteuid() && opened.size <= kMaxStateBytes;
  // One byte more than the bound, so that a file that grew since fstat shows.
  std::string bytes(ok ? kMaxStateBytes + 1 : 0, '\0');
  size_t got = 0;
  while (ok && got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok || got > kMaxStateBytes) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

// The state object in the file, when the file reads, parses and holds an object.
std::optional<nlohmann::json> readState(const std::string& path) {
  const auto bytes = readStateBytes(path);
  if (!bytes) return std::nullopt;
  auto value = json::read(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// A stored volume as a 32-bit float. The device takes 0..1 only, so values
// beyond float's range are brought into it first instead of overflowing the
// conversion.
std::optional<float> storedVolume(const nlohmann::json& state) {
  const auto it = state.find("volume");
  if (it == state.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (v > 1.0) return 1.0f;
  if (v < 0.0) return 0.0f;
  return static_cast<float>(v);
}

std::optional<bool> storedBool(const nlohmann::json& state, const char* key) {
  const auto it = state.find(key);
  if (it == state.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

std::string muteStatePath() {
  std::string base = xdgFolder("XDG_STATE_HOME", ".local/state");
  // Without a known home the folder is taken from the file system's root.
  if (base.empty()) base = "/.local/state";
  return (std::filesystem::path(base) / "Tolvo" / "mute-state.json").string();
}

std::string iso8601Now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

MuteOutcome muteOnOutcome(AudioHardware& hw, const std::string& statePath) {
  const auto device = hw.defaultOutputDevice();
  if (!device) return std::string(kNoDevice);
  const auto wasMutedNow = hw.getMute(*device);
  const auto volumeNow = hw.getVolume(*device);
  const bool canMute = hw.settable(*device, AudioProperty::mute);
  const bool canVolume = hw.settable(*device, AudioProperty::volume);
  if (!canMute && !canVolume) return std::string(kCannotMute);

  bool wasMuted = wasMutedNow.value_or(false);
  bool saved = false;
  if (const auto existing = readState(statePath)) {
    // An existing state always wins: it holds the settings from before the
    // first "mute on", which "mute off" must return to.
    wasMuted = storedBool(*existing, "wasMuted").value_or(wasMuted);
  } else {
    nlohmann::json state = {{"wasMuted", wasMuted},
                            {"device", *device},
                            {"method", canMute ? "mute" : "volume"},
                            {"savedAt", iso8601Now()}};
    if (volumeNow) state["volume"] = static_cast<double>(*volumeNow);
    // The number alone is ambiguous on Linux (PulseAudio's first sink is 0,
    // which reads as "none" elsewhere) and changes when the server restarts.
    if (const auto name = hw.deviceName(*device)) state["sink"] = *name;
    createPrivateFolders(std::filesystem::path(statePath).parent_path().string());
    const auto text = json::write(state);
    saved = text && writeAtomically(statePath, *text);
  }

  const bool silenced = canMute ? hw.setMute(*device, true) : hw.setVolume(*device, 0.0f);
  if (!silenced) return std::string(kMuteFailed);
  return Answer{{"ok", true}, {"wasMuted", wasMuted}, {"saved", saved},
                {"method", canMute ? "mute" : "volume"}};
}

MuteOutcome muteOffOutcome(AudioHardware& hw, const std::string& statePath) {
  const auto state = readState(statePath);
  if (!state) return Answer{{"ok", true}, {"restored", false}};
  const auto device = hw.defaultOutputDevice();
  if (!device) return std::string(kNoDevice);

  const bool wasMuted = storedBool(*state, "wasMuted").value_or(false);
  const auto methodIt = state->find("method");
  const std::string method =
      methodIt != state->end() && methodIt->is_string() ? methodIt->get<std::string>() : "mute";
  const auto volume = storedVolume(*state);

  bool restored = false;
  if (method == "volume") {
    restored = volume && hw.setVolume(*device, *volume);
    if (hw.settable(*device, AudioProperty::mute)) (void)hw.setMute(*device, wasMuted);
  } else if (hw.setMute(*device, wasMuted)) {
    restored = true;
  } else if (volume && !wasMuted) {
    restored = hw.setVolume(*device, *volume);
  }
  std::error_code ignored;
  std::filesystem::remove(statePath, ignored);
  if (!restored) return std::string(kRestoreFailed);
  return Answer{{"ok", true}, {"restored", true}, {"wasMuted", wasMuted}};
}

namespace {
void finish(const MuteOutcome& outcome) {
  if (const auto* error = std::get_if<std::string>(&outcome)) fail(*error);
  emit(std::get<Answer>(outcome));
}
}  // namespace

void muteOn(AudioHardware& hardware) { finish(muteOnOutcome(hardware, muteStatePath())); }
void muteOff(AudioHardware& hardware) { finish(muteOffOutcome(hardware, muteStatePath())); }

}  // namespace tolvo::helper
