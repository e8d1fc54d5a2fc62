#pragma once
// A recognition locale, built from an identifier string the way the host
// passes it ("en-US", "en_US", "de"). It keeps the identifier as given (the
// plain identifier) and derives its BCP-47 form and its language and region
// with ICU. Values are immutable and thread-safe.

#include <string>

namespace tolvo::stt {

class Locale {
 public:
  // The locale of `identifier`; never fails (ICU makes the best of any text).
  explicit Locale(std::string identifier);

  // The identifier exactly as given.
  const std::string& identifier() const { return identifier_; }
  // The BCP-47 form: "en_us" and "en-US" both give "en-US"; "und" when ICU
  // finds no language in the identifier.
  const std::string& bcp47() const { return bcp47_; }
  // Lower-case ISO language ("en"), "" when none.
  const std::string& language() const { return language_; }
  // Upper-case region ("US"), "" when none.
  const std::string& region() const { return region_; }

  // Same BCP-47 form.
  bool operator==(const Locale& other) const { return bcp47_ == other.bcp47_; }

 private:
  std::string identifier_;
  std::string bcp47_;
  std::string language_;
  std::string region_;
};

}  // namespace tolvo::stt
