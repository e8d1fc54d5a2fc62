// "front" where the compositor names no focused window (GNOME and KDE on
// Wayland): the application whose window the accessibility bus says is
// active, with GTK fields on the AT-SPI bus of a private D-Bus session.

#include "helper/frame/atspi_workspace.h"
#include "tests/helper/tools/context_desktop.h"
#include "tests/helper/tools/seat_only_compositor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace {

using tolvo::helper::AtspiWorkspace;
using tolvo::test::ContextDesktop;
using tolvo::test::ContextField;

void enter(const tolvo::test::EnvChanges& env) {
  for (const auto& [name, value] : env) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

TEST(AtspiFront, TheApplicationWithTheActiveWindowIsFrontmost) {
  ContextDesktop desktop;
  enter(desktop.env());
  // Nothing on the bus yet.
  EXPECT_FALSE(AtspiWorkspace().frontmostApplication());

  ContextField first(desktop, "entry");
  auto front = AtspiWorkspace().frontmostApplication();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->processIdentifier, first.pid());
  ASSERT_TRUE(front->localizedName);
  EXPECT_FALSE(front->localizedName->empty());
  EXPECT_EQ(front->bundleIdentifier, front->localizedName);

  // A second application takes the focus: it is the frontmost one, though
  // the first is still on the bus before it.
  ContextField second(desktop, "view");
  front = AtspiWorkspace().frontmostApplication();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->processIdentifier, second.pid());
}

TEST(AtspiFront, OnACompositorWithoutAVirtualKeyboardFrontAsksTheAccessibilityBus) {
  ContextDesktop desktop;
  ContextField field(desktop, "entry");
  tolvo::test::SeatOnlyCompositor compositor;
  auto env = desktop.env();
  for (const auto& [name, value] : compositor.env()) {
    if (name != "XDG_RUNTIME_DIR" && name != "DISPLAY") env[name] = value;
  }
  env["WAYLAND_DISPLAY"] = compositor.env().at("XDG_RUNTIME_DIR").value() + "/wayland-test";
  env["TOLVO_INPUT"] = std::nullopt;
  const auto r = tolvo::test::run({tolvo::test::binary("tolvo-helper"), "front"}, "", env,
                                  std::chrono::seconds(30));
  EXPECT_EQ(r.status, 0) << r.err;
  const auto answer = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << r.out;
  EXPECT_EQ(answer.value("pid", -1), field.pid()) << r.out;
  EXPECT_NE(answer.value("name", ""), "") << r.out;
  EXPECT_EQ(answer.value("id", ""), answer.value("name", "?")) << r.out;
}

}  // namespace
