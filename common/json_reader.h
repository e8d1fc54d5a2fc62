#pragma once
// The JSON reader: the text must be one JSON object or array (with white
// space around it allowed); anything else, and any invalid text (ill-formed
// UTF-8 included), is refused. Pure and thread-safe.

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace tolvo::json {

// Returns the parsed value, or std::nullopt when `text` is not valid JSON or
// its top level is neither an object nor an array.
std::optional<nlohmann::json> read(std::string_view text);

}  // namespace tolvo::json
