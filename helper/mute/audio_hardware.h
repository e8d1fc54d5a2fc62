#pragma once
// The sound output services that "mute on" and "mute off" rely on: the
// default output device, and that device's mute switch and main volume.
// Every failure of the sound system shows as a false or absent result.

#include <cstdint>
#include <optional>
#include <string>

namespace tolvo::helper {

enum class AudioProperty { mute, volume };

struct AudioHardware {
  virtual ~AudioHardware() = default;
  // The default output device at this moment, or absent. Any value,
  // including 0, names a real device.
  virtual std::optional<uint32_t> defaultOutputDevice() = 0;
  // The device's name in the sound system (PulseAudio's sink name, which,
  // unlike the number, stays the same across restarts), or absent.
  virtual std::optional<std::string> deviceName(uint32_t device) = 0;
  // True when the device has the property and it can be set.
  virtual bool settable(uint32_t device, AudioProperty property) = 0;
  // The mute switch (true = muted), or absent when it cannot be read.
  virtual std::optional<bool> getMute(uint32_t device) = 0;
  // Sets the mute switch when it is settable; true on success.
  virtual bool setMute(uint32_t device, bool muted) = 0;
  // The main volume as a fraction of full scale, or absent.
  virtual std::optional<float> getVolume(uint32_t device) = 0;
  // Sets the main volume (clamped to 0..1) when it is settable; true on
  // success. Not a number sets nothing and gives false.
  virtual bool setVolume(uint32_t device, float volume) = 0;
};

// PulseAudio (or PipeWire's pulse server): the default sink, its mute
// switch and its volume (the loudest channel as a fraction of the normal
// volume; setting scales all channels, keeping the balance). Connects on
// first use without starting a server; each request waits at most
// kPulseRequestSeconds.
class PulseAudioHardware final : public AudioHardware {
 public:
  static constexpr double kPulseRequestSeconds = 2.0;
  PulseAudioHardware();
  ~PulseAudioHardware() override;
  std::optional<uint32_t> defaultOutputDevice() override;
  std::optional<std::string> deviceName(uint32_t device) override;
  bool settable(uint32_t device, AudioProperty property) override;
  std::optional<bool> getMute(uint32_t device) override;
  bool setMute(uint32_t device, bool muted) override;
  std::optional<float> getVolume(uint32_t device) override;
  bool setVolume(uint32_t device, float volume) override;

  // The connection to the sound server (opaque outside the backend).
  struct Connection;

 private:
  Connection* connection();
  Connection* connection_ = nullptr;
  bool connectFailed_ = false;
};

}  // namespace tolvo::helper
