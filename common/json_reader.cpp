#include "common/json_reader.h"

namespace tolvo::json {

std::optional<nlohmann::json> read(std::string_view text) {
  // A zero byte is never valid JSON text (inside strings it must be
  // escaped), but the parser takes it for the end of the input and would
  // accept whatever follows it unread.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  using Event = nlohmann::json::parse_event_t;
  bool tooDeep = false;
  // The parser itself keeps its nesting on the heap, but every consumer
  // (the writer, an echo of a request id) walks a value recursively.
  const nlohmann::json::parser_callback_t watchDepth = [&](int depth, Event event,
                                                           nlohmann::json&) {
    if ((event == Event::object_start || event == Event::array_start) &&
        depth >= static_cast<int>(kMaxNesting))
      tooDeep = true;
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), watchDepth,
                                               /*allow_exceptions=*/false);
  if (tooDeep || value.is_discarded()) return std::nullopt;
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  return value;
}

}  // namespace tolvo::json
