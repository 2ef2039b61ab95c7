#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrix {

// Decodes one UTF-8 character at `i` of `s`; returns its length, or 0 when the bytes there are
// not a valid, shortest-form character.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

// `text` as a JSON string literal, quotes included. Bytes that are not UTF-8 become U+FFFD, so
// the result is always valid JSON whatever a file name or server sent.
std::string JsonQuoted(std::string_view text);

}  // namespace kestrix
