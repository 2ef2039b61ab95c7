#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace kestrix {

// Length of the longest prefix of `text` that fits in `maxBytes` without splitting a UTF-8
// sequence. Bytes that are not valid UTF-8 lead bytes are counted as single characters.
std::size_t Utf8SafePrefix(std::string_view text, std::size_t maxBytes);

// A NUL-terminated text inside a fixed buffer of N bytes, as the stored records hold them.
// Assigning a longer text cuts it at N - 1 bytes on a character boundary. Reading never goes
// past the buffer, even when a record read from disk holds no NUL inside the field.
template <std::size_t N>
class FixedText {
 public:
  static constexpr std::size_t kCapacity = N;

  FixedText() { std::memset(data_, 0, N); }
  FixedText(std::string_view text) { set(text); }  // NOLINT: implicit on purpose

  void set(std::string_view text) {
    std::memset(data_, 0, N);
    std::size_t n = Utf8SafePrefix(text, N - 1);
    if (n != 0) std::memcpy(data_, text.data(), n);  // data() may be null when empty
  }
  FixedText& operator=(std::string_view text) {
    set(text);
    return *this;
  }
  std::string_view view() const {
    const void* nul = std::memchr(data_, 0, N);
    return {data_, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - data_) : N};
  }
  std::string str() const { return std::string(view()); }
  bool empty() const { return data_[0] == 0; }
  std::size_t size() const { return view().size(); }

  // Raw bytes for the record codec.
  const char* raw() const { return data_; }
  void setRaw(const char* bytes) { std::memcpy(data_, bytes, N); }

  bool operator==(const FixedText& other) const { return view() == other.view(); }

 private:
  char data_[N];
};

}  // namespace kestrix
