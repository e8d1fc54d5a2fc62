// One row of the summary table that bench/run prints at the end, from a
// bench written in C++: a `record {...}` line on standard output, which
// bench/lib/relay (summary.py relay) turns into the row. A figure that is
// not a finite number is written as null (shown as "-"), never as "nan",
// which would not be JSON.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace tolvo::bench {

inline std::string summaryNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char text[40];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

inline std::string summaryText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

// `theirs` NAN for a row without a peer's figure; better is "lower" or "higher".
inline void summaryRow(const std::string& measure, double ours, const std::string& peer,
                       double theirs, const char* better = "lower") {
  std::printf("record {\"measure\":%s,\"ours\":%s,\"peer\":%s,\"theirs\":%s,\"better\":\"%s\"}\n",
              summaryText(measure).c_str(), summaryNumber(ours).c_str(), summaryText(peer).c_str(),
              summaryNumber(theirs).c_str(), better);
  std::fflush(stdout);
}

}  // namespace tolvo::bench
