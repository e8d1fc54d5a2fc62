#pragma once
// The marks of the keys that "keys" streams have bound in sway, shared by
// every stream of the user through one file, $XDG_RUNTIME_DIR/tolvo-sway-keys
// (mode 0600). sway's IPC cannot list bindings, and all streams bind a key
// with the same command, so the file says who still needs a binding:
//
//  - a stream that lets a key go removes the binding only when no other
//    living stream of the same sway holds it;
//  - a stream that was killed (SIGKILL) leaves its marks; the next stream
//    that starts removes the bindings of marks whose owner is dead and
//    that no living stream holds;
//  - a configuration reload removes every binding in sway, so the marks
//    of dead owners are then dropped without unbinding anything.
//
// One line per bound code: "<pid> <start time> <code> <SWAYSOCK>". The
// start time (field 22 of /proc/<pid>/stat) tells a reused pid from the
// owner. The file is locked (flock) from reading until the bindings agree
// with what is written.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::helper {

struct SwayMark {
  int64_t pid = 0;
  uint64_t started = 0;
  int64_t code = 0;
  std::string socket;
  bool operator==(const SwayMark&) const = default;
};

// The marks of a file's text; lines that do not read are dropped.
std::vector<SwayMark> parseSwayMarks(std::string_view text);
std::string formatSwayMarks(const std::vector<SwayMark>& marks);

// A process as the marks name it.
struct MarkOwner {
  int64_t pid = 0;
  uint64_t started = 0;
};

struct MarkUpdate {
  std::vector<SwayMark> marks;  // what the file holds after
  std::set<int64_t> unbind;     // codes of `socket` that no living owner holds any more
};

// The marks after `self` holds exactly `codes` on the sway at `socket`.
// Marks of dead owners (`alive` false) of that sway are dropped; their
// codes are to be unbound unless `bindingsGone` (sway reloaded) or a
// living owner holds them. Codes `self` gave up are to be unbound unless
// another living owner holds them. Marks of other sways are kept while
// their socket exists (`socketExists`).
MarkUpdate updateSwayMarks(const std::vector<SwayMark>& marks, const std::string& socket,
                           const MarkOwner& self, const std::set<int64_t>& codes,
                           bool bindingsGone, const std::function<bool(const MarkOwner&)>& alive,
                           const std::function<bool(const std::string&)>& socketExists);

// This process as an owner, and whether a marked owner still runs.
MarkOwner currentMarkOwner();
bool markOwnerAlive(const MarkOwner& owner);

// The marks file, locked for the object's life. Without XDG_RUNTIME_DIR (or
// when the file cannot be opened) it holds nothing and writes nothing, and
// streams then share no marks.
class SwayMarksFile {
 public:
  SwayMarksFile();
  explicit SwayMarksFile(const std::string& path);
  ~SwayMarksFile();
  SwayMarksFile(const SwayMarksFile&) = delete;
  SwayMarksFile& operator=(const SwayMarksFile&) = delete;

  bool open() const { return fd_ >= 0; }
  const std::vector<SwayMark>& marks() const { return marks_; }
  void write(const std::vector<SwayMark>& marks);

  // $XDG_RUNTIME_DIR/tolvo-sway-keys, absent without XDG_RUNTIME_DIR.
  static std::optional<std::string> defaultPath();

 private:
  int fd_ = -1;
  std::vector<SwayMark> marks_;
};

}  // namespace tolvo::helper
