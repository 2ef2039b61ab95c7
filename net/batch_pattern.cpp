/*
 * Turns a batch pattern into its series of addresses and prepares each address for its task.
 * CheckBatchPattern gates both BatchUrls and RefreshPreview, so neither expands a pattern that is
 * empty, lacks "(*)" or has no accepted scheme. BatchValues supplies the strings that
 * ExpandPattern puts in place of every placeholder. PrepareBatchItem then takes one expanded
 * address on its own: it derives the file name, applies the scheme and length checks, adds the
 * root path and splits out the login.
 */
#include "net/batch_pattern.h"

#include <algorithm>
#include <cstdio>

#include "core/long_text.h"
#include "core/url.h"

namespace kestrix {
namespace {

// The longest entry has 8 characters, which is why HasBatchScheme lowers and compares no more than
// the first 8 of an address.
constexpr const char* kBatchSchemes[] = {"mms://",   "mmst://", "http://",
                                         "https://", "ftp://",  "rtsp://"};

// Only ASCII A to Z change; every other byte, UTF-8 ones included, passes through as it is.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool HasBatchScheme(std::string_view url) {
  const std::string lower = Lower(url.substr(0, std::min<std::size_t>(url.size(), 8)));
  for (const char* scheme : kBatchSchemes) {
    if (std::string_view(lower).substr(0, std::string_view(scheme).size()) == scheme) return true;
  }
  return false;
}

BatchCheck CheckBatchPattern(std::string_view pattern) {
  if (pattern.empty()) return BatchCheck::Empty;
  if (pattern.find(kBatchPlaceholder) == std::string_view::npos) return BatchCheck::NoPlaceholder;
  if (!HasBatchScheme(pattern)) return BatchCheck::BadScheme;
  return BatchCheck::Ok;
}

std::string BatchNumber(int number, int width) {
  // Clamping keeps "%0*d" within 20 characters, which the 48-byte buffer always holds. For
  // example, 7 with width 3 prints "007".
  width = std::clamp(width, kBatchWidthMin, kBatchWidthMax);
  char text[48];
  std::snprintf(text, sizeof text, "%0*d", width, number);
  return text;
}

std::string ExpandPattern(std::string_view pattern, std::string_view value) {
  std::string out;
  const std::string_view placeholder = kBatchPlaceholder;
  std::size_t at = 0;
  for (;;) {
    // The search resumes just past the last replacement, so a value that itself contains "(*)" is
    // never expanded again.
    const std::size_t hit = pattern.find(placeholder, at);
    if (hit == std::string_view::npos) break;
    out.append(pattern.substr(at, hit - at));
    out.append(value);
    at = hit + placeholder.size();
  }
  out.append(pattern.substr(at));
  return out;
}

std::vector<std::string> BatchValues(const BatchPattern& batch) {
  std::vector<std::string> values;
  if (batch.mode == BatchMode::Letters) {
    const auto a = static_cast<unsigned char>(batch.firstLetter);
    const auto b = static_cast<unsigned char>(batch.secondLetter);
    // The range runs over character codes from the lower to the higher letter, so 'z'..'a' gives
    // the same 26 values as 'a'..'z'. The unsigned loop variable can pass 255, so the loop also
    // ends when the higher letter has code 255.
    for (unsigned c = std::min(a, b); c <= std::max(a, b); ++c) {
      values.emplace_back(1, static_cast<char>(c));
    }
  } else {
    // Both ends are clamped to 0..9999 before the loop, so negative or huge fields cannot make an
    // enormous series. For example, 12 and 3 with width 2 give "03", "04" … "12".
    const int a = std::clamp(batch.firstNumber, 0, kBatchNumberMax);
    const int b = std::clamp(batch.secondNumber, 0, kBatchNumberMax);
    for (int n = std::min(a, b); n <= std::max(a, b); ++n) {
      values.push_back(BatchNumber(n, batch.width));
    }
  }
  return values;
}

std::vector<std::string> BatchUrls(const BatchPattern& batch) {
  std::vector<std::string> urls;
  if (CheckBatchPattern(batch.pattern) != BatchCheck::Ok) return urls;
  for (const std::string& value : BatchValues(batch)) {
    urls.push_back(ExpandPattern(batch.pattern, value));
  }
  return urls;
}

std::string RefreshPreview(const BatchPattern& batch) {
  if (CheckBatchPattern(batch.pattern) != BatchCheck::Ok) return {};
  std::string first;
  std::string second;
  // The two ends are shown in the order of the fields, without sorting.
  if (batch.mode == BatchMode::Letters) {
    first.assign(1, batch.firstLetter);
    second.assign(1, batch.secondLetter);
  } else {
    first = BatchNumber(batch.firstNumber, batch.width);
    second = BatchNumber(batch.secondNumber, batch.width);
  }
  return ExpandPattern(batch.pattern, first) + "\r\n...\r\n" + ExpandPattern(batch.pattern, second);
}

std::string BatchFileName(std::string_view url) {
  const std::size_t slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  for (char stop : {'?', '&'}) {
    const std::size_t at = name.find(stop);
    // The at > 0 test keeps a name that begins with "?" or "&" rather than cutting it to nothing.
    // For example, "a/b.mp3?x=1" gives "b.mp3".
    if (at != std::string_view::npos && at > 0) name = name.substr(0, at);
  }
  return DecodeFileName(name);
}

std::optional<BatchItem> PrepareBatchItem(std::string_view url) {
  if (url.empty()) return std::nullopt;
  BatchItem item;
  // The name is taken from the address as given, before AddRootPath can change it.
  item.fileName = BatchFileName(url);
  // Longer than any task keeps: a cut address would fetch something else.
  if (!HasBatchScheme(url) || url.size() > kMaxTaskTextBytes) return std::nullopt;
  item.url = std::string(url);
  AddRootPath(item.url);
  UrlParts parts;
  // User and password come from the split address; an address that does not split is skipped.
  if (SplitUrl(item.url, parts) != kSplitOk) return std::nullopt;
  item.user = parts.user;
  item.password = parts.password;
  return item;
}

}  // namespace kestrix
