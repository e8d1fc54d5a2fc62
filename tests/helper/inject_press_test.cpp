// "press" answers ok only for a key that was pressed and let go.

#include "helper/inject/typing.h"
#include "tests/helper/fakes/fake_injector.h"

#include <gtest/gtest.h>

namespace {

using tolvo::helper::Answer;
using tolvo::helper::CommandFailure;
using tolvo::helper::CommandResult;
using tolvo::helper::press;
using tolvo::helper::fake::FakeInjector;

TEST(PressFailure, ACodeTheInjectorCannotPostIsAFailureNamingIt) {
  for (const uint16_t code : {63, 127, 300, 1000}) {
    SCOPED_TRACE(code);
    FakeInjector injector;
    injector.unmakeable = {code};
    EXPECT_EQ(press(code, 100, injector, injector.pause()),
              CommandResult(CommandFailure{"No key for code " + std::to_string(code), std::nullopt}));
    // Nothing held, so no hold either.
    EXPECT_TRUE(injector.log.empty());
  }
  FakeInjector injector;
  injector.unmakeable = {63};
  EXPECT_EQ(press(49, 10, injector, injector.pause()),
            CommandResult(Answer{{"ok", true}, {"code", 49}, {"ms", 10}}));
}

}  // namespace
