#pragma once
// The JSON reader: the text must be one JSON object or array (with white
// space around it allowed), nested at most kMaxNesting levels deep;
// anything else, and any invalid text (ill-formed UTF-8 included), is
// refused. Pure and thread-safe.

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include <cstddef>

namespace tolvo::json {

// Deepest nesting of arrays and objects accepted, the top level counting
// as 1: as deep as the platform readers go, and shallow enough for the
// recursive walks of the values read (writing, echoing).
inline constexpr size_t kMaxNesting = 512;

// Returns the parsed value, or std::nullopt when `text` is not valid JSON or
// its top level is neither an object nor an array.
std::optional<nlohmann::json> read(std::string_view text);

}  // namespace tolvo::json
