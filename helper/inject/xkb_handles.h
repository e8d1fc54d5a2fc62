#pragma once
// Owning handles of libxkbcommon's reference-counted objects.

#include <xkbcommon/xkbcommon.h>

#include <memory>

namespace tolvo::helper {

struct XkbContextFree {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct XkbKeymapFree {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct XkbStateFree {
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};

using XkbContextPtr = std::unique_ptr<xkb_context, XkbContextFree>;
using XkbKeymapPtr = std::unique_ptr<xkb_keymap, XkbKeymapFree>;
using XkbStatePtr = std::unique_ptr<xkb_state, XkbStateFree>;

}  // namespace tolvo::helper
