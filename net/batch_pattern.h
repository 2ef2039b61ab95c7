#pragma once

// Batch address patterns: one address holding "(*)" becomes a series of addresses, the
// placeholder replaced in turn by every letter of a range or every number of a range written
// with a fixed number of digits. Pure functions; the engine call that turns a series into
// tasks is in engine/batch_add.h.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

inline constexpr char kBatchPlaceholder[] = "(*)";
// Spin ranges of the number fields and of the width.
inline constexpr int kBatchNumberMax = 9999;
inline constexpr int kBatchWidthMin = 1;
inline constexpr int kBatchWidthMax = 20;

enum class BatchMode { Numbers = 0, Letters = 1 };

// The batch dialog's fields.
struct BatchPattern {
  std::string pattern;
  BatchMode mode = BatchMode::Numbers;
  char firstLetter = 'a';
  char secondLetter = 'z';
  int firstNumber = 0;
  int secondNumber = 0;
  int width = 2;
};

// Why a pattern cannot be run, in the order the checks are made.
enum class BatchCheck {
  Ok,
  Empty,          // the pattern is empty
  NoPlaceholder,  // it holds no "(*)"
  BadScheme,      // its lower-case form begins with none of the schemes
};

// Checks the pattern; every failure is told to the user as kMessageBadAddress.
BatchCheck CheckBatchPattern(std::string_view pattern);

// True when `url`, lower-cased, begins with "mms://", "mmst://", "http://", "ftp://" or
// "rtsp://".
bool HasBatchScheme(std::string_view url);

// A number zero-padded to `width` digits (taken into 1..20): the width pads but never cuts,
// so 10 with width 1 stays "10".
std::string BatchNumber(int number, int width);

// Every "(*)" of the pattern (as typed) replaced by `value`.
std::string ExpandPattern(std::string_view pattern, std::string_view value);

// The values of the series from the lower to the higher of the two fields, whichever holds
// which: letters by character code, numbers zero-padded to the width.
std::vector<std::string> BatchValues(const BatchPattern& batch);

// The addresses of the series, in order; empty when the pattern does not pass the checks.
std::vector<std::string> BatchUrls(const BatchPattern& batch);

// The preview of the dialog: the pattern expanded with the first field's value, CR LF, "...",
// CR LF, expanded with the second field's value. Empty when the pattern is empty, holds no
// "(*)" or has none of the schemes.
std::string RefreshPreview(const BatchPattern& batch);

// What a further address of the series (every one after the confirmed first) puts into the
// task template.
struct BatchItem {
  std::string url;  // a bare host given the root path (AddRootPath)
  std::string fileName;
  std::string user;
  std::string password;
};

// The file name of a batch address: the text after the last "/", cut before a "?" and before a
// "&" standing after its first character, through DecodeFileName.
std::string BatchFileName(std::string_view url);

// A further address made ready for its task; nothing when it is skipped (empty, none of the
// schemes, or an address that does not split).
std::optional<BatchItem> PrepareBatchItem(std::string_view url);

}  // namespace kestrix
