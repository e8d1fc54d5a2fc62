#pragma once
// "mute on" records the default output device's mute switch and volume in a
// state file and silences the device; "mute off" puts back what the file
// recorded and removes it. The file is all the two processes share.

#include "helper/frame/output.h"
#include "helper/mute/audio_hardware.h"

#include <string>
#include <variant>

namespace tolvo::helper {

// The state file: "mute-state.json" in the folder "Tolvo" of the user's
// state folder ($XDG_STATE_HOME when absolute, else ~/.local/state).
std::string muteStatePath();

// The answer line, or the failure message.
using MuteOutcome = std::variant<Answer, std::string>;

MuteOutcome muteOnOutcome(AudioHardware& hardware, const std::string& statePath);
MuteOutcome muteOffOutcome(AudioHardware& hardware, const std::string& statePath);

// The commands: write the answer, or fail (status 1).
void muteOn(AudioHardware& hardware);
void muteOff(AudioHardware& hardware);

// The current time as ISO 8601 in UTC to the second, e.g. 2026-12-18T14:50:00Z.
std::string iso8601Now();

}  // namespace tolvo::helper
