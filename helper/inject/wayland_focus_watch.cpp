#include "helper/inject/wayland_focus_watch.h"

#include "helper/frame/output.h"

#include <string>

namespace tolvo::helper {

namespace {

constexpr uint32_t kGetVersion = 7;
constexpr uint32_t kGetInputs = 100;
constexpr uint32_t kWorkspaceEvent = swayipc::kEventFlag | 0;
constexpr uint32_t kWindowEvent = swayipc::kEventFlag | 3;
constexpr uint32_t kShutdownEvent = swayipc::kEventFlag | 6;
constexpr uint32_t kInputEvent = swayipc::kEventFlag | 21;
// sway names every virtual keyboard by this identifier.
constexpr const char* kVirtualKeyboardIdentifier = "0:0:virtual_keyboard";
// Deep enough for any real tree; the walk stops below it.
constexpr int kMaxTreeDepth = 64;

const nlohmann::json* focusedIn(const nlohmann::json& node, int depth) {
  if (!node.is_object() || depth > kMaxTreeDepth) return nullptr;
  if (node.value("focused", false)) return &node;
  for (const char* children : {"nodes", "floating_nodes"}) {
    const auto it = node.find(children);
    if (it == node.end() || !it->is_array()) continue;
    for (const auto& child : *it) {
      if (const auto* found = focusedIn(child, depth + 1)) return found;
    }
  }
  return nullptr;
}

int64_t idOf(const nlohmann::json& node) {
  const auto it = node.find("id");
  return it != node.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
}

}  // namespace

std::unique_ptr<WaylandFocusWatch> WaylandFocusWatch::start(const std::string& layoutName) {
  auto ipc = SwayIpc::connect();
  if (!ipc) return nullptr;
  const auto subscribed =
      ipc->request(swayipc::kSubscribe, R"(["window","workspace","input","shutdown"])",
                   kFocusWatchPatience);
  if (!subscribed || !subscribed->is_object() || !subscribed->value("success", false)) {
    return nullptr;
  }
  std::unique_ptr<WaylandFocusWatch> watch(new WaylandFocusWatch(std::move(ipc), layoutName));
  const auto focused = watch->focusedNode();
  if (!focused) return nullptr;
  // The tree is the state after any event that came before it.
  watch->focused_ = *focused;
  watch->change_ = Change::none;
  watch->recheck_ = false;
  watch->recheckKeymap_ = false;
  watch->xwayland_ = watch->focusedShell_ == "xwayland";
  watch->pid_ = watch->focusedPid_;
  dbg([&] {
    return "typing: the focused window is node " + std::to_string(*focused) + " (" +
           watch->focusedShell_ + ")";
  });
  return watch;
}

std::optional<nlohmann::json> WaylandFocusWatch::ask(uint32_t type) {
  if (!ipc_->send(type, "")) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + kFocusWatchPatience;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = ipc_->next(left);
    if (!message) return std::nullopt;
    if (message->type == type) return std::move(message->payload);
    take(*message);
  }
}

std::optional<int64_t> WaylandFocusWatch::focusedNode() {
  const auto tree = ask(swayipc::kGetTree);
  if (!tree) return std::nullopt;
  const auto* node = focusedIn(*tree, 0);
  if (!node) return -1;
  focusedShell_ = node->value("shell", "");
  const auto pid = node->find("pid");
  focusedPid_ = pid != node->end() && pid->is_number_integer() ? pid->get<int64_t>() : 0;
  return idOf(*node);
}

std::optional<bool> WaylandFocusWatch::keymapInPlace() {
  const auto inputs = ask(kGetInputs);
  if (!inputs || !inputs->is_array()) return std::nullopt;
  for (const auto& input : *inputs) {
    if (input.is_object() && input.value("xkb_active_layout_name", "") == layoutName_) return true;
  }
  return false;
}

void WaylandFocusWatch::take(const SwayMessage& event) {
  if (change_ != Change::none || !event.payload.is_object()) return;
  const std::string change = event.payload.value("change", "");
  if (event.type == kWindowEvent) {
    const auto container = event.payload.find("container");
    const int64_t id = container != event.payload.end() ? idOf(*container) : -1;
    if ((change == "focus" && id != focused_) || (change == "close" && id == focused_)) {
      dbg([&] { return "typing: window event " + change + " of node " + std::to_string(id); });
      change_ = Change::focusLeft;
    }
  } else if (event.type == kWorkspaceEvent) {
    if (change == "focus") recheck_ = true;
  } else if (event.type == kInputEvent) {
    // Every virtual keyboard has the same identifier; ours is told by its
    // keymap's layout name. Another keymap on a virtual keyboard may be
    // another program's, or sway's in place of ours: the inputs tell.
    const auto input = event.payload.find("input");
    if (change == "xkb_keymap" && input != event.payload.end() && input->is_object() &&
        input->value("identifier", "") == kVirtualKeyboardIdentifier &&
        input->value("xkb_active_layout_name", "") != layoutName_) {
      recheckKeymap_ = true;
    }
  } else if (event.type == kShutdownEvent) {
    change_ = Change::lost;
  }
}

WaylandFocusWatch::Change WaylandFocusWatch::check() {
  if (change_ != Change::none) return change_;
  // Any request's answer comes after the events sway sent before it.
  if (!ask(kGetVersion)) return change_ = Change::lost;
  if (change_ == Change::none && recheck_) {
    recheck_ = false;
    const auto focused = focusedNode();
    if (!focused) {
      change_ = Change::lost;
    } else if (*focused != focused_) {
      change_ = Change::focusLeft;
    }
  }
  if (change_ == Change::none && recheckKeymap_) {
    recheckKeymap_ = false;
    const auto inPlace = keymapInPlace();
    if (!inPlace) {
      change_ = Change::lost;
    } else if (!*inPlace) {
      dbg([] { return std::string("typing: sway put its own keymap on the virtual keyboard"); });
      change_ = Change::keymapReplaced;
    }
  }
  return change_;
}

}  // namespace tolvo::helper
