#include "common/json_reader.h"

#include <simdjson.h>

namespace tolvo::json {

namespace {

// The first buffer of a thread's parser, in bytes of JSON text.
constexpr size_t kInitialCapacity = 4096;

// The parsed value in nlohmann's form, with nlohmann's number kinds: a
// non-negative integer is unsigned, a negative one signed, any other
// number a double.
nlohmann::json convert(const simdjson::dom::element& element) {
  using Type = simdjson::dom::element_type;
  switch (element.type()) {
    case Type::ARRAY: {
      nlohmann::json array = nlohmann::json::array();
      simdjson::dom::array children;
      if (element.get(children)) return array;
      for (const simdjson::dom::element child : children) array.push_back(convert(child));
      return array;
    }
    case Type::OBJECT: {
      nlohmann::json object = nlohmann::json::object();
      simdjson::dom::object fields;
      if (element.get(fields)) return object;
      // A repeated key keeps its last value, as nlohmann's parser does.
      for (const simdjson::dom::key_value_pair field : fields)
        object[std::string(field.key)] = convert(field.value);
      return object;
    }
    case Type::INT64: {
      const int64_t n = element.get_int64().value_unsafe();
      if (n >= 0) return static_cast<uint64_t>(n);
      return n;
    }
    case Type::UINT64: return element.get_uint64().value_unsafe();
    case Type::DOUBLE: return element.get_double().value_unsafe();
    case Type::STRING: return std::string(element.get_string().value_unsafe());
    case Type::BOOL: return element.get_bool().value_unsafe();
    case Type::NULL_VALUE: return nullptr;
  }
  return nullptr;
}

// nlohmann's own parser: the reference for every text simdjson refuses
// (integers beyond 64 bits, numbers out of the double range, lone
// surrogate escapes, invalid text), so that those keep their meaning.
std::optional<nlohmann::json> readSlowly(std::string_view text) {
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

}  // namespace

std::optional<nlohmann::json> read(std::string_view text) {
  // A zero byte is never valid JSON text (inside strings it must be
  // escaped), but nlohmann's parser takes it for the end of the input and
  // would accept whatever follows it unread.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // simdjson first: a request line of a megabyte is read in about a
  // millisecond, where nlohmann's character-at-a-time lexer takes ten.
  // One parser per thread, its buffers kept for the next text; it grows
  // with the text and keeps the nesting bound.
  thread_local simdjson::dom::parser parser;
  thread_local const bool bounded = parser.allocate(kInitialCapacity, kMaxNesting) == simdjson::SUCCESS;
  simdjson::dom::element document;
  if (!bounded || parser.parse(text.data(), text.size()).get(document)) return readSlowly(text);
  if (document.type() != simdjson::dom::element_type::OBJECT &&
      document.type() != simdjson::dom::element_type::ARRAY)
    return std::nullopt;
  return convert(document);
}

}  // namespace tolvo::json
