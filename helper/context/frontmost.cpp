#include "helper/context/frontmost.h"

#include "helper/frame/output.h"

namespace tolvo::helper {

void front(Workspace& workspace) {
  const auto app = workspace.frontmostApplication();
  Answer answer = {{"name", ""}, {"id", ""}};
  if (app) {
    answer["name"] = app->localizedName.value_or("");
    answer["id"] = app->bundleIdentifier.value_or("");
    if (app->processIdentifier) answer["pid"] = *app->processIdentifier;
  }
  emit(answer);
}

}  // namespace tolvo::helper
