/*
 * Parses the SDP text a Real server sends and evaluates the ASM rule books found in it.
 * ParseDescription splits the text into lines and reads session-level attributes. Each "m=" line
 * starts a stream section whose following lines go to ReadStreamLine, and the finished stream is
 * placed in the table whose size comes from StreamCount. Typed values are taken through Value and
 * then Number, Decoded or RuleBookText. EvaluateRuleBook passes a book through RuleLexer tokens
 * into RuleEvaluator, a recursive-descent parser that tests each rule's condition against a
 * bandwidth and collects the numbers of the rules that hold.
 */
#include "streaming/real_description.h"

#include <nettle/base64.h>

#include <cstdlib>

namespace kestrix {

namespace {

// Compares at most prefix.size() leading characters; substr clips a shorter line, so such a line
// never matches.
bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The rest of the line after the prefix, without one leading and one trailing quotation mark.
std::string_view Value(std::string_view line, std::string_view prefix) {
  std::string_view v = line.substr(prefix.size());
  if (!v.empty() && v.front() == '"') v.remove_prefix(1);
  if (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

// Reads leading decimal digits only and stops at the first other character, so "1500;x" gives
// 1500, and an empty or non-digit value gives 0. Past 0xFFFFFFFF the result stays at that value
// instead of wrapping.
uint32_t Number(std::string_view v) {
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > 0xFFFFFFFFLL) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(n);
}

// Text that is not valid Base64 becomes an empty string, the same result as an empty encoded
// value.
std::string Decoded(std::string_view v) {
  std::optional<std::string> d = Base64Decode(v);
  return d ? *d : std::string();
}

// The text between the first two unescaped quotation marks; a backslash makes the next
// character ordinary.
std::string RuleBookText(std::string_view v) {
  // Without an opening quote the book is empty; a missing closing quote keeps everything to the
  // end of the line. For example, "a=\"x\";" yields a="x";.
  const std::size_t open = v.find('"');
  if (open == std::string_view::npos) return {};
  std::string out;
  for (std::size_t i = open + 1; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else if (v[i] == '"') {
      break;
    } else {
      out += v[i];
    }
  }
  return out;
}

void ReadStreamLine(StreamInfo& s, std::string_view line, bool& avgPacketGiven,
                    bool& avgRateGiven) {
  if (HasPrefix(line, "a=control:streamid=")) {
    s.streamId = static_cast<int32_t>(Number(Value(line, "a=control:streamid=")));
  } else if (HasPrefix(line, "a=AvgPacketSize:integer;")) {
    s.avgPacketSize = Number(Value(line, "a=AvgPacketSize:integer;"));
    avgPacketGiven = true;
  } else if (HasPrefix(line, "a=MaxPacketSize:integer;")) {
    s.maxPacketSize = Number(Value(line, "a=MaxPacketSize:integer;"));
    if (!avgPacketGiven) s.avgPacketSize = s.maxPacketSize;
  } else if (HasPrefix(line, "a=AvgBitRate:integer;")) {
    s.avgBitRate = Number(Value(line, "a=AvgBitRate:integer;"));
    avgRateGiven = true;
  } else if (HasPrefix(line, "a=MaxBitRate:integer;")) {
    s.maxBitRate = Number(Value(line, "a=MaxBitRate:integer;"));
    if (!avgRateGiven) s.avgBitRate = s.maxBitRate;
  } else if (HasPrefix(line, "a=StartTime:integer;")) {
    s.startTime = Number(Value(line, "a=StartTime:integer;"));
  } else if (HasPrefix(line, "a=Preroll:integer;")) {
    s.preroll = Number(Value(line, "a=Preroll:integer;"));
  } else if (HasPrefix(line, "a=length:npt=")) {
    const std::string text(Value(line, "a=length:npt="));
    // strtod accepts fractional seconds, so "12.5" becomes 12500 ms. The upper bound keeps seconds
    // * 1000 below 2^32 for the cast, and zero, negative or unparsable text gives duration 0.
    const double seconds = std::strtod(text.c_str(), nullptr);
    s.duration = seconds > 0 && seconds < 4.0e6 ? static_cast<uint32_t>(seconds * 1000.0) : 0;
  } else if (HasPrefix(line, "a=EndOneRuleEndAll:integer;")) {
    s.endOneRuleEndAll = static_cast<int32_t>(Number(Value(line, "a=EndOneRuleEndAll:integer;")));
  } else if (HasPrefix(line, "a=StreamName:string;")) {
    s.streamName = std::string(Value(line, "a=StreamName:string;"));
  } else if (HasPrefix(line, "a=mimetype:string;")) {
    s.mimeType = std::string(Value(line, "a=mimetype:string;"));
  } else if (HasPrefix(line, "a=OpaqueData:buffer;")) {
    s.opaqueData = Decoded(Value(line, "a=OpaqueData:buffer;"));
  } else if (HasPrefix(line, "a=ASMRuleBook:string;")) {
    // The raw remainder is passed instead of Value's result so RuleBookText can apply backslash
    // escapes between the quotes.
    s.ruleBook = RuleBookText(line.substr(std::string_view("a=ASMRuleBook:string;").size()));
  }
}

}  // namespace

// n goes in as the buffer size and comes back as the number of bytes nettle wrote, which then
// trims the string. base64_decode_final refuses input that stops in the middle of a group, so a
// truncated value yields nullopt.
std::optional<std::string> Base64Decode(std::string_view text) {
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  std::string out(BASE64_DECODE_LENGTH(text.size()) + 1, '\0');
  std::size_t n = out.size();
  if (!base64_decode_update(&ctx, &n, reinterpret_cast<uint8_t*>(out.data()), text.size(),
                            text.data()) ||
      !base64_decode_final(&ctx)) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

// Works in two passes. The first splits on '\n' into views of sdp, drops a trailing '\r', and adds
// no empty line after a final newline. The second walks those lines. StreamCount must come before
// the "m=" sections, because any section read before the table exists is discarded. The result is
// nullopt when no acceptable StreamCount was seen.
std::optional<StreamDescription> ParseDescription(std::string_view sdp) {
  StreamDescription d;
  bool haveTable = false;
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < sdp.size();) {
    std::size_t end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (HasPrefix(line, "m=")) {
      StreamInfo s;
      s.present = true;
      s.mediaLine = std::string(Value(line, "m="));
      bool avgPacket = false;
      bool avgRate = false;
      std::size_t j = i + 1;
      // A section ends at the next line whose first character is 'm', including the next "m="
      // line; setting i to j - 1 makes the outer ++i land on that line.
      for (; j < lines.size() && !HasPrefix(lines[j], "m"); ++j) {
        ReadStreamLine(s, lines[j], avgPacket, avgRate);
      }
      i = j - 1;
      // Streams are placed by their streamid, not by their order. A negative or out-of-range id is
      // dropped, and a repeated id overwrites the earlier section.
      if (haveTable && s.streamId >= 0 && static_cast<std::size_t>(s.streamId) < d.streams.size()) {
        d.streams[static_cast<std::size_t>(s.streamId)] = std::move(s);
      }
      continue;
    }
    if (HasPrefix(line, "s=")) {
      d.sessionName = std::string(Value(line, "s="));
    } else if (HasPrefix(line, "i=")) {
      d.info = std::string(Value(line, "i="));
    } else if (HasPrefix(line, "a=IsRealDataType:integer;")) {
      d.realDataType = static_cast<int32_t>(Number(Value(line, "a=IsRealDataType:integer;")));
    } else if (HasPrefix(line, "a=LiveStream:integer;")) {
      d.live = static_cast<int32_t>(Number(Value(line, "a=LiveStream:integer;")));
    } else if (HasPrefix(line, "a=Title:buffer;")) {
      d.title = Decoded(Value(line, "a=Title:buffer;"));
    } else if (HasPrefix(line, "a=Author:buffer;")) {
      d.author = Decoded(Value(line, "a=Author:buffer;"));
    } else if (HasPrefix(line, "a=Copyright:buffer;")) {
      d.copyright = Decoded(Value(line, "a=Copyright:buffer;"));
    } else if (HasPrefix(line, "a=Abstract:buffer;")) {
      d.abstract = Decoded(Value(line, "a=Abstract:buffer;"));
    } else if (HasPrefix(line, "a=StreamCount:integer;")) {
      const uint32_t count = Number(Value(line, "a=StreamCount:integer;"));
      // A count of 0 or above kMaxRealStreams is ignored and leaves any earlier table in place; an
      // accepted count replaces the table, including streams already placed.
      if (count == 0 || count > kMaxRealStreams) continue;
      d.streams.assign(count, StreamInfo{});
      haveTable = true;
    } else if (HasPrefix(line, "a=Flags:integer;")) {
      d.flags = static_cast<int32_t>(Number(Value(line, "a=Flags:integer;")));
    }
  }
  if (!haveTable) return std::nullopt;
  return d;
}

// ---- rule books -------------------------------------------------------------------------

namespace {

// Token kinds of the rule-book lexer. Bad stands for a character or an unterminated string the
// grammar cannot use, and it makes the evaluator fail.
enum class Tok {
  End,
  Number,
  String,
  Name,
  Hash,
  Dollar,
  Open,
  Close,
  Comma,
  Semi,
  Assign,
  Eq,
  Lt,
  Le,
  Gt,
  Ge,
  And,
  Or,
  Bad
};

// text holds the spelling of Name, String and Number tokens; number is set only for Number.
struct Token {
  Tok kind = Tok::End;
  std::string text;
  int64_t number = 0;
};

// A run of these characters forms either a Number, when all are digits, or a Name.
bool IsNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= '0' && c <= '9') || (u >= 0x41 && u <= 0x7A);
}

class RuleLexer {
 public:
  explicit RuleLexer(std::string_view text) : s_(text) {}

  // Skips control characters, spaces and backslashes before each token and returns an End token
  // once the text is used up. Strings end at the next quotation mark with no escapes, so an
  // unterminated string yields Bad and consumes the rest of the text.
  Token Next() {
    for (;;) {
      while (i_ < s_.size() && static_cast<unsigned char>(s_[i_]) <= ' ') ++i_;
      if (i_ < s_.size() && s_[i_] == '\\') {
        ++i_;
        continue;
      }
      break;
    }
    Token t;
    if (i_ >= s_.size()) return t;
    const char c = s_[i_];
    // Consumes one character and a following `second` if present, so "<=" gives Le and "<" gives
    // Lt. For '&' and '|' both forms give the same token, so "&" and "&&" behave alike.
    auto two = [&](char second, Tok one, Tok both) {
      ++i_;
      if (i_ < s_.size() && s_[i_] == second) {
        ++i_;
        t.kind = both;
      } else {
        t.kind = one;
      }
    };
    if (c == '"') {
      std::size_t j = i_ + 1;
      while (j < s_.size() && s_[j] != '"') ++j;
      if (j >= s_.size()) {
        t.kind = Tok::Bad;
        i_ = s_.size();
        return t;
      }
      t.kind = Tok::String;
      t.text = std::string(s_.substr(i_ + 1, j - i_ - 1));
      i_ = j + 1;
      return t;
    }
    if (IsNameChar(c)) {
      std::size_t j = i_;
      while (j < s_.size() && IsNameChar(s_[j])) ++j;
      t.text = std::string(s_.substr(i_, j - i_));
      i_ = j;
      bool digits = true;
      for (char d : t.text) digits = digits && d >= '0' && d <= '9';
      if (digits) {
        t.kind = Tok::Number;
        // Digits accumulate as 1, 12, 123 for "123". Once the value reaches 2^50, further digits
        // leave it unchanged, which keeps long numbers far from int64 overflow.
        for (char d : t.text)
          t.number = t.number < (int64_t{1} << 50) ? t.number * 10 + (d - '0') : t.number;
      } else {
        t.kind = Tok::Name;
      }
      return t;
    }
    switch (c) {
      case '#':
        ++i_;
        t.kind = Tok::Hash;
        break;
      case '$':
        ++i_;
        t.kind = Tok::Dollar;
        break;
      case '(':
        ++i_;
        t.kind = Tok::Open;
        break;
      case ')':
        ++i_;
        t.kind = Tok::Close;
        break;
      case ',':
        ++i_;
        t.kind = Tok::Comma;
        break;
      case ';':
        ++i_;
        t.kind = Tok::Semi;
        break;
      case '=':
        two('=', Tok::Assign, Tok::Eq);
        break;
      case '<':
        two('=', Tok::Lt, Tok::Le);
        break;
      case '>':
        two('=', Tok::Gt, Tok::Ge);
        break;
      case '&':
        two('&', Tok::And, Tok::And);
        break;
      case '|':
        two('|', Tok::Or, Tok::Or);
        break;
      default:
        ++i_;
        t.kind = Tok::Bad;
        break;
    }
    return t;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Recursive descent over one book; any error throws nothing but sets failed_.
class RuleEvaluator {
 public:
  // Advance loads the first token into tok_, so Run can inspect it at once.
  RuleEvaluator(std::string_view text, int64_t bandwidth) : lex_(text), bandwidth_(bandwidth) {
    Advance();
  }

  // A rule is an optional "#" condition, Name=Value properties and a closing ';'. Every rule takes
  // the next number whether or not it holds, so numbers follow position in the book: with
  // bandwidth 30000, "#$Bandwidth < 20000, a=1; #$Bandwidth >= 20000, a=2;" yields {1}. Properties
  // are only checked for form. Any failure discards every collected rule.
  std::vector<uint32_t> Run() {
    std::vector<uint32_t> rules;
    uint32_t number = 0;
    while (tok_.kind != Tok::End && !failed_) {
      bool applies = true;
      const bool conditional = tok_.kind == Tok::Hash;
      if (conditional) {
        Advance();
        applies = Expression(0) != 0;
      }
      bool first = true;
      while (!failed_ && tok_.kind != Tok::Semi && tok_.kind != Tok::End) {
        // A conditional rule's properties each follow a comma; a plain rule's first does not.
        if (tok_.kind == Tok::Comma) {
          Advance();
        } else if (!first || conditional) {
          return Fail();
        }
        first = false;
        if (tok_.kind != Tok::Name) return Fail();
        Advance();
        if (tok_.kind != Tok::Assign) return Fail();
        Advance();
        if (tok_.kind != Tok::Number && tok_.kind != Tok::String && tok_.kind != Tok::Name) {
          return Fail();
        }
        Advance();
      }
      if (failed_ || tok_.kind != Tok::Semi) return Fail();
      Advance();
      // Rules past kMaxRules that hold still advance the numbering but are not returned.
      if (applies && rules.size() < kMaxRules) rules.push_back(number);
      ++number;
    }
    if (failed_) return {};
    return rules;
  }

 private:
  // Returns an empty vector so Run can return Fail() directly; in the int64_t parsers the comma
  // operator discards it and yields 0.
  std::vector<uint32_t> Fail() {
    failed_ = true;
    return {};
  }
  // A Bad token sets failed_ at once, so each parser step sees the error at its next check.
  void Advance() {
    tok_ = lex_.Next();
    if (tok_.kind == Tok::Bad) failed_ = true;
  }

  // Accepts a number, $Bandwidth, $OldPNMPlayer (always 0) or a parenthesised expression, and
  // fails on anything else. Only parentheses raise depth.
  int64_t Operand(int depth) {
    if (failed_) return 0;
    if (tok_.kind == Tok::Number) {
      const int64_t v = tok_.number;
      Advance();
      return v;
    }
    if (tok_.kind == Tok::Dollar) {
      Advance();
      if (tok_.kind != Tok::Name) return Fail(), 0;
      int64_t v = 0;
      if (tok_.text == "Bandwidth") {
        v = bandwidth_;
      } else if (tok_.text == "OldPNMPlayer") {
        v = 0;
      } else {
        return Fail(), 0;
      }
      Advance();
      return v;
    }
    if (tok_.kind == Tok::Open) {
      Advance();
      const int64_t v = Expression(depth + 1);
      if (tok_.kind != Tok::Close) return Fail(), 0;
      Advance();
      return v;
    }
    return Fail(), 0;
  }

  // Comparisons chain left to right and each result is 0 or 1: "1 < 2 < 3" becomes (1 < 2) = 1,
  // then 1 < 3 = 1.
  int64_t Comparison(int depth) {
    int64_t left = Operand(depth);
    while (!failed_) {
      const Tok op = tok_.kind;
      if (op != Tok::Eq && op != Tok::Lt && op != Tok::Le && op != Tok::Gt && op != Tok::Ge) break;
      Advance();
      const int64_t right = Operand(depth);
      switch (op) {
        case Tok::Eq:
          left = left == right;
          break;
        case Tok::Lt:
          left = left < right;
          break;
        case Tok::Le:
          left = left <= right;
          break;
        case Tok::Gt:
          left = left > right;
          break;
        default:
          left = left >= right;
          break;
      }
    }
    return left;
  }

  // "&&" and "||" share one precedence level and apply left to right.
  int64_t Expression(int depth) {
    // Nesting beyond 64 parentheses fails instead of recursing further.
    if (depth > 64) return Fail(), 0;
    int64_t left = Comparison(depth);
    // Because there is no precedence between them, "0 && 1 || 1" is (0 && 1) || 1 = 1, while "1 ||
    // 0 && 0" is (1 || 0) && 0 = 0.
    while (!failed_ && (tok_.kind == Tok::And || tok_.kind == Tok::Or)) {
      const Tok op = tok_.kind;
      Advance();
      const int64_t right = Comparison(depth);
      left = op == Tok::And ? (left != 0 && right != 0) : (left != 0 || right != 0);
    }
    return left;
  }

  RuleLexer lex_;
  int64_t bandwidth_;
  Token tok_;
  bool failed_ = false;
};

}  // namespace

// A fresh evaluator per call means no lexer position or failure carries over between books.
std::vector<uint32_t> EvaluateRuleBook(std::string_view ruleBook, int64_t bandwidth) {
  return RuleEvaluator(ruleBook, bandwidth).Run();
}

}  // namespace kestrix
