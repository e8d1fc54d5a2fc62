#include "tests/helper/fakes/fake_accessibility.h"

#include "helper/context/ax_reads.h"

#include <stdexcept>
#include <thread>

namespace tolvo::helper::fake {

FakeAccessibility::FakeAccessibility() { desktop_ = add({}); }

AXElement FakeAccessibility::add(FakeElement element) {
  elements_.push_back(std::move(element));
  return {elements_.size()};
}

FakeElement& FakeAccessibility::element(AXElement handle) {
  if (handle.id == 0 || handle.id > elements_.size()) throw std::out_of_range("no such element");
  return elements_[handle.id - 1];
}

void FakeAccessibility::focus(AXElement handle) {
  element(desktop_).attributes["AXFocusedUIElement"] = handle;
}

AXElement FakeAccessibility::application(int32_t pid) {
  const auto it = applications.find(pid);
  if (it != applications.end()) return it->second;
  // Like the platform: an element for any pid, whose requests all fail.
  FakeElement gone;
  gone.errors["AXFocusedUIElement"] = axerror::kInvalidUIElement;
  return add(std::move(gone));
}

void FakeAccessibility::setMessagingTimeout(AXElement element, float seconds) {
  timeouts[element.id] = seconds;
}

bool FakeAccessibility::begin(AXElement handle, const std::string& what) {
  const std::string entry = std::to_string(handle.id) + ":" + what;
  requests.push_back(entry);
  const auto timeout = timeouts.find(handle.id);
  if (timeout == timeouts.end()) untimedRequests.push_back(entry);
  const FakeElement& e = element(handle);
  if (e.delay.count() == 0) return true;
  if (e.honoursTimeout && timeout != timeouts.end()) {
    const auto limit = std::chrono::duration<float>(timeout->second);
    if (limit < e.delay) {
      std::this_thread::sleep_for(limit);
      return false;
    }
  }
  std::this_thread::sleep_for(e.delay);
  return true;
}

AXResult FakeAccessibility::read(AXElement handle, const std::string& attribute) {
  const FakeElement& e = element(handle);
  const auto error = e.errors.find(attribute);
  if (error != e.errors.end()) return {error->second, std::nullopt};
  const auto value = e.attributes.find(attribute);
  if (value == e.attributes.end()) return {axerror::kAttributeUnsupported, std::nullopt};
  return {axerror::kSuccess, value->second};
}

AXResult FakeAccessibility::copyAttributeValue(AXElement handle, const std::string& attribute) {
  if (!begin(handle, attribute)) return {axerror::kCannotComplete, std::nullopt};
  return read(handle, attribute);
}

AXMultipleResult FakeAccessibility::copyMultipleAttributeValues(
    AXElement handle, const std::vector<std::string>& attributes) {
  std::string names;
  for (const auto& a : attributes) names += (names.empty() ? "" : ",") + a;
  if (!begin(handle, "multiple " + names)) return {axerror::kCannotComplete, std::nullopt};
  const FakeElement& e = element(handle);
  if (e.multiple) return *e.multiple;
  std::vector<AXValue> values;
  for (const auto& a : attributes) {
    const AXResult r = read(handle, a);
    values.emplace_back(AXErrorValue{r.code});
    if (r.code == axerror::kSuccess && r.value) values.back() = *r.value;
  }
  return {axerror::kSuccess, std::move(values)};
}

AXResult FakeAccessibility::copyParameterizedAttributeValue(AXElement handle,
                                                            const std::string& attribute,
                                                            AXRangeValue range) {
  const std::string what = attribute + " {" + std::to_string(range.location) + ", " +
                           std::to_string(range.length) + "}";
  if (!begin(handle, what)) return {axerror::kCannotComplete, std::nullopt};
  const FakeElement& e = element(handle);
  const auto error = e.errors.find(attribute);
  if (error != e.errors.end()) return {error->second, std::nullopt};
  if (attribute != "AXStringForRange" || !e.text)
    return {axerror::kParameterizedAttributeUnsupported, std::nullopt};
  const std::u16string text = toUtf16(*e.text);
  const auto size = static_cast<int64_t>(text.size());
  if (range.location < 0 || range.length < 0 || range.location > size ||
      range.length > size - range.location)
    return {axerror::kIllegalArgument, std::nullopt};
  return {axerror::kSuccess, toUtf8(text.substr(static_cast<size_t>(range.location),
                                                static_cast<size_t>(range.length)))};
}

std::optional<int32_t> FakeAccessibility::pidOf(AXElement handle) { return element(handle).pid; }

std::optional<std::string> FakeAccessibility::runningApplicationName(int32_t pid) {
  const auto it = applicationNames.find(pid);
  if (it == applicationNames.end()) return std::nullopt;
  return it->second;
}

FakeElement textField(const std::string& text, AXRangeValue range,
                      const std::string& selectedText) {
  FakeElement e;
  e.text = text;
  e.attributes["AXRole"] = std::string("AXTextField");
  e.attributes["AXValue"] = text;
  const auto length = static_cast<int64_t>(toUtf16(text).size());
  e.attributes["AXNumberOfCharacters"] = AXNumber{length, std::to_string(length)};
  e.attributes["AXSelectedTextRange"] = range;
  e.attributes["AXSelectedText"] = selectedText;
  return e;
}

}  // namespace tolvo::helper::fake
