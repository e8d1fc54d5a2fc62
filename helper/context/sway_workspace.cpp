#include "helper/context/sway_workspace.h"

#include "helper/hotkeys/sway_ipc.h"

#include <limits>

namespace tolvo::helper {

namespace {

constexpr std::chrono::milliseconds kTreeTimeout{2000};
// sway's tree is a few levels deep; a deeper one is not a tree it sent.
constexpr int kMaxDepth = 64;

const nlohmann::json* focusedNode(const nlohmann::json& node, int depth) {
  if (!node.is_object() || depth > kMaxDepth) return nullptr;
  if (node.value("focused", false)) return &node;
  for (const char* children : {"nodes", "floating_nodes"}) {
    const auto it = node.find(children);
    if (it == node.end() || !it->is_array()) continue;
    for (const auto& child : *it) {
      if (const auto* found = focusedNode(child, depth + 1)) return found;
    }
  }
  return nullptr;
}

std::optional<std::string> text(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

std::optional<FrontmostApplication> swayFocusedApplication(const nlohmann::json& tree) {
  const auto* node = focusedNode(tree, 0);
  if (!node) return std::nullopt;
  const std::string type = node->value("type", "");
  // Workspaces, outputs and the root can hold the focus too; they are no
  // application.
  if (type != "con" && type != "floating_con") return std::nullopt;
  FrontmostApplication app;
  if (const auto appId = text(*node, "app_id")) {
    app.localizedName = appId;
    app.bundleIdentifier = appId;
  } else if (const auto props = node->find("window_properties"); props != node->end()) {
    app.localizedName = text(*props, "class");
    app.bundleIdentifier = text(*props, "instance");
  }
  const auto pid = node->find("pid");
  if (pid != node->end() && pid->is_number_integer()) {
    const auto value = pid->get<int64_t>();
    if (value > 0 && value <= std::numeric_limits<int32_t>::max()) {
      app.processIdentifier = static_cast<int32_t>(value);
    }
  }
  // A container with neither an application nor a process is a split.
  if (!app.localizedName && !app.processIdentifier) return std::nullopt;
  return app;
}

SwayFront swayFrontmost() {
  const auto ipc = SwayIpc::connect();
  if (!ipc) return {};
  const auto tree = ipc->request(swayipc::kGetTree, "", kTreeTimeout);
  if (!tree) return {};
  return {true, swayFocusedApplication(*tree)};
}

std::optional<FrontmostApplication> SwayWorkspace::frontmostApplication() {
  return swayFrontmost().application;
}

}  // namespace tolvo::helper
