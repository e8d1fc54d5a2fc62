#pragma once
// The JSON writer behind every line that the three programs put on standard
// output. The bytes are ours, because the hosts' expectations are exact:
//
//  - compact: no space or line break anywhere;
//  - strings in UTF-8; the quotation mark, the backslash and the forward
//    slash are escaped with a backslash ("\/"); \b \f \n \r \t and \u00XX for
//    the other control characters; every other character is written raw;
//    ill-formed UTF-8 is written as U+FFFD, so the output is always valid;
//  - integers in plain decimal;
//  - doubles as the shortest text that reads back to the same double, a
//    whole number without a fraction (4.0 is written 4);
//  - a non-finite number makes the whole value fail: nothing is produced.
//
// Key order: nlohmann::json keeps object keys sorted byte-wise, so writing a
// nlohmann::json gives sorted keys; nlohmann::ordered_json keeps the order
// in which the keys were inserted.
//
// All functions are pure and thread-safe.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tolvo::json {

// Serialises `value`. Returns std::nullopt when it holds a non-finite number.
std::optional<std::string> write(const nlohmann::json& value);
std::optional<std::string> write(const nlohmann::ordered_json& value);

// Appends `text` as a quoted, escaped JSON string.
void appendString(std::string& out, std::string_view text);

// The shortest round-trip form of `number`; std::nullopt when not finite.
std::optional<std::string> formatDouble(double number);

}  // namespace tolvo::json
