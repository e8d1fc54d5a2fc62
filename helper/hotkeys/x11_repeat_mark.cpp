#include "helper/hotkeys/x11_repeat_mark.h"

#include "common/process_start_time.h"
#include "helper/frame/x11_word_property.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

namespace tolvo::helper {

namespace {

constexpr uint32_t kRepeatMarkVersion = 1;
constexpr size_t kOwnerWords = 7;  // pid, start time (2), boot id (4)
constexpr unsigned kMinKeycode = 8, kMaxKeycode = 255;
// Longer than any mark: one entry per keycode.
constexpr long kMaxMarkWords = 1 + kOwnerWords + (kMaxKeycode + 1);

std::array<uint32_t, 4> bootId() {
  std::array<uint32_t, 4> id{};
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string text;
  if (!std::getline(in, text)) return id;
  std::string hex;
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  }
  if (hex.size() != 32) return id;
  for (size_t i = 0; i < 4; ++i) {
    id[i] = static_cast<uint32_t>(std::stoul(hex.substr(8 * i, 8), nullptr, 16));
  }
  return id;
}

std::string markName(uint32_t pid) { return kRepeatMarkPrefix + std::to_string(pid); }

}  // namespace

std::vector<uint32_t> encodeRepeatMark(const RepeatMark& mark) {
  std::vector<uint32_t> values = {kRepeatMarkVersion, mark.owner.pid,
                                  static_cast<uint32_t>(mark.owner.startTime),
                                  static_cast<uint32_t>(mark.owner.startTime >> 32)};
  values.insert(values.end(), mark.owner.bootId.begin(), mark.owner.bootId.end());
  values.insert(values.end(), mark.keycodes.begin(), mark.keycodes.end());
  return values;
}

std::optional<RepeatMark> decodeRepeatMark(const std::vector<uint32_t>& values) {
  if (values.size() < 1 + kOwnerWords || values[0] != kRepeatMarkVersion) return std::nullopt;
  RepeatMark mark;
  mark.owner.pid = values[1];
  mark.owner.startTime = uint64_t{values[2]} | uint64_t{values[3]} << 32;
  for (size_t i = 0; i < 4; ++i) mark.owner.bootId[i] = values[4 + i];
  if (mark.owner.pid == 0) return std::nullopt;
  for (size_t i = 1 + kOwnerWords; i < values.size(); ++i) {
    if (values[i] < kMinKeycode || values[i] > kMaxKeycode) return std::nullopt;
    mark.keycodes.insert(values[i]);
  }
  return mark;
}

RepeatMarkOwner thisProcessAsOwner() {
  RepeatMarkOwner owner;
  owner.pid = static_cast<uint32_t>(::getpid());
  owner.startTime = processStartTime(owner.pid).value_or(0);
  owner.bootId = bootId();
  return owner;
}

bool repeatMarkOwnerMayRun(const RepeatMarkOwner& owner) {
  const auto boot = bootId();
  if (boot == std::array<uint32_t, 4>{} || owner.bootId != boot) return true;
  const auto start = processStartTime(owner.pid);
  return start && *start == owner.startTime;
}

void writeRepeatMark(Display* display, Window root, const std::set<unsigned>& keycodes) {
  static const RepeatMarkOwner self = thisProcessAsOwner();
  const Atom atom = XInternAtom(display, markName(self.pid).c_str(), False);
  writeWordProperty(display, root, atom,
                    keycodes.empty() ? std::vector<uint32_t>{}
                                     : encodeRepeatMark({self, keycodes}));
}

void repairRepeatMarks(Display* display, Window root) {
  int count = 0;
  Atom* atoms = XListProperties(display, root, &count);
  std::map<Atom, RepeatMark> dead;
  std::set<unsigned> keptByTheLiving;
  const std::string_view prefix = kRepeatMarkPrefix;
  std::vector<char*> names(static_cast<size_t>(count), nullptr);
  if (count > 0 && !XGetAtomNames(display, atoms, count, names.data())) names.assign(names.size(), nullptr);
  for (int i = 0; i < count; ++i) {
    char* name = names[static_cast<size_t>(i)];
    const bool ours = name && std::string_view(name).substr(0, prefix.size()) == prefix;
    if (name) XFree(name);
    if (!ours) continue;
    const auto values = readWordProperty(display, root, atoms[i], kMaxMarkWords);
    const auto mark = values ? decodeRepeatMark(*values) : std::nullopt;
    if (!mark) continue;
    if (repeatMarkOwnerMayRun(mark->owner)) {
      keptByTheLiving.insert(mark->keycodes.begin(), mark->keycodes.end());
    } else {
      dead.emplace(atoms[i], *mark);
    }
  }
  if (atoms) XFree(atoms);
  for (const auto& [atom, mark] : dead) {
    for (const unsigned keycode : mark.keycodes) {
      if (keptByTheLiving.count(keycode)) continue;
      XKeyboardControl control{};
      control.key = static_cast<int>(keycode);
      control.auto_repeat_mode = AutoRepeatModeOn;
      XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
    }
    XDeleteProperty(display, root, atom);
  }
  XSync(display, False);
}

}  // namespace tolvo::helper
