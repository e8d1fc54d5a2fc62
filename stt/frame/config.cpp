#include "stt/frame/config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tolvo::stt {

std::optional<double> strictDouble(const std::string& text) {
  std::string_view digits = text;
  // from_chars takes a minus but no plus sign.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits.front())) ||
                          digits.front() == '.' || digits.front() == '-'))
    return std::nullopt;
  if (digits.front() == '-' && text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value,
                      std::chars_format::general);
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // A number too small for a double reads as zero (with its sign), as
    // every decimal conversion rounds it; one too large is not finite.
    const std::string whole(digits);
    value = std::strtod(whole.c_str(), nullptr);
    if (value != 0) return std::nullopt;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::string describeDouble(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Plain digits between these magnitudes, exponent form outside.
  constexpr double kPlainUpper = 1e16;
  constexpr double kPlainLower = 1e-4;
  char buffer[64];
  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude >= kPlainUpper || magnitude < kPlainLower)) {
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    return std::string(buffer, r.ptr);
  }
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, r.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

Config Config::parse(const std::vector<std::string>& args) {
  Config config;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--locale") {
      config.locale = Locale(hasValue ? args[++i] : std::string(kDefaultLocale));
    } else if (a == "--stdin") {
      config.mode = "stdin";
    } else if (a == "--serve") {
      config.mode = "serve";
    } else if (a == "--status") {
      config.mode = "status";
    } else if (a == "--ensure-model") {
      config.mode = "ensure";
    } else if (a == "--legacy") {
      config.legacy = true;
    } else if (a == "--no-download") {
      config.noDownload = true;
    } else if (a == "--rate") {
      config.sampleRate = hasValue ? strictDouble(args[++i]).value_or(kDefaultSampleRate)
                                   : kDefaultSampleRate;
    } else if (a == "--timeout") {
      config.timeout =
          hasValue ? strictDouble(args[++i]).value_or(kDefaultTimeout) : kDefaultTimeout;
    } else {
      config.path = a;
    }
  }
  return config;
}

}  // namespace tolvo::stt
