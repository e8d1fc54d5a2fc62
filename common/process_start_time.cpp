#include "common/process_start_time.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace tolvo {

std::optional<uint64_t> processStartTime(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name (field 2) is in parentheses and may hold spaces and ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // Fields 3 to 21, then 22: the start time.
  for (int n = 3; n <= 21; ++n) {
    if (!(fields >> field)) return std::nullopt;
  }
  uint64_t started = 0;
  if (!(fields >> started)) return std::nullopt;
  return started;
}

}  // namespace tolvo
