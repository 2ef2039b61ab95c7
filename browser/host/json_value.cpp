/*
 * Parses one JSON text into a JsonValue tree by recursive descent. ParseJson builds a Parser over
 * the text, and Document reads one value, skips trailing white space and requires the text to end
 * there. A single position pos_ walks the text: each reader starts at the byte that chose it and
 * leaves pos_ just past what it consumed. On the first failure the reason is stored in error_ and
 * false is returned up the stack, so the reported byte offset is where parsing stopped. Find and
 * StringOf look up an object's members without the caller checking its kind first.
 */
#include "browser/host/json_value.h"

#include <cstdlib>

namespace kestrix::browser {

const JsonValue* JsonValue::Find(std::string_view name) const {
  if (kind != Kind::kObject) return nullptr;
  // The map is keyed by std::string, so the view is copied into a string for the lookup.
  const auto it = members.find(std::string(name));
  return it == members.end() ? nullptr : &it->second;
}

std::string JsonValue::StringOf(std::string_view name) const {
  const JsonValue* v = Find(name);
  return v && v->IsString() ? v->text : std::string();
}

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<JsonValue> Document(std::string* error) {
    JsonValue v;
    SkipSpace();
    if (Value(v, 0)) {
      SkipSpace();
      if (pos_ == s_.size()) return v;
      Fail("text after the value");
    }
    // Example: in "{\"a\":1} x" the object parses and leaves pos_ at 7, SkipSpace moves it to 8,
    // and the error reads "text after the value at byte 8".
    if (error) *error = error_ + " at byte " + std::to_string(pos_);
    return std::nullopt;
  }

 private:
  // Only the first reason is kept. It always returns false, so a reader can end with return
  // Fail(...).
  bool Fail(const char* what) {
    if (error_.empty()) error_ = what;
    return false;
  }
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return Fail("unknown word");
    pos_ += word.size();
    return true;
  }

  bool Value(JsonValue& v, int depth) {
    // The top value has depth 0 and each container adds one, so 32 nested empty arrays parse while
    // the 33rd array, at depth 32, is refused.
    if (depth >= kMaxJsonDepth) return Fail("nested too deeply");
    if (pos_ >= s_.size()) return Fail("value expected");
    switch (s_[pos_]) {
      case '{':
        return Object(v, depth);
      case '[':
        return Array(v, depth);
      case '"':
        // The kind is set before reading, so the string's bytes land in v.text.
        v.kind = JsonValue::Kind::kString;
        return String(v.text);
      case 't':
        v.kind = JsonValue::Kind::kBool;
        v.boolean = true;
        return Literal("true");
      case 'f':
        v.kind = JsonValue::Kind::kBool;
        return Literal("false");
      // null leaves v as constructed, with kind kNull; every caller passes a freshly made
      // JsonValue.
      case 'n':
        return Literal("null");
      // Anything else, a stray ']' included, goes to Number, which reports "value expected" when
      // no digit follows.
      default:
        return Number(v);
    }
  }

  bool Object(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::kObject;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
    for (;;) {
      SkipSpace();
      std::string name;
      if (pos_ >= s_.size() || s_[pos_] != '"') return Fail("member name expected");
      if (!String(name)) return false;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Fail("':' expected");
      ++pos_;
      SkipSpace();
      JsonValue member;
      if (!Value(member, depth + 1)) return false;
      // A repeated name keeps the later value: {"a":1,"a":2} gives a = 2.
      v.members[name] = std::move(member);
      SkipSpace();
      // After a ',' the loop wants a '"', so a trailing comma as in {"a":1,} fails with "member
      // name expected".
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
      return Fail("',' or '}' expected");
    }
  }

  bool Array(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::kArray;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
    for (;;) {
      SkipSpace();
      JsonValue item;
      // A trailing comma as in [1,] makes Value meet ']', which Number refuses.
      if (!Value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
      return Fail("',' or ']' expected");
    }
  }

  bool Number(JsonValue& v) {
    const std::size_t start = pos_;
    // Reads an optional '-', digits, an optional fraction and an optional exponent; "-1.5e3"
    // consumes all of them and gives -1500.
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    auto digits = [this] {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (!digits()) return Fail("value expected");
    // A '.' must be followed by at least one digit: "1." fails with "bad number".
    if (pos_ < s_.size() && s_[pos_] == '.' && (++pos_, !digits())) return Fail("bad number");
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return Fail("bad number");
    }
    v.kind = JsonValue::Kind::kNumber;
    // strtod needs a NUL-terminated string, so the matched span is copied first.
    v.number = std::strtod(std::string(s_.substr(start, pos_ - start)).c_str(), nullptr);
    return true;
  }

  // Reads exactly four hex digits of either case into out: "00e9" gives 0xE9. A short tail or a
  // non-hex digit fails.
  bool Hex4(unsigned& out) {
    if (pos_ + 4 > s_.size()) return Fail("short \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<unsigned>(c - 'A' + 10);
      else
        return Fail("bad \\u escape");
    }
    return true;
  }

  static void PutUtf8(std::string& out, unsigned cp) {
    // Encodes a code point as UTF-8: 0xE9 gives C3 A9 (0xC0 | 3, then 0x80 | 0x29).
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // One UTF-8 character copied as it is; false for a byte sequence that is not one.
  bool Utf8Char(std::string& out) {
    // The lead byte gives the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three, 11110xxx
    // four. A stray continuation byte gets 0 and is refused. C0 and C1 can only start overlong
    // forms, and leads above F4 would pass U+10FFFF. The caller has checked that pos_ is inside
    // the text.
    const auto b = static_cast<unsigned char>(s_[pos_]);
    const int length = b < 0x80         ? 1
                       : (b >> 5) == 6  ? 2
                       : (b >> 4) == 14 ? 3
                       : (b >> 3) == 30 ? 4
                                        : 0;
    if (length == 0 || b == 0xC0 || b == 0xC1 || b > 0xF4 || pos_ + length > s_.size())
      return Fail("invalid UTF-8");
    for (int i = 1; i < length; ++i) {
      if ((static_cast<unsigned char>(s_[pos_ + i]) & 0xC0) != 0x80) return Fail("invalid UTF-8");
    }
    // A valid character is copied unchanged; only escapes are decoded.
    out.append(s_.substr(pos_, length));
    pos_ += length;
    return true;
  }

  bool String(std::string& out) {
    // Skips the opening quote, which every caller has already checked.
    ++pos_;
    for (;;) {
      if (pos_ >= s_.size()) return Fail("unterminated string");
      const char c = s_[pos_];
      if (c == '"') return ++pos_, true;
      // Bytes below 0x20 must arrive escaped inside a string.
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in string");
      if (c != '\\') {
        if (!Utf8Char(out)) return false;
        continue;
      }
      if (++pos_ >= s_.size()) return Fail("unterminated string");
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (s_.substr(pos_, 2) != "\\u") return Fail("lone surrogate");
            pos_ += 2;
            if (!Hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return Fail("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return Fail("lone surrogate");
          }
          PutUtf8(out, cp);
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

std::optional<JsonValue> ParseJson(std::string_view text, std::string* error) {
  return Parser(text).Document(error);
}

}  // namespace kestrix::browser
