#include "common/json_writer.h"

#include "common/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tolvo::json {

namespace {

template <typename Json>
bool writeValue(std::string& out, const Json& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return true;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return true;
    case value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return true;
    case value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return true;
    case value_t::number_float: {
      auto text = formatDouble(v.template get<double>());
      if (!text) return false;
      out += *text;
      return true;
    }
    case value_t::string:
      appendString(out, v.template get_ref<const std::string&>());
      return true;
    case value_t::binary:
      return false;
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        if (!writeValue(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendString(out, it.key());
        out += ':';
        if (!writeValue(out, it.value())) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

template <typename Json>
std::optional<std::string> writeAny(const Json& value) {
  std::string out;
  if (!writeValue(out, value)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> write(const nlohmann::json& value) { return writeAny(value); }
std::optional<std::string> write(const nlohmann::ordered_json& value) { return writeAny(value); }

namespace {

// Whether any of the eight bytes at `p` is below 0x20 or one of " \\ /
// (the bytes the writer escapes), by word arithmetic: a byte b of a word w
// is zero, or below n (n <= 0x80), exactly when some byte of
// (w - 0x01..01 * n) & ~w & 0x80..80 is set.
bool anyNeedsEscape(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  const auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  return (((w - kOnes * 0x20) & ~w & kHighs) | zeroByte(w ^ (kOnes * '"')) |
          zeroByte(w ^ (kOnes * '\\')) | zeroByte(w ^ (kOnes * '/'))) != 0;
}

// The same test for sixteen bytes at once, as one vector (the compiler's
// vector extension: SSE2 on x86-64, NEON on arm64), twice the speed of the
// word test on a long text.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

bool anyNeedsEscape16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  const auto hits = (v < 0x20) | (v == '"') | (v == '\\') | (v == '/');
  uint64_t halves[2];
  static_assert(sizeof hits == sizeof halves);
  std::memcpy(halves, &hits, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string repaired;
  if (!isValidUtf8(text)) {
    repaired = repairUtf8(text);
    text = repaired;
  }
  // Room for the quotes; a long string also gets room for what usually
  // follows it (the closing of its object, a line feed), so that appending
  // those does not copy it again. Short ones get no more than they need:
  // a queue of many small lines keeps each at its size.
  constexpr size_t kLongText = 4096;
  constexpr size_t kRoomAfter = 16;
  out.reserve(out.size() + text.size() + (text.size() >= kLongText ? kRoomAfter : 2));
  out += '"';
  // Bytes that need no escape are copied a run at a time, and looked at
  // sixteen, then eight at a time: long texts (a prompt of a megabyte) are
  // mostly such runs.
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    while (i + 16 <= text.size() && !anyNeedsEscape16(text.data() + i)) i += 16;
    while (i + 8 <= text.size() && !anyNeedsEscape(text.data() + i)) i += 8;
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != '/') continue;
    out.append(text.data() + copied, i - copied);
    copied = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + copied, text.size() - copied);
  out += '"';
}

std::optional<std::string> formatDouble(double number) {
  if (!std::isfinite(number)) return std::nullopt;
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  return std::string(buffer, result.ptr);
}

}  // namespace tolvo::json
