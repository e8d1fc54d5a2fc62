#include "common/json_reader.h"

namespace tolvo::json {

std::optional<nlohmann::json> read(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                               /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  return value;
}

}  // namespace tolvo::json
