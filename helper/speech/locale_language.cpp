#include "helper/speech/locale_language.h"

#include <unicode/locid.h>

namespace tolvo::helper {

LanguageRegion languageRegion(const std::string& identifier) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale = identifier.find('_') != std::string::npos
                                 ? icu::Locale(identifier.c_str())
                                 : icu::Locale::forLanguageTag(identifier, status);
  if (U_FAILURE(status) || locale.isBogus()) return {};
  return {locale.getLanguage(), locale.getCountry()};
}

}  // namespace tolvo::helper
