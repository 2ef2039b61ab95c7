/*
 * Turns the --batch switches into a BatchPattern. The pattern is checked first; then --from and
 * --to choose between a number series and a letter series, and --width is read only for numbers.
 * Each refusal comes back as a CliBatchResult whose error says what is wrong, and on success the
 * error is empty.
 */
#include "cli/cli_batch.h"

#include "core/new_task.h"

namespace kestrix {
namespace {

// A whole decimal number of at most nine digits, nothing else.
std::optional<int> WholeNumber(const std::string& text) {
  // A limit of nine digits keeps value * 10 + digit inside int, since 999999999 fits. A sign, a
  // space or empty text gives nullopt, and "007" gives 7.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

CliBatchResult Fail(std::string error) {
  CliBatchResult result;
  result.error = std::move(error);
  return result;
}

}  // namespace

CliBatchResult MakeCliBatch(const CliBatchArguments& args) {
  if (CheckBatchPattern(args.pattern) != BatchCheck::Ok) {
    return Fail(std::string("--batch: ") + kMessageBadAddress +
                " (the pattern must hold \"(*)\" and begin with http://, https://, ftp://, "
                "mms://, mmst:// or rtsp://)");
  }
  if (args.from.empty() || args.to.empty()) return Fail("--batch needs --from and --to");

  CliBatchResult result;
  BatchPattern& b = result.batch;
  b.pattern = args.pattern;
  const std::optional<int> from = WholeNumber(args.from);
  const std::optional<int> to = WholeNumber(args.to);
  if (from && to) {
    // Both ends are checked against kBatchNumberMax. They are stored in the order given, so either
    // one may be the larger.
    if (*from > kBatchNumberMax || *to > kBatchNumberMax) {
      return Fail("--from and --to take numbers from 0 to 9999");
    }
    b.mode = BatchMode::Numbers;
    b.firstNumber = *from;
    b.secondNumber = *to;
    if (args.width) {
      const std::optional<int> width = WholeNumber(*args.width);
      if (!width || *width < kBatchWidthMin || *width > kBatchWidthMax) {
        return Fail("--width wants a number of digits from 1 to 20, not \"" + *args.width + "\"");
      }
      b.width = *width;
    }
    return result;
  }
  // Two single characters that are both non-digits make a letter series: "a" and "z" are taken.
  // "5" and "z" fall through to the error, because one side parsed as a number.
  if (args.from.size() == 1 && args.to.size() == 1 && !from && !to) {
    if (args.width) return Fail("--width applies to numbers, not to letters");
    b.mode = BatchMode::Letters;
    b.firstLetter = args.from.front();
    b.secondLetter = args.to.front();
    return result;
  }
  return Fail("--from and --to take two numbers or two single letters, not \"" + args.from +
              "\" and \"" + args.to + "\"");
}

}  // namespace kestrix
