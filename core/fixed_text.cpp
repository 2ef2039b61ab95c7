#include "core/fixed_text.h"

namespace kestrix {

std::size_t Utf8SafePrefix(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  std::size_t n = maxBytes;
  // Step back over continuation bytes; if the sequence they belong to would be cut, drop it.
  std::size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  if (i == n) return n;  // the cut falls on a character boundary
  unsigned char lead = static_cast<unsigned char>(text[i]);
  std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return i + len <= n ? i + len : i;
}

}  // namespace kestrix
