#pragma once
// The language and region of a locale identifier as the host writes it
// ("en-US", "en_US", "en-us", "EN"), through ICU: lower-case language,
// upper-case region; both empty for an identifier ICU cannot read.
// Any thread.

#include <string>

namespace tolvo::helper {

struct LanguageRegion {
  std::string language;
  std::string region;
};

LanguageRegion languageRegion(const std::string& identifier);

}  // namespace tolvo::helper
