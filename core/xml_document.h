#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

// The program's XML document: the text kept whole as it was loaded or built, an index of the
// element positions inside it, and a cursor of three positions (parent, main, child). Edits
// splice new text in and shift the positions behind the change, so every byte that was not
// touched (declaration, comments, line breaks) is written back unchanged. New elements go on
// their own lines, ended by CR LF, without indentation.
//
// The cursor works on two levels: `main` is the current element among the children of
// `parent` (the top-level elements when `parent` is none) and `child` the current element
// among the children of `main`.
//
// Operations that cannot act return false or empty text and leave the cursor as it was.
class XmlDocument {
 public:
  XmlDocument();

  // Replaces the document by `text`, indexes it and resets the cursor. True when at least one
  // top-level element was found and the text is well-formed; otherwise the index is emptied
  // (the text is kept, so new elements can be added behind it) and ErrorText() says why.
  bool ParseText(std::string_view text);
  // Reads the whole file and parses it; false when it cannot be read or does not parse.
  bool LoadFile(const std::filesystem::path& path);
  // Writes the text unchanged over the file (created or truncated).
  bool SaveFile(const std::filesystem::path& path) const;

  const std::string& Text() const { return text_; }
  const std::string& ErrorText() const { return error_; }
  bool HasElements() const { return elements_.size() > 1; }

  void ResetPosition();
  bool FindNextElement(std::string_view name = {});
  bool FindNextChild(std::string_view name = {});
  bool EnterChild();
  bool LeaveElement();

  // Tag names of main and child; empty when there is none.
  std::string GetTagName() const;
  std::string GetChildTagName() const;

  std::string GetAttribute(std::string_view name) const;
  std::string GetChildAttribute(std::string_view name) const;
  // Content of child with entities decoded (or a leading CDATA section literally); empty when
  // there is no child, it is an empty-element tag or it has child elements.
  std::string GetChildText() const;

  bool AddElement(std::string_view name, std::string_view text = {});
  bool AddChildElement(std::string_view name, std::string_view text = {});
  bool SetAttribute(std::string_view name, std::string_view value);
  bool SetChildAttribute(std::string_view name, std::string_view value);
  bool SetChildText(std::string_view text);

  // The five entities (and numeric character references) decoded, as read from text and
  // attribute values.
  static std::string DecodeText(std::string_view text);
  // Attribute values encode < & > ' "; element content only < & >.
  static std::string EncodeAttribute(std::string_view text);
  static std::string EncodeContent(std::string_view text);
  // True when `tag` matches `name`: the tag equals the first characters of the name, and the
  // name ends there or goes on with a blank, "=", "/" or "[". Case-sensitive.
  static bool NameMatches(std::string_view tag, std::string_view name);

 private:
  using Index = std::size_t;  // element number; 0 is the document itself (and "none")

  struct ElementPosition {
    std::size_t startBegin = 0;  // "<" of the start tag
    std::size_t startEnd = 0;    // ">" of the start tag
    std::size_t endBegin = 0;    // "<" of the end tag, or the "/" of an empty-element tag
    std::size_t endEnd = 0;      // ">" of the end tag (the only ">" of an empty-element tag)
    Index parent = 0;
    Index firstChild = 0;
    Index nextSibling = 0;
  };

  struct Attribute {
    std::size_t nameBegin = 0;
    std::size_t valueBegin = 0;  // inside the quotes when quoted
    std::size_t valueEnd = 0;
    bool quoted = false;
    bool hasValue = false;
  };

  bool Parse();
  bool Fail(std::string message);
  bool IsEmptyElement(Index i) const;
  std::string_view TagName(Index i) const;
  Index FirstChildOf(Index parent) const;
  Index FindSibling(Index from, std::string_view name) const;
  bool FindAttribute(Index i, std::string_view name, Attribute* out) const;
  std::string AttributeOf(Index i, std::string_view name) const;
  std::string TextOf(Index i) const;
  bool SetAttributeOf(Index i, std::string_view name, std::string_view value);

  // Replaces `count` bytes at `offset` by `with` and moves every position at or behind
  // offset + count by the difference.
  void Splice(std::size_t offset, std::size_t count, std::string_view with);
  std::string OpeningOf(std::size_t slash) const;
  // Inserts a new element with `name` and `text` under `parent` after `after` (at the end of
  // the children when `after` is 0) and returns its number (0 when it cannot).
  Index InsertElement(Index parent, Index after, std::string_view name, std::string_view text);

  std::string text_;
  std::vector<ElementPosition> elements_;
  std::string error_;
  Index parent_ = 0;
  Index main_ = 0;
  Index child_ = 0;
};

}  // namespace kestrix
