/*
 * Turns task records into the texts of the task list: a per-column table of headers and pixel
 * widths, sizes in binary units or as grouped KB, speeds, hh:mm:ss spans, dates reordered to
 * year-month-day, and percentages. TaskRowCells fills a whole row from these helpers. For the
 * download list it uses live elapsed time, time left and current speed; otherwise it uses the
 * stored start and completion dates and an average speed. UpdatedPercentText rewrites only the
 * percent cell and, unlike the row builder, turns out-of-range percentages into 0.
 */
#include "ui/task_texts.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/size_units.h"
#include "core/task.h"

namespace kestrix {

namespace {

// One column: `header` for the download list, `finishedHeader` for the finished views (they differ
// only for columns 5 to 7), and the default width in pixels.
struct ColumnInfo {
  const char* header;
  const char* finishedHeader;
  int width;
};

// Indexed by TaskColumn, so the entries must stay in the enum's order.
constexpr ColumnInfo kColumns[kTaskColumnCount] = {
    {"#", "#", 20},
    {"Name", "Name", 180},
    {"Size", "Size", 80},
    {"Completed", "Completed", 80},
    {"Percent", "Percent", 80},
    {"Elapsed", "Start Time", 80},
    {"Left", "Complete Time", 80},
    {"Speed", "Average Speed", 80},
    {"Num", "Num", 40},
    {"Retry", "Retry", 60},
    {"URL", "URL", 280},
    {"Comment", "Comment", 100},
    {"Save to", "Save to", 10},
    {"Referrer", "Referrer", 100},
    {"Category", "Category", 50},
    {"Login", "Login", 50},
    {"User Name", "User Name", 50},
    {"Password", "Password", 50},
    {"Proxy", "Proxy", 50},
    {"Item", "Item", 50},
};

// Formats one integer with a printf format into 48 bytes; snprintf truncates anything longer.
std::string Format(const char* format, long long value) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// Thousands groups: the leading group plain, every later one with three digits; `suffix`
// follows the lowest group.
std::string Grouped(int64_t value, const char* suffix) {
  if (value < 0) value = 0;
  std::vector<int> groups;  // lowest first
  int64_t rest = value;
  do {
    groups.push_back(static_cast<int>(rest % 1000));
    rest /= 1000;
  } while (rest > 0);
  std::string out;
  // Walks the groups from the highest down to index 1; the lowest group is written after the loop.
  // Only the highest uses plain "%lld" and the others are zero-padded to three digits, so 1234567
  // gives groups {567, 234, 1} and "1,234,567".
  for (std::size_t i = groups.size(); i-- > 1;) {
    out += Format(i + 1 == groups.size() ? "%lld," : "%.3lld,", groups[i]);
  }
  // A value under 1000 is a single group and is not padded; otherwise 5000 gives "5," and then
  // "000".
  out += Format(value < 1000 ? "%lld" : "%.3lld", groups[0]);
  out += suffix;
  return out;
}

std::string IntText(int64_t value) {
  return Format("%lld", static_cast<long long>(value));
}

}  // namespace

const char* TaskColumnHeader(int column, bool finishedView) {
  if (column < 0 || column >= kTaskColumnCount) return "";
  return finishedView ? kColumns[column].finishedHeader : kColumns[column].header;
}

int TaskColumnWidth(int column) {
  if (column < 0 || column >= kTaskColumnCount) return 0;
  return kColumns[column].width;
}

std::string SizeText(int64_t bytes, bool inKb) {
  if (bytes < 0) bytes = 0;
  // Raw byte counts ("209,715,200") are hard to read at a glance; the exact count is in the
  // cell's tooltip.
  if (!inKb) return FormatSize(bytes);
  // Up to 1024 bytes the count is shown as a fraction of 1000: 512 gives "0.51KB", 1024 gives
  // "1.02KB". Above that it is divided by 1024 and truncated, so 1025 gives "1KB" and 2048 "2KB".
  if (bytes <= 1024) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0.2fKB", static_cast<double>(bytes) / 1000.0);
    return buffer;
  }
  return Grouped(bytes / 1024, "KB");
}

std::string SpeedText(int64_t bytesPerSecond, bool inKb) {
  return SizeText(bytesPerSecond, inKb) + "/s";
}

std::string RunningSpeedText(const TaskRecord& task, bool inKb) {
  if (task.state != kStateDownloading) return "";
  return SpeedText(task.speed, inKb);
}

std::string TimeLeftText(const TaskRecord& task) {
  // A time left shows only while downloading with a positive speed and a known, nonzero total;
  // secondsLeft itself is used as stored.
  const bool estimate = task.state == kStateDownloading && task.speed > 0 && task.totalSize > 0 &&
                        task.sizeUnknown == 0;
  return estimate ? TimeSpanText(task.secondsLeft) : "";
}

int64_t AverageSpeed(const TaskRecord& task) {
  // An elapsed time of 0 counts as one second so the division cannot fail.
  const int64_t seconds = task.elapsedSeconds == 0 ? 1 : task.elapsedSeconds;
  return task.doneSize / seconds;
}

std::string TimeSpanText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char buffer[48];
  // Hours are padded to two digits but never cut: 3725 gives "01:02:05", 360000 gives "100:00:00".
  std::snprintf(buffer, sizeof buffer, "%.2lld:%02d:%02d", static_cast<long long>(seconds / 3600),
                static_cast<int>(seconds % 3600 / 60), static_cast<int>(seconds % 60));
  return buffer;
}

std::string DateText(std::string_view stored) {
  // Only a text with '/' at index 2 (a two-digit day) is rearranged: "25/1/2003 10:20:30" becomes
  // "2003-01-25 10:20:30", with the one-digit month padded; "5/1/2003" is returned unchanged.
  if (stored.size() < 3 || stored[2] != '/') return std::string(stored);
  // "dd/mm/yyyy hh:mm:ss": the date part up to the first blank, the time of day after it.
  const std::size_t blank = stored.find(' ');
  const std::string_view date = stored.substr(0, blank);
  const std::string_view time =
      blank == std::string_view::npos ? std::string_view() : stored.substr(blank + 1);
  const std::size_t second = date.find('/', 3);
  if (second == std::string_view::npos) return std::string(stored);
  const std::string_view day = date.substr(0, 2);
  const std::string_view month = date.substr(3, second - 3);
  const std::string_view year = date.substr(second + 1);
  std::string out;
  out.append(year).append("-");
  if (month.size() == 1) out += '0';
  out.append(month).append("-").append(day);
  if (!time.empty()) out.append(" ").append(time);
  return out;
}

TaskRowTexts TaskRowCells(const TaskRecord& task, bool downloadList, bool inKb) {
  TaskRowTexts cells;
  const int64_t total = task.totalSize;
  const int64_t done = task.doneSize;
  cells[kColumnName] = task.fileName.str();
  // A zero total shows two blanks and a zero done size one blank; the column 0 cell is left empty.
  cells[kColumnSize] = total == 0 ? "  " : SizeText(total, inKb);
  cells[kColumnCompleted] = done == 0 ? " " : SizeText(done, inKb);
  if (task.sizeUnknown != 0) {
    cells[kColumnPercent] = "??%";
  } else if (total == 0) {
    cells[kColumnPercent] = " ";
  } else {
    // Not clamped here: 50 done of 200 gives "25%".
    cells[kColumnPercent] = Format("%lld%%", static_cast<long long>(done * 100 / total));
  }
  if (downloadList) {
    cells[kColumnElapsed] = TimeSpanText(task.elapsedSeconds);
    cells[kColumnLeft] = TimeLeftText(task);
    cells[kColumnSpeed] = RunningSpeedText(task, inKb);
  } else {
    cells[kColumnElapsed] = DateText(task.startTime.view());
    cells[kColumnLeft] = DateText(task.completeTime.view());
    cells[kColumnSpeed] = SpeedText(AverageSpeed(task), inKb);
  }
  cells[kColumnNum] = IntText(task.segmentCount);
  cells[kColumnRetry] = "0";
  cells[kColumnUrl] = task.url.str();
  cells[kColumnComment] = task.comment.str();
  cells[kColumnSaveTo] = task.saveDir.str();
  cells[kColumnRefUrl] = task.referrer.str();
  cells[kColumnCategory] = IntText(task.category);
  cells[kColumnLogin] = IntText(task.login);
  cells[kColumnUserName] = task.userName.str();
  cells[kColumnPassword] = task.password.str();
  cells[kColumnProxy] = IntText(task.proxy);
  cells[kColumnItem] = IntText(task.item);
  return cells;
}

std::string UpdatedPercentText(const TaskRecord& task) {
  if (task.sizeUnknown != 0) return "??%";
  const int64_t total = task.totalSize;
  if (total == 0) return "0%";
  int64_t percent = task.doneSize * 100 / total;
  // A percentage past 100 (or below 0) is no percentage: it shows as 0.
  if (percent > 100 || percent < 0) percent = 0;
  return Format("%lld%%", static_cast<long long>(percent));
}

}  // namespace kestrix
