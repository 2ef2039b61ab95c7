#pragma once

// The little JSON the browser and its native host exchange: objects, arrays, strings,
// numbers, true, false, null. The parser takes the whole text at once (a message is framed and
// bounded before it gets here) and refuses nesting deeper than kMaxJsonDepth.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::browser {

inline constexpr int kMaxJsonDepth = 32;

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  bool IsString() const { return kind == Kind::kString; }
  bool IsArray() const { return kind == Kind::kArray; }
  bool IsObject() const { return kind == Kind::kObject; }
  // The member `name` of an object; null when there is none (or this is no object).
  const JsonValue* Find(std::string_view name) const;
  // The string member `name`; "" when it is missing or not a string.
  std::string StringOf(std::string_view name) const;
};

// The value of `text` (white space around it allowed); nullopt with *error for anything that
// is not exactly one JSON value, strings that are not valid UTF-8 included.
std::optional<JsonValue> ParseJson(std::string_view text, std::string* error = nullptr);

}  // namespace kestrix::browser
