/*
 * Keeps an XML document as its raw text plus an index of element positions into that text, so that
 * reads and edits leave every byte outside the edited spot as it was. Parse fills elements_ with
 * one ElementPosition per element, linked by parent, first-child and next-sibling indices, with
 * entry 0 standing for the document itself. Names, attributes and text are not stored; the
 * tokenizer reads them from the text on demand. A cursor of three indices, parent_, main_ and
 * child_, walks one level at a time, and the Get, Set and Add calls act on main_ or child_. Every
 * edit goes through Splice, which rewrites the text and moves the stored offsets that lie behind
 * the edit.
 */
#include "core/xml_document.h"

#include <cstdint>
#include <fstream>
#include <iterator>

#include "platform/atomic_file.h"

namespace kestrix {
namespace {

// Only these four characters are white space; any other byte, a form feed included, belongs to a
// token.
bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Characters that end a plain token and form a token of their own.
bool IsSpecial(char c) {
  // The backslash counts too, so "a\b" reads as three tokens.
  return c == '<' || c == '>' || c == '=' || c == '\\' || c == '/' || c == '?' || c == '!';
}

// A half-open range of the text found by NextToken. For a quoted token the range leaves out both
// quotes while next skips the closing one, so "'ab'" at 0 gives begin 1, end 3 and next 4.
struct Token {
  std::size_t begin = 0;  // first character (inside the quotes of a quoted token)
  std::size_t end = 0;    // one past the last character
  std::size_t next = 0;   // where the following token search starts
  bool quoted = false;

  // A quoted one-character token never counts, so the ">" of a value such as title=">" does not
  // end a tag.
  bool Is(const std::string& text, char c) const {
    return !quoted && end == begin + 1 && text[begin] == c;
  }
  std::string_view View(const std::string& text) const {
    return std::string_view(text).substr(begin, end - begin);
  }
};

// Reads the token that starts at the first non-white character at or after `pos`. A quote
// without its partner runs to the end of the text.
bool NextToken(const std::string& text, std::size_t pos, Token* token) {
  const std::size_t size = text.size();
  while (pos < size && IsWhite(text[pos])) ++pos;
  // False only when nothing but white space is left.
  if (pos >= size) return false;
  const char c = text[pos];
  if (c == '"' || c == '\'') {
    // Only the same quote character closes, so an apostrophe inside double quotes stays part of
    // the value.
    std::size_t close = text.find(c, pos + 1);
    token->quoted = true;
    token->begin = pos + 1;
    token->end = close == std::string::npos ? size : close;
    token->next = close == std::string::npos ? size : close + 1;
    return true;
  }
  token->quoted = false;
  token->begin = pos;
  if (IsSpecial(c)) {
    token->end = token->next = pos + 1;
    return true;
  }
  // A plain run stops at white space or a special character, so "a=b" reads as a, = and b; a quote
  // inside a run does not stop it.
  std::size_t end = pos + 1;
  while (end < size && !IsWhite(text[end]) && !IsSpecial(text[end])) ++end;
  token->end = token->next = end;
  return true;
}

// Position of the first unquoted ">" token at or after `pos`, npos when the text ends first.
std::size_t FindTagEnd(const std::string& text, std::size_t pos) {
  // Stepping token by token, rather than searching for '>', passes over a '>' inside a quoted
  // value.
  Token token;
  while (NextToken(text, pos, &token)) {
    if (token.Is(text, '>')) return token.begin;
    pos = token.next;
  }
  return std::string::npos;
}

// The bounds are checked first, so a prefix that would run past the end of the text gives false
// instead of reading beyond it.
bool StartsWith(const std::string& text, std::size_t pos, std::string_view prefix) {
  return pos <= text.size() && text.size() - pos >= prefix.size() &&
         text.compare(pos, prefix.size(), prefix) == 0;
}

// End (one past) of the node that starts with "<?" or "<!" whose "?" or "!" is at `mark`;
// npos when the node is not closed.
std::size_t SkipNode(const std::string& text, std::size_t mark) {
  const std::size_t npos = std::string::npos;
  // A processing instruction, such as the <?xml ...?> declaration, ends at the first "?>".
  if (text[mark] == '?') {
    std::size_t close = text.find("?>", mark + 1);
    return close == npos ? npos : close + 2;
  }
  if (StartsWith(text, mark + 1, "[")) {  // CDATA section
    std::size_t close = text.find("]]>", mark + 2);
    return close == npos ? npos : close + 3;
  }
  if (StartsWith(text, mark + 1, "-")) {  // comment
    // The search starts after "!--", so the opening dashes cannot serve as the closing "-->", as
    // in "<!-->".
    std::size_t close = text.find("-->", mark + 3 <= text.size() ? mark + 3 : text.size());
    return close == npos ? npos : close + 3;
  }
  // Document type: up to the first ">" outside square brackets.
  std::size_t depth = 0;
  // Brackets hold the internal subset, whose declarations end in a '>' of their own; a stray ']'
  // never takes the depth below zero.
  for (std::size_t i = mark + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth > 0) --depth;
    } else if (c == '>' && depth == 0) {
      return i + 1;
    }
  }
  return npos;
}

// The caller passes a value that CharacterReference has checked: nonzero, no surrogate, at most
// U+10FFFF. The four branches therefore cover every input; 233 gives 0xC3 0xA9.
void AppendUtf8(std::string* out, uint32_t code) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// -1 marks a byte that is no digit in the chosen base; letters count only when hex is set.
int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point of a character reference whose digits (after "&#") are `body`; 0 when it is
// not one that can be decoded.
uint32_t CharacterReference(std::string_view body) {
  // Only a lower-case "x" marks hexadecimal, so "&#X41;" is not decoded.
  bool hex = !body.empty() && body[0] == 'x';
  if (hex) body.remove_prefix(1);
  if (body.empty()) return 0;
  uint32_t value = 0;
  for (char c : body) {
    int digit = DigitValue(c, hex);
    if (digit < 0) return 0;
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);  // at most 7 digits
  }
  // Surrogates and values beyond Unicode have no UTF-8 form; they stay as written.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  // A value of 0 is returned unchanged and reads as failure, so "&#0;" also stays as written.
  return value;
}

// '&' is escaped along with '<' and '>', so that DecodeText gives back the same text. Quotes are
// escaped only when `quotes` is set, for attribute values, whose delimiter may be either quote
// character.
std::string Encode(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size() + text.size() / 10 + 7);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        quotes ? out += "&apos;" : out += c;
        break;
      case '"':
        quotes ? out += "&quot;" : out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A tag name read from the document that can be written into an end tag: the parser takes a
// lone special character ("<>a/>") as a name, but no end tag can close such an element.
bool IsTagName(std::string_view name) {
  return !name.empty() && !IsSpecial(name[0]);
}

// A name that can be written into a tag without breaking it.
bool IsWritableName(std::string_view name) {
  // Rejects an empty name and every byte that the tokenizer or entity decoding would split on, so
  // a written name reads back as one plain token.
  if (name.empty()) return false;
  for (char c : name) {
    if (IsWhite(c) || IsSpecial(c) || c == '"' || c == '\'' || c == '&' || c == '\0') return false;
  }
  return true;
}

}  // namespace

// Entry 0 is the document node and every document keeps it, so index 0 can mean "none" in the
// parent, child and sibling links and in the cursor.
XmlDocument::XmlDocument() : elements_(1) {}

bool XmlDocument::ParseText(std::string_view text) {
  // The text is copied, so the caller's buffer need not outlive the document.
  text_.assign(text.data(), text.size());
  return Parse();
}

bool XmlDocument::LoadFile(const std::filesystem::path& path) {
  std::error_code ec;
  std::ifstream in;
  // A directory is not opened and so fails below like a missing file; the error_code keeps
  // is_directory from throwing.
  if (!std::filesystem::is_directory(path, ec)) in.open(path, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // On failure the text, the index and the cursor are all cleared.
  if (!in.is_open() || in.bad()) {
    text_.clear();
    elements_.assign(1, ElementPosition{});
    ResetPosition();
    error_ = "Cannot read " + path.string();
    return false;
  }
  return ParseText(bytes);
}

bool XmlDocument::SaveFile(const std::filesystem::path& path) const {
  // Writes the held text exactly as it stands, edits included; nothing is serialized anew. The
  // mode 0600 is passed to WriteFileAtomically.
  return WriteFileAtomically(path, text_, 0600);
}

// Drops the partial index but keeps the text, so a failed parse leaves only the document node, and
// error_ gives the reason.
bool XmlDocument::Fail(std::string message) {
  error_ = std::move(message);
  elements_.assign(1, ElementPosition{});
  return false;
}

// Elements are parsed with an explicit stack of open elements rather than by recursion, so
// that no nesting depth in a hostile document can exhaust the call stack.
bool XmlDocument::Parse() {
  elements_.clear();
  elements_.reserve(text_.size() / 64 + 8);
  elements_.emplace_back();
  error_.clear();
  ResetPosition();

  struct Open {
    Index element;
    Index lastChild;
  };
  // Each open entry pairs an element with its last child so far, so a new sibling is linked
  // without walking the chain. The entry {0, 0} is the document node; it is never popped, because
  // an end tag at that level fails.
  std::vector<Open> open{{0, 0}};
  std::size_t pos = 0;
  const std::size_t npos = std::string::npos;

  for (;;) {
    // level refers into open and is taken anew on each pass; it is not used after the push_back at
    // the bottom, which may move the vector.
    Open& level = open.back();
    const std::size_t lt = text_.find('<', pos);
    if (lt == npos) {
      // Text after the last tag is ignored. Reaching the end while an element is still open is an
      // error, and so is a document with no element.
      if (level.element != 0) {
        return Fail("End tag of " + std::string(TagName(level.element)) + " element not found");
      }
      if (elements_[0].firstChild == 0) return Fail("Element tag not found");
      return true;
    }
    Token token;
    if (!NextToken(text_, lt + 1, &token)) return Fail("Abrupt end within tag");
    if (token.quoted) return Fail("Tag starts with quote");

    const char first = text_[token.begin];
    // Declarations, processing instructions, comments and CDATA sections are skipped whole, so a
    // '<' inside them never opens an element.
    if (first == '?' || first == '!') {
      std::size_t end = SkipNode(text_, token.begin);
      if (end == npos) return Fail("Invalid node");
      pos = end;
      continue;
    }

    if (first == '/') {
      if (level.element == 0) return Fail("Element tag not found");
      // The end tag must name the innermost open element exactly; NameMatches is not used here, so
      // "<a></b>" fails.
      const std::string name(TagName(level.element));
      Token tagName;
      if (!NextToken(text_, token.next, &tagName) || tagName.Is(text_, '>')) {
        return Fail("End tag not completed for element " + name);
      }
      if (tagName.quoted || tagName.View(text_) != name) {
        return Fail("End tag does not correspond to " + name);
      }
      // Anything between the name and the '>' is passed over.
      const std::size_t gt = FindTagEnd(text_, tagName.next);
      if (gt == npos) return Fail("End tag not completed for element " + name);
      ElementPosition& element = elements_[level.element];
      // endBegin is the '<' of "</", and endEnd is the '>' itself, not one past it.
      element.endBegin = lt;
      element.endEnd = gt;
      pos = gt + 1;
      open.pop_back();
      continue;
    }

    const std::size_t gt = FindTagEnd(text_, token.next);
    if (gt == npos) return Fail("End of tag not found");
    // The new element's index. It is pushed only at the bottom of the pass, after the parent's or
    // the previous sibling's link to it has been written.
    const Index index = elements_.size();
    ElementPosition element;
    element.startBegin = lt;
    element.startEnd = gt;
    element.parent = level.element;
    if (level.lastChild == 0) {
      elements_[level.element].firstChild = index;
    } else {
      elements_[level.lastChild].nextSibling = index;
    }
    level.lastChild = index;
    pos = gt + 1;
    // A '/' right before the '>' marks an empty element, whose end range is that "/>": "<a/>" at 0
    // gives startEnd 3, endBegin 2 and endEnd 3.
    const bool empty = text_[gt - 1] == '/';
    if (empty) {
      element.endBegin = gt - 1;
      element.endEnd = gt;
    }
    elements_.push_back(element);
    if (!empty) open.push_back({index, 0});
  }
}

// Only an empty-element tag stores its '/' right before its own '>'; an element with an end tag
// has endBegin beyond startEnd.
bool XmlDocument::IsEmptyElement(Index i) const {
  return i != 0 && elements_[i].endBegin + 1 == elements_[i].startEnd;
}

// Reads the first token after '<' again on each call; an index that is out of range gives an empty
// view. The view points into the text and must not be kept across an edit.
std::string_view XmlDocument::TagName(Index i) const {
  if (i == 0 || i >= elements_.size()) return {};
  Token token;
  if (!NextToken(text_, elements_[i].startBegin + 1, &token)) return {};
  return token.View(text_);
}

void XmlDocument::ResetPosition() {
  // All three at 0 put the cursor at document level, before the first element.
  parent_ = main_ = child_ = 0;
}

// Walks the sibling chain starting with `from` itself. An empty name accepts the first element
// found, and 0 means that none matched.
XmlDocument::Index XmlDocument::FindSibling(Index from, std::string_view name) const {
  for (Index i = from; i != 0; i = elements_[i].nextSibling) {
    if (name.empty() || NameMatches(TagName(i), name)) return i;
  }
  return 0;
}

bool XmlDocument::FindNextElement(std::string_view name) {
  // With no current element the search starts at the parent's first child, so repeated calls visit
  // each matching sibling once, in document order.
  const Index from = main_ ? elements_[main_].nextSibling : elements_[parent_].firstChild;
  const Index found = FindSibling(from, name);
  if (!found) return false;
  main_ = found;
  child_ = 0;
  return true;
}

bool XmlDocument::FindNextChild(std::string_view name) {
  // With no current element, the first element at this level becomes current before its children
  // are searched.
  if (!main_ && !FindNextElement()) return false;
  const Index from = child_ ? elements_[child_].nextSibling : elements_[main_].firstChild;
  const Index found = FindSibling(from, name);
  if (!found) return false;
  child_ = found;
  return true;
}

// Descends one level: the current element becomes the parent, and the current child becomes the
// current element. With no current child, main_ becomes 0, so the next FindNextElement starts at
// the first child.
bool XmlDocument::EnterChild() {
  if (!main_) return false;
  parent_ = main_;
  main_ = child_;
  child_ = 0;
  return true;
}

// Undoes EnterChild: the element just left becomes the current child again, so FindNextChild
// continues after it.
bool XmlDocument::LeaveElement() {
  if (!parent_) return false;
  child_ = main_;
  main_ = parent_;
  parent_ = elements_[parent_].parent;
  return true;
}

std::string XmlDocument::GetTagName() const {
  return std::string(TagName(main_));
}
std::string XmlDocument::GetChildTagName() const {
  return std::string(TagName(child_));
}

bool XmlDocument::FindAttribute(Index i, std::string_view name, Attribute* out) const {
  if (i == 0) return false;
  const std::size_t tagEnd = elements_[i].startEnd;
  Token token;
  // The first token is the tag name. Attributes are read from the token after it, and only while
  // they start before the tag's '>'.
  if (!NextToken(text_, elements_[i].startBegin + 1, &token)) return false;
  std::size_t pos = token.next;
  while (NextToken(text_, pos, &token) && token.begin < tagEnd) {
    pos = token.next;
    // Stray quoted strings and special characters, such as the '/' of an empty-element tag, are
    // passed over rather than taken as names.
    if (token.quoted || IsSpecial(text_[token.begin])) continue;
    Token equals;
    // A name without a following '=' is a bare attribute. Its value range is empty and sits at the
    // end of the name, where SetAttributeOf can add a value.
    if (!NextToken(text_, token.next, &equals) || equals.begin >= tagEnd ||
        !equals.Is(text_, '=')) {
      if (token.View(text_) == name) {
        *out = Attribute{token.begin, token.end, token.end, false, false};
        return true;
      }
      continue;
    }
    Token value;
    Attribute attribute{token.begin, equals.next, equals.next, false, true};
    pos = equals.next;
    // A special character after '=' (as in a=>) leaves an empty unquoted value just after the '=',
    // yet hasValue stays true.
    if (NextToken(text_, equals.next, &value) && value.begin < tagEnd &&
        (value.quoted || !IsSpecial(text_[value.begin]))) {
      attribute.valueBegin = value.begin;
      attribute.valueEnd = value.end;
      attribute.quoted = value.quoted;
      pos = value.next;
    }
    // The first attribute with this name wins; a later duplicate is never reached.
    if (token.View(text_) == name) {
      *out = attribute;
      return true;
    }
  }
  return false;
}

std::string XmlDocument::AttributeOf(Index i, std::string_view name) const {
  Attribute attribute;
  // A missing attribute and a bare one both give "", as an empty value does.
  if (!FindAttribute(i, name, &attribute) || !attribute.hasValue) return {};
  return DecodeText(std::string_view(text_).substr(attribute.valueBegin,
                                                   attribute.valueEnd - attribute.valueBegin));
}

std::string XmlDocument::GetAttribute(std::string_view name) const {
  return AttributeOf(main_, name);
}

std::string XmlDocument::GetChildAttribute(std::string_view name) const {
  return AttributeOf(child_, name);
}

std::string XmlDocument::TextOf(Index i) const {
  // Only a leaf with content has text; the document node, an empty-element tag and an element that
  // holds child elements all give "".
  if (i == 0 || IsEmptyElement(i) || elements_[i].firstChild != 0) return {};
  const std::size_t begin = elements_[i].startEnd + 1;
  const std::size_t end = elements_[i].endBegin;
  std::size_t p = begin;
  while (p < end && IsWhite(text_[p])) ++p;
  // When the content, after leading white space, starts with a CDATA section that closes inside
  // the element, its inner text is returned raw, without entity decoding. Anything after "]]>" is
  // dropped.
  constexpr std::string_view kOpen = "<![CDATA[";
  if (end - p >= 11 && text_.compare(p, kOpen.size(), kOpen) == 0) {
    std::size_t close = text_.find("]]>", p + kOpen.size());
    if (close != std::string::npos && close + 3 <= end) {
      return text_.substr(p + kOpen.size(), close - p - kOpen.size());
    }
  }
  // Otherwise the whole content, white space included, is entity-decoded.
  return DecodeText(std::string_view(text_).substr(begin, end - begin));
}

std::string XmlDocument::GetChildText() const {
  return TextOf(child_);
}

std::string XmlDocument::DecodeText(std::string_view text) {
  static constexpr struct {
    std::string_view entity;
    char c;
  } kEntities[] = {{"&lt;", '<'}, {"&amp;", '&'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    i = amp;
    const std::string_view rest = text.substr(amp);
    bool decoded = false;
    // The five predefined entities are matched literally and case-sensitively; "&AMP;" is copied
    // as it is.
    for (const auto& e : kEntities) {
      if (rest.starts_with(e.entity)) {
        out.push_back(e.c);
        i += e.entity.size();
        decoded = true;
        break;
      }
    }
    if (!decoded && rest.starts_with("&#")) {
      // The ";" must come within the seven characters after "&#".
      const std::size_t semi = rest.substr(0, 2 + 7).find(';', 2);
      if (semi != std::string_view::npos) {
        // The window keeps the body at six characters or fewer, so the value cannot overflow;
        // "&#x20AC;" gives the body "x20AC". A reference that fails falls through: only its '&' is
        // copied, and the rest is scanned again as plain text.
        if (uint32_t code = CharacterReference(rest.substr(2, semi - 2))) {
          AppendUtf8(&out, code);
          i += semi + 1;
          decoded = true;
        }
      }
    }
    if (!decoded) {
      out.push_back('&');
      ++i;
    }
  }
  return out;
}

std::string XmlDocument::EncodeAttribute(std::string_view text) {
  return Encode(text, true);
}
std::string XmlDocument::EncodeContent(std::string_view text) {
  return Encode(text, false);
}

// Treats the tag as a prefix of the query: "item" matches "item", "item[2]" or "item x", but never
// "items". An empty tag matches nothing.
bool XmlDocument::NameMatches(std::string_view tag, std::string_view name) {
  if (tag.empty() || !name.starts_with(tag)) return false;
  if (name.size() == tag.size()) return true;
  const char next = name[tag.size()];
  return next == ' ' || next == '=' || next == '/' || next == '[';
}

// Offsets at or beyond the end of the replaced range move by the change in length. An insertion
// (count 0) therefore moves an offset lying exactly at `offset`, such as the '>' an attribute is
// put before. Offsets inside the replaced range are not touched, so a caller that replaces an
// element's own tag bytes must set those fields itself. The links are indices and need no change.
void XmlDocument::Splice(std::size_t offset, std::size_t count, std::string_view with) {
  text_.replace(offset, count, with.data(), with.size());
  const std::size_t from = offset + count;
  if (with.size() == count) return;
  for (std::size_t i = 1; i < elements_.size(); ++i) {
    for (std::size_t* p : {&elements_[i].startBegin, &elements_[i].startEnd, &elements_[i].endBegin,
                           &elements_[i].endEnd}) {
      if (*p >= from) *p = *p - count + with.size();
    }
  }
}

bool XmlDocument::SetAttributeOf(Index i, std::string_view name, std::string_view value) {
  if (i == 0 || !IsWritableName(name)) return false;
  // Both quote characters are escaped, so the value fits between either kind of quote.
  const std::string encoded = EncodeAttribute(value);
  Attribute attribute;
  if (FindAttribute(i, name, &attribute) && attribute.hasValue) {
    const std::size_t count = attribute.valueEnd - attribute.valueBegin;
    // A quoted value keeps its own quotes; an unquoted one is wrapped in double quotes.
    if (attribute.quoted) {
      Splice(attribute.valueBegin, count, encoded);
    } else {
      Splice(attribute.valueBegin, count, "\"" + encoded + "\"");
    }
    return true;
  }
  if (FindAttribute(i, name, &attribute)) {
    // A bare name without a value ("<a checked>") gets its value added in place.
    Splice(attribute.valueEnd, 0, "=\"" + encoded + "\"");
    return true;
  }
  // A new attribute goes right before the '>', or before the '/' of an empty-element tag; Splice
  // moves that position, so the tag fields stay correct.
  const std::size_t at = IsEmptyElement(i) ? elements_[i].endBegin : elements_[i].startEnd;
  Splice(at, 0, " " + std::string(name) + "=\"" + encoded + "\"");
  return true;
}

bool XmlDocument::SetAttribute(std::string_view name, std::string_view value) {
  return SetAttributeOf(main_, name, value);
}

bool XmlDocument::SetChildAttribute(std::string_view name, std::string_view value) {
  return SetAttributeOf(child_, name, value);
}

bool XmlDocument::SetChildText(std::string_view text) {
  // Only a child without child elements can take text; the whole previous content, comments
  // included, is replaced.
  if (child_ == 0 || elements_[child_].firstChild != 0) return false;
  const std::string encoded = EncodeContent(text);
  if (IsEmptyElement(child_)) {
    // An empty text leaves "<a/>" as it is.
    if (encoded.empty()) return true;
    const std::string name(TagName(child_));
    if (!IsTagName(name)) return false;
    const std::size_t slash = elements_[child_].endBegin;
    const std::string close = OpeningOf(slash);
    // The child's own offsets lie inside the replaced "/>", so Splice leaves them and they are set
    // here. "<a/>" at 0 with "hi" becomes "<a>hi</a>", with startEnd 2, endBegin 5 and endEnd 8.
    Splice(slash, 2, close + encoded + "</" + name + ">");
    ElementPosition& element = elements_[child_];
    element.startEnd = slash + close.size() - 1;
    element.endBegin = element.startEnd + 1 + encoded.size();
    element.endEnd = element.endBegin + 1 + name.size() + 1;
    return true;
  }
  const ElementPosition& element = elements_[child_];
  // The content between '>' and "</" is replaced. The child's endBegin lies at the end of the
  // replaced range, so Splice moves it.
  Splice(element.startEnd + 1, element.endBegin - element.startEnd - 1, encoded);
  return true;
}

// The text that replaces the "/>" of an empty-element tag when it is opened. A tag that
// would still end in "/>" afterwards ("<a//>") gets a blank before its ">".
std::string XmlDocument::OpeningOf(std::size_t slash) const {
  return slash > 0 && text_[slash - 1] == '/' ? " >" : ">";
}

XmlDocument::Index XmlDocument::InsertElement(Index parent, Index after, std::string_view name,
                                              std::string_view text) {
  // The new element is built whole, with its own CR LF; startEndInElement records the offset of
  // its '>' within that string.
  std::string element = "<" + std::string(name);
  std::size_t startEndInElement;
  std::size_t contentSize = 0;
  if (text.empty()) {
    element += "/>";
    startEndInElement = element.size() - 1;
  } else {
    const std::string encoded = EncodeContent(text);
    contentSize = encoded.size();
    element += ">";
    startEndInElement = element.size() - 1;
    element += encoded + "</" + std::string(name) + ">";
  }
  const std::size_t elementSize = element.size();
  element += "\r\n";

  // An `after` of 0 means append: the parent's last child becomes the predecessor, which stays 0
  // only when the parent has no children.
  Index predecessor = after;
  if (predecessor == 0) {
    for (Index c = elements_[parent].firstChild; c != 0; c = elements_[c].nextSibling) {
      predecessor = c;
    }
  }

  std::size_t begin;
  // An empty parent is opened. For "<list/>" at 0, adding "item" without text gives
  // "<list>\r\n<item/>\r\n</list>". The parent's startEnd is 5, the new element begins at 8, and
  // the parent's endBegin is 17 and endEnd 23.
  if (parent != 0 && IsEmptyElement(parent)) {
    // Returns 0 without any change when the parent's name cannot be written into an end tag.
    if (!IsTagName(TagName(parent))) return 0;
    // The parent's "/>" becomes ">", CR LF, the new element and the parent's end tag.
    const std::string parentName(TagName(parent));
    const std::size_t slash = elements_[parent].endBegin;
    const std::string close = OpeningOf(slash);
    Splice(slash, 2, close + "\r\n" + element + "</" + parentName + ">");
    ElementPosition& p = elements_[parent];
    p.startEnd = slash + close.size() - 1;
    begin = p.startEnd + 3;
    p.endBegin = begin + element.size();
    p.endEnd = p.endBegin + 2 + parentName.size();
  } else {
    std::size_t at;
    if (predecessor != 0) {
      // The beginning of the line after the predecessor.
      at = elements_[predecessor].endEnd + 1;
      // Spaces and tabs, then one line break, are stepped over. Any other text after the
      // predecessor on its line stays after the insertion point.
      std::size_t r = at;
      while (r < text_.size() && (text_[r] == ' ' || text_[r] == '\t')) ++r;
      if (StartsWith(text_, r, "\r\n")) {
        at = r + 2;
      } else if (StartsWith(text_, r, "\n")) {
        at = r + 1;
      }
    } else {
      // Without siblings the element goes before the parent's end tag, or at the end of the text
      // for the document node.
      at = parent != 0 ? elements_[parent].endBegin : text_.size();
    }
    // A CR LF is put in front when the insertion point is not at the start of a line; the element
    // gets no indentation.
    const bool newLine = at > 0 && text_[at - 1] != '\n';
    Splice(at, 0, (newLine ? "\r\n" : "") + element);
    begin = at + (newLine ? 2 : 0);
  }

  // The offsets follow from begin and the layout of the built string; Splice could not set them,
  // because the new element was not yet in elements_.
  ElementPosition position;
  position.startBegin = begin;
  position.startEnd = begin + startEndInElement;
  if (text.empty()) {
    position.endBegin = position.startEnd - 1;
    position.endEnd = position.startEnd;
  } else {
    position.endBegin = position.startEnd + 1 + contentSize;
    position.endEnd = begin + elementSize - 1;
  }
  position.parent = parent;
  const Index index = elements_.size();
  // Linking after the predecessor keeps the sibling order the same as the text order.
  if (predecessor != 0) {
    position.nextSibling = elements_[predecessor].nextSibling;
    elements_[predecessor].nextSibling = index;
  } else {
    position.nextSibling = elements_[parent].firstChild;
    elements_[parent].firstChild = index;
  }
  elements_.push_back(position);
  return index;
}

bool XmlDocument::AddElement(std::string_view name, std::string_view text) {
  if (!IsWritableName(name)) return false;
  // The new element is a sibling inserted after main_, or appended at the cursor's level when
  // there is no current element; it then becomes main_.
  const Index parent = main_ ? elements_[main_].parent : parent_;
  const Index added = InsertElement(parent, main_, name, text);
  if (!added) return false;
  main_ = added;
  child_ = 0;
  return true;
}

bool XmlDocument::AddChildElement(std::string_view name, std::string_view text) {
  // Needs a current element. The new child goes after child_, or last when there is no current
  // child, and becomes child_.
  if (main_ == 0 || !IsWritableName(name)) return false;
  const Index added = InsertElement(main_, child_, name, text);
  if (!added) return false;
  child_ = added;
  return true;
}

}  // namespace kestrix
