#include "helper/frame/x11_word_property.h"

#include <X11/Xatom.h>

namespace tolvo::helper {

std::optional<std::vector<uint32_t>> readWordProperty(Display* display, Window window, Atom atom,
                                                      long maxWords) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, atom, 0, maxWords, False, XA_INTEGER, &type, &format,
                         &count, &after, &data) != Success) {
    return std::nullopt;
  }
  if (!data || type == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  std::vector<uint32_t> words;
  if (type == XA_INTEGER && format == 32 && after == 0) {
    // Xlib hands format-32 data as longs.
    const long* longs = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < count; ++i) words.push_back(static_cast<uint32_t>(longs[i]));
  }
  XFree(data);
  return words;
}

void writeWordProperty(Display* display, Window window, Atom atom,
                       const std::vector<uint32_t>& words) {
  if (words.empty()) {
    XDeleteProperty(display, window, atom);
    return;
  }
  const std::vector<long> longs(words.begin(), words.end());
  XChangeProperty(display, window, atom, XA_INTEGER, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(longs.data()),
                  static_cast<int>(longs.size()));
}

}  // namespace tolvo::helper
