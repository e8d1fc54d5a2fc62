#pragma once
// The one configuration record of a tolvo-stt run, built from the command
// line once at start-up and only read afterwards.
//
// Arguments are read left to right; option names are exact; value options
// (--locale, --rate, --timeout) take the next argument whatever it looks
// like; a later argument of the same kind wins; any other argument is the
// path. Numbers must read whole as a finite decimal double, else the
// default is kept. Parsing never fails and prints nothing.

#include "stt/frame/locale.h"

#include <optional>
#include <string>
#include <vector>

namespace tolvo::stt {

struct Config {
  static constexpr double kDefaultSampleRate = 16000.0;
  static constexpr double kDefaultTimeout = 120.0;
  static constexpr const char* kDefaultLocale = "en-US";

  Locale locale{kDefaultLocale};
  std::string mode = "file";  // "file", "stdin", "serve", "status", "ensure"
  bool legacy = false;
  bool noDownload = false;
  double sampleRate = kDefaultSampleRate;
  double timeout = kDefaultTimeout;  // seconds; 0 or less: no watchdog
  std::optional<std::string> path;

  // `args` without the program name.
  static Config parse(const std::vector<std::string>& args);
};

// The whole of `text` as a finite decimal double (optional sign, digits,
// fraction, exponent; no spaces, no hexadecimal, no inf or nan).
std::optional<double> strictDouble(const std::string& text);

// The default text form of a double: the shortest digits that read back,
// ".0" on whole numbers ("120.0", "2.5", "16000.0"), exponent form for very
// large or small magnitudes ("1e+16", "1e-05").
std::string describeDouble(double value);

}  // namespace tolvo::stt
