/*
 * Turns download tasks and stored task records into terminal text. ViewOf copies a live task's
 * atomics into a TaskProgressView, which ProgressLine renders for the block that is redrawn in
 * place and PlainProgressLine renders for other output. RedrawBlock and ClearBlock wrap such lines
 * in cursor escapes. All width handling goes through TerminalSafe, DisplayWidth and FitWidth,
 * which decode UTF-8, turn control characters and invalid bytes into "?", and count wide
 * characters as two columns. RowOf, FormatTaskTable and FormatTaskJson build the --list output;
 * apart from ViewOf, which reads a task, every function works only on its arguments.
 */
#include "cli/progress_view.h"

#include "app/json_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "core/connection_record.h"
#include "core/task.h"

namespace kestrix {
namespace {

// Formats into a 128-byte stack buffer. snprintf returns the length it would have written, so a
// longer result is cut to 127 characters instead of being read past the buffer, and an encoding
// error gives an empty string.
std::string Printf(const char* format, auto... args) {
  char buffer[128];
  int n = std::snprintf(buffer, sizeof buffer, format, args...);
  if (n < 0) return {};
  return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

// Matches the C0 range below space, DEL and the C1 range 0x80-0x9F, which are the code points
// TerminalSafe replaces.
bool IsControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Gives a rough column count per code point: the listed ranges give 0 or 2, and every other code
// point counts 1. For example, U+4E2D falls in 0x3041-0xA4CF and counts 2.
int CharWidth(char32_t cp) {
  // Combining marks and zero-width characters.
  if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
      (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
      (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0x200B && cp <= 0x200F)) {
    return 0;
  }
  // East Asian wide and full-width characters, and the pictographs terminals draw wide.
  if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) ||
      (cp >= 0x3041 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
      (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
      (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) ||
      (cp >= 0x1F300 && cp <= 0x1F64F) || (cp >= 0x1F900 && cp <= 0x1F9FF) ||
      (cp >= 0x20000 && cp <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

// Pads by display columns, not bytes, so a wide character uses two of `width`; text already as
// wide or wider comes back unchanged and is never cut.
std::string PadRight(std::string_view text, int width) {
  std::string out(text);
  int w = DisplayWidth(text);
  if (w < width) out.append(static_cast<std::size_t>(width - w), ' ');
  return out;
}

// Same column rule as PadRight, with the blanks placed in front so that numbers line up on the
// right.
std::string PadLeft(std::string_view text, int width) {
  int w = DisplayWidth(text);
  std::string out;
  if (w < width) out.assign(static_cast<std::size_t>(width - w), ' ');
  out += text;
  return out;
}

// A zero or negative total counts as unknown, so callers that divide by total only do so when it
// is positive.
bool SizeKnown(int64_t total, bool sizeUnknown) {
  return !sizeUnknown && total > 0;
}

// "waiting 12 s (Retry-After)", in the lower case of the other words of a progress line.
std::string WaitWords(const TaskWait& wait) {
  // Lowers only an ASCII capital in the first position; any other first character is kept as it
  // is.
  std::string text = TaskWaitText(wait);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

// Each atomic is loaded separately, so the fields can come from slightly different moments. Only
// connection slots that exist and have a nonzero running flag are counted, and the retry wait is
// judged against the clock at the moment of the call.
TaskProgressView ViewOf(const Task& task) {
  TaskProgressView view;
  view.id = task.id;
  view.name = task.fileName.str();
  view.state = task.state.load();
  view.done = task.doneSize.load();
  view.total = task.totalSize.load();
  view.sizeUnknown = task.sizeUnknown.load() != 0;
  view.speed = task.speed.load();
  view.secondsLeft = task.secondsLeft;
  view.planned = task.splitCount.load();
  for (const auto& connection : task.connections) {
    if (connection && connection->running.load() != 0) ++view.connections;
  }
  view.wait = TaskRetryWait(task, RetryWaitClockMs());
  return view;
}

// Hours show only when nonzero, and input is capped at 359999 s. For example, 3723 gives h=1, m=2,
// s=3, so "1:02:03"; 65 gives "1:05".
std::string FormatDuration(int64_t seconds) {
  if (seconds < 0) return "--:--";
  constexpr int64_t kMax = 99 * 3600 + 59 * 60 + 59;
  seconds = std::min(seconds, kMax);
  int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) return Printf("%" PRId64 ":%02" PRId64 ":%02" PRId64, h, m, s);
  return Printf("%" PRId64 ":%02" PRId64, m, s);
}

std::string FormatPercent(int64_t done, int64_t total, bool sizeUnknown) {
  if (!SizeKnown(total, sizeUnknown)) return " ??%";
  // Multiplies in 128 bits so that done*100 cannot overflow int64. Negative done counts as 0, the
  // division rounds down (999 of 1000 gives 99), and the clamp keeps an overcount at 100.
  int64_t percent =
      static_cast<int64_t>(static_cast<__int128>(std::max<int64_t>(done, 0)) * 100 / total);
  return Printf("%3" PRId64 "%%", std::clamp<int64_t>(percent, 0, 100));
}

// The brackets take two of the columns, and the width is never below 2. For example, width 12
// gives inner 10; done 45 of 100 gives filled 4, then '>', then 5 blanks: "[====>     ]". A full
// bar has no arrow, and a zero bar shows a blank where the arrow would be.
std::string ProgressBar(int64_t done, int64_t total, bool sizeUnknown, int width) {
  int inner = std::max(width, 2) - 2;
  std::string bar = "[";
  if (!SizeKnown(total, sizeUnknown)) {
    bar.append(static_cast<std::size_t>(inner), ' ');
  } else {
    int64_t clamped = std::clamp<int64_t>(done, 0, total);
    int filled = static_cast<int>(static_cast<__int128>(clamped) * inner / total);
    bar.append(static_cast<std::size_t>(filled), '=');
    if (filled < inner) {
      bar += clamped > 0 ? '>' : ' ';
      bar.append(static_cast<std::size_t>(inner - filled - 1), ' ');
    }
  }
  bar += ']';
  return bar;
}

std::string StateWord(int32_t state) {
  switch (state) {
    case kStateDownloading:
      return "downloading";
    case kStateQueued:
      return "queued";
    case kStateComplete:
      return "complete";
    case kStateFailed:
      return "failed";
    case kStateStopped:
      return "stopped";
    case kStateCompleting:
      return "completing";
    default:
      // An unknown state prints as its number, so new states still show something.
      return std::to_string(state);
  }
}

// The output never grows: each invalid byte or control code point is replaced by one '?', so the
// reserve covers the whole result.
std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = DecodeUtf8(text, i, cp);
    // A length of 0 means the bytes at i are not valid UTF-8; stepping one byte resynchronises on
    // the next lead byte.
    if (len == 0) {
      out += '?';
      ++i;
      continue;
    }
    if (IsControl(cp)) {
      out += '?';
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

int DisplayWidth(std::string_view text) {
  int width = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = DecodeUtf8(text, i, cp);
    // An invalid byte counts one column and one byte, the same as the single '?' that TerminalSafe
    // puts in its place.
    width += len == 0 ? 1 : CharWidth(cp);
    i += len == 0 ? 1 : len;
  }
  return width;
}

// Cuts by columns, leaving one column for "~". For example, width 5 and "abcdefg" give "abcd~".
// With width 4 and "a中中" (5 columns), room is 3, so "a中" fits and the second 中 would need 5,
// giving "a中~". A wide character that overshoots leaves a gap that PadRight fills.
std::string FitWidth(std::string_view text, int width) {
  // A width of 1 gives room 0, so the result is just "~".
  if (width <= 0) return {};
  std::string safe = TerminalSafe(text);
  if (DisplayWidth(safe) <= width) return PadRight(safe, width);
  // Room for the text and the "~" that marks the cut.
  int room = width - 1;
  std::string out;
  int used = 0;
  for (std::size_t i = 0; i < safe.size();) {
    char32_t cp = 0;
    std::size_t len = DecodeUtf8(safe, i, cp);  // safe text decodes everywhere
    int w = CharWidth(cp);
    if (used + w > room) break;
    out.append(safe, i, len);
    used += w;
    i += len;
  }
  out += '~';
  return PadRight(out, width);
}

// Tries the right-hand candidates from fullest to leanest and keeps the first that leaves room for
// an 8-column name, a blank and a 10-column bar. For example, at width 80 while running, the
// fullest right part is 52 columns, so avail is 27, the name gets clamp(30, 8, 16)=16, the bar
// gets 10, and the line is 79 columns.
std::string ProgressLine(const TaskProgressView& task, int width, int nameColumn) {
  width = std::max(width, 20);
  const bool known = SizeKnown(task.total, task.sizeUnknown);
  const bool running = task.state == kStateDownloading;
  const std::string percent = FormatPercent(task.done, task.total, task.sizeUnknown);
  const std::string sizes =
      known ? FormatSize(task.done) + "/" + FormatSize(task.total) : FormatSize(task.done);
  const std::string speed = FormatSpeed(task.speed);
  // The time left shows only with a known size and a positive speed, since secondsLeft means
  // nothing otherwise.
  const std::string left = known && task.speed > 0 ? FormatDuration(task.secondsLeft) : "--:--";
  const std::string links = std::to_string(task.connections) + "/" + std::to_string(task.planned);

  // The columns after the bar, from the fullest to the leanest; a narrow terminal drops the
  // connections first, then the time left, then the sizes, keeping the percent and the speed.
  std::vector<std::string> rights;
  // While every connection waits for a retry, the wait text takes the place of speed, time left
  // and connections.
  if (running && task.wait) {
    const std::string waiting = WaitWords(*task.wait);
    rights.push_back(" " + percent + " " + PadLeft(sizes, 17) + "  " + waiting);
    rights.push_back(" " + percent + " " + waiting);
  } else if (running) {
    rights.push_back(" " + percent + " " + PadLeft(sizes, 17) + " " + PadLeft(speed, 11) + " " +
                     PadLeft(left, 8) + " " + PadLeft(links, 7));
    rights.push_back(" " + percent + " " + PadLeft(sizes, 17) + " " + PadLeft(speed, 11) + " " +
                     PadLeft(left, 8));
    rights.push_back(" " + percent + " " + PadLeft(speed, 11) + " " + PadLeft(left, 8));
    rights.push_back(" " + percent + " " + speed);
  } else {
    rights.push_back(" " + percent + " " + PadLeft(sizes, 17) + "  " + StateWord(task.state));
    rights.push_back(" " + percent + " " + StateWord(task.state));
  }

  // The last column stays free: a line that fills it wraps on some terminals and would
  // shift the block that is redrawn in place.
  constexpr int kMinBar = 10, kMaxBar = 50, kMinName = 8, kMaxName = 60;
  std::string line;
  for (const std::string& right : rights) {
    const int avail = width - 1 - DisplayWidth(right);
    if (avail < kMinName + 1 + kMinBar) continue;
    // The upper bound is at least kMinName here because the check above guarantees avail >= 19, so
    // the clamp is well formed.
    const int nameWidth = std::clamp(nameColumn, kMinName, std::min(kMaxName, avail - 1 - kMinBar));
    const int barWidth = std::min(avail - 1 - nameWidth, kMaxBar);
    line = FitWidth(task.name, nameWidth) + " " +
           ProgressBar(task.done, task.total, task.sizeUnknown, barWidth) + right;
    break;
  }
  // Only reached when even the leanest right part leaves no room for the minimum name and bar.
  if (line.empty()) {
    // No room for a bar: the name and the leanest figures.
    const std::string& right = rights.back();
    // The name keeps at least 8 columns even if this overflows the width; the cut below trims what
    // is left.
    line = FitWidth(task.name, std::max(width - 1 - DisplayWidth(right), kMinName)) + right;
  }
  // A very narrow terminal: cut what does not fit rather than wrap.
  if (DisplayWidth(line) > width - 1) {
    // FitWidth pads to width-1, and the loop below removes that padding, since trailing blanks at
    // the end of a line serve no purpose.
    line = FitWidth(line, width - 1);
    while (!line.empty() && line.back() == ' ') line.pop_back();
  }
  return line;
}

// Uses no column widths; the name is made terminal-safe but never cut.
std::string PlainProgressLine(const TaskProgressView& task) {
  bool known = SizeKnown(task.total, task.sizeUnknown);
  std::string line = "[" + std::to_string(task.id) + "] " + TerminalSafe(task.name) + ": ";
  if (known) {
    // The percent is rounded down and clamped to 0-100.
    line += std::to_string(std::clamp<int64_t>(task.done * 100 / task.total, 0, 100)) + "% " +
            FormatSize(task.done) + " of " + FormatSize(task.total);
  } else {
    line += FormatSize(task.done);
  }
  if (task.state == kStateDownloading) {
    if (task.wait) {
      line += ", " + WaitWords(*task.wait);
    } else {
      line += ", " + FormatSpeed(task.speed);
      if (known && task.speed > 0) line += ", " + FormatDuration(task.secondsLeft) + " left";
    }
    line += ", " + std::to_string(task.connections) + "/" + std::to_string(task.planned) +
            " connections";
  } else {
    line += ", " + StateWord(task.state);
  }
  return line;
}

// ESC[nA moves up to the top of the old block. Each line gets a carriage return, its text, ESC[K
// (erase to end of line) and a newline. For example, with 3 old lines and 2 new ones, the cursor
// ends on the third old line and ESC[J erases it and everything below.
std::string RedrawBlock(int previousLines, const std::vector<std::string>& lines) {
  std::string out;
  if (previousLines > 0) out += "\x1b[" + std::to_string(previousLines) + "A";
  for (const std::string& line : lines) {
    // Written first, cleared after: the old text never disappears before the new is there.
    out += "\r" + line + "\x1b[K\n";
  }
  if (previousLines > static_cast<int>(lines.size())) out += "\r\x1b[J";
  return out;
}

// Moves up the whole block, goes to column 0 and erases to the end of the screen, so the cursor
// ends where the block began.
std::string ClearBlock(int previousLines) {
  if (previousLines <= 0) return {};
  return "\x1b[" + std::to_string(previousLines) + "A\r\x1b[J";
}

TaskTableRow RowOf(const TaskRecord& task) {
  TaskTableRow row;
  row.id = task.id;
  // The deleted mark is checked before the category, so a deleted task that has a category still
  // shows as "deleted".
  if (task.deletedMark == kDeletedMark) {
    row.state = "deleted";
  } else if (task.category > 0) {
    row.state = "complete";
  } else {
    row.state = StateWord(task.state);
  }
  // Where the task is listed: an unfinished one stays in the download list (its category is
  // only where it goes once complete), a deleted one in the recycle bin.
  if (task.deletedMark == kDeletedMark) {
    row.category = kCategoryDeleted;
  } else if (task.category > 0) {
    row.category = task.category;
  } else {
    row.category = kCategoryDownloadList;
  }
  row.size = task.totalSize;
  row.done = task.doneSize;
  row.name = task.fileName.str();
  row.address = task.url.str();
  row.comment = task.comment.str();
  row.folder = task.saveDir.str();
  // A failure reason is looked up only for a failed row; other rows keep it empty.
  if (row.state == "failed") row.reason = ExtraText(task.extras, extra_name::kFailureReason);
  return row;
}

// The header sits in the same cell list, so column widths also cover the labels. Only the first
// six columns are measured, and the address stays unpadded at the end.
std::string FormatTaskTable(const std::vector<TaskTableRow>& rows) {
  struct Cells {
    std::string id, state, done, size, category, name, address, comment, reason;
  };
  std::vector<Cells> cells;
  cells.push_back({"ID", "STATE", "DONE", "SIZE", "CATEGORY", "NAME", "ADDRESS", "", ""});
  for (const TaskTableRow& row : rows) {
    // Size 0 means unknown. A complete row always shows 100%, whatever its done count is.
    const bool known = row.size > 0;
    cells.push_back(
        {std::to_string(row.id), TerminalSafe(row.state),
         row.state == "complete" ? "100%" : FormatPercent(row.done, row.size, !known),
         known ? FormatSize(row.size) : "?",
         TerminalSafe(row.categoryName.empty() ? std::to_string(row.category) : row.categoryName),
         TerminalSafe(row.name), TerminalSafe(row.address), TerminalSafe(row.comment),
         TerminalSafe(row.reason)});
  }
  int w[6] = {};
  for (const Cells& c : cells) {
    const std::string* columns[6] = {&c.id, &c.state, &c.done, &c.size, &c.category, &c.name};
    for (int k = 0; k < 6; ++k) w[k] = std::max(w[k], DisplayWidth(*columns[k]));
  }
  // This is the column where NAME starts: the first five widths plus five two-blank separators.
  // For example, widths 2, 11, 4, 9 and 8 give 34+10=44, the indent for the comment and reason
  // lines.
  const int nameColumn = w[0] + w[1] + w[2] + w[3] + w[4] + 5 * 2;
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Cells& c = cells[i];
    // Numbers right-aligned, except in the header line.
    auto number = [&](const std::string& text, int width) {
      // Row 0 is the header, whose labels stay left-aligned above right-aligned numbers.
      return i == 0 ? PadRight(text, width) : PadLeft(text, width);
    };
    std::string line = number(c.id, w[0]) + "  " + PadRight(c.state, w[1]) + "  " +
                       number(c.done, w[2]) + "  " + number(c.size, w[3]) + "  " +
                       PadRight(c.category, w[4]) + "  " + PadRight(c.name, w[5]) + "  " +
                       c.address;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + '\n';
    if (!c.comment.empty())
      out += std::string(static_cast<std::size_t>(nameColumn), ' ') + "\"" + c.comment + "\"\n";
    if (!c.reason.empty())
      out += std::string(static_cast<std::size_t>(nameColumn), ' ') + "Reason: " + c.reason + "\n";
  }
  return out;
}

// Numbers are written bare and strings go through JsonQuoted. Every object but the last ends with
// a comma, and no rows give "[\n]\n".
std::string FormatTaskJson(const std::vector<TaskTableRow>& rows) {
  std::string out = "[\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TaskTableRow& r = rows[i];
    out += "  {\"id\": " + std::to_string(r.id) + ", \"state\": " + JsonQuoted(r.state) +
           ", \"category\": " + std::to_string(r.category) +
           ", \"categoryName\": " + JsonQuoted(r.categoryName) +
           ", \"size\": " + std::to_string(r.size) + ", \"done\": " + std::to_string(r.done) +
           ", \"name\": " + JsonQuoted(r.name) + ", \"folder\": " + JsonQuoted(r.folder) +
           ", \"address\": " + JsonQuoted(r.address) + ", \"comment\": " + JsonQuoted(r.comment) +
           ", \"reason\": " + JsonQuoted(r.reason) + "}";
    out += i + 1 < rows.size() ? ",\n" : "\n";
  }
  return out + "]\n";
}

}  // namespace kestrix
