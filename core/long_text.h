#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/fixed_text.h"

namespace kestrix {

// The longest text a task keeps in one of its long texts (an address, a referrer, a name, a
// comment): presigned and CDN addresses run to a few KiB, and nothing a user hands over is
// longer than this.
inline constexpr std::size_t kMaxTaskTextBytes = 16384;

// A text of a task whose stored record field holds N - 1 bytes, kept whole in memory. The
// record gets the prefix that fits (FixedText's cut); the whole text goes to the companion
// store beside the database when it does not fit. Like FixedText, the text ends at its first
// NUL; it is cut at kMaxTaskTextBytes on a character boundary.
template <std::size_t N>
class LongText {
 public:
  static constexpr std::size_t kFieldCapacity = N;

  LongText() = default;
  LongText(std::string_view text) { set(text); }              // NOLINT: implicit on purpose
  LongText(const FixedText<N>& field) { set(field.view()); }  // NOLINT: implicit on purpose

  void set(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    text_.assign(text.substr(0, Utf8SafePrefix(text, kMaxTaskTextBytes)));
    fullField_ = false;
  }
  LongText& operator=(std::string_view text) {
    set(text);
    return *this;
  }
  // The text of a record field as read: one that fills all N bytes without a NUL is written
  // back the same, byte for byte.
  void setField(const FixedText<N>& field) {
    set(field.view());
    fullField_ = text_.size() == N;
  }
  std::string_view view() const { return text_; }
  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }

  // The text fits its record field whole.
  bool FitsField() const { return text_.size() < N || fullField_; }
  // What the record field holds.
  FixedText<N> Field() const {
    FixedText<N> field;
    if (fullField_) {
      field.setRaw(text_.data());
    } else {
      field.set(text_);
    }
    return field;
  }
  // `whole` is the text whose cut the field holds now: the field is what `whole` would leave
  // there. Used to take a whole text back from the companion store only for the field it
  // belongs to.
  bool FieldIsCutOf(std::string_view whole) const {
    return whole.size() >= N && !fullField_ && FixedText<N>(whole).view() == text_;
  }

  bool operator==(const LongText& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  bool fullField_ = false;
};

}  // namespace kestrix
