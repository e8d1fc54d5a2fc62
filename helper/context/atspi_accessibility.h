#pragma once
// The accessibility service on Linux: AT-SPI through libatspi.
//
// - The desktop's focused element: the applications on the AT-SPI desktop
//   (the frontmost application of the workspace first), their windows in
//   the ACTIVE state, depth-first for the FOCUSED element.
// - Offsets: AT-SPI counts characters (code points); the protocol counts
//   UTF-16 units. The text within kContextLimit characters of the selection
//   is read once per element and ranges, counts and slices are converted
//   against it, so a large document is not moved whole (see TextWindow).
// - Time: atspi_set_timeout() bounds each request; a request that fails by
//   timing out (a hung application answers nothing, or -1 with no error)
//   marks its application unresponsive and no later request goes to it.
// - Application names: the frontmost application's as the workspace gives
//   it (the name "front" reports), any other by its AT-SPI name.
// - A password field (ATSPI_ROLE_PASSWORD_TEXT) has role "AXTextField" and
//   subrole "AXSecureTextField"; its text is never read.
//
// Connects to the accessibility bus on the first request. Single thread.

#include "helper/context/accessibility.h"
#include "helper/context/frontmost.h"

#include <memory>

namespace tolvo::helper {

class AtspiAccessibility final : public Accessibility {
 public:
  // `workspace` names the frontmost application, whose windows are searched
  // for the focus first.
  explicit AtspiAccessibility(Workspace& workspace);
  ~AtspiAccessibility() override;

  AXElement systemWide() override;
  AXElement application(int32_t pid) override;
  void setMessagingTimeout(AXElement element, float seconds) override;
  AXResult copyAttributeValue(AXElement element, const std::string& attribute) override;
  AXMultipleResult copyMultipleAttributeValues(AXElement element,
                                               const std::vector<std::string>& attributes) override;
  AXResult copyParameterizedAttributeValue(AXElement element, const std::string& attribute,
                                           AXRangeValue parameter) override;
  std::optional<int32_t> pidOf(AXElement element) override;
  std::optional<std::string> runningApplicationName(int32_t pid) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvo::helper
