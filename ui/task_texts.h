#pragma once

// The texts of the task list's cells: sizes in bytes or KB with thousands groups, time spans,
// dates, percentages, and the twenty cells of a row.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrix {

struct Task;
struct TaskRecord;

inline constexpr int kTaskColumnCount = 20;

enum TaskColumn : int {
  kColumnImage = 0,
  kColumnName,
  kColumnSize,
  kColumnCompleted,
  kColumnPercent,
  kColumnElapsed,  // "Start Time" in the finished views
  kColumnLeft,     // "Complete Time" in the finished views
  kColumnSpeed,    // "Average Speed" in the finished views
  kColumnNum,
  kColumnRetry,
  kColumnUrl,
  kColumnComment,
  kColumnSaveTo,
  kColumnRefUrl,
  kColumnCategory,
  kColumnLogin,
  kColumnUserName,
  kColumnPassword,
  kColumnProxy,
  kColumnItem,
};

// Built-in header texts and widths in pixels, by column.
const char* TaskColumnHeader(int column, bool finishedView);
int TaskColumnWidth(int column);

// A byte count in binary units ("0 B", "1.50 KiB", "200 MiB") or, with `inKb` ("Display in
// KB"), "0.51KB" for up to 1024 bytes and "1,024KB" above. Negative counts show as 0.
std::string SizeText(int64_t bytes, bool inKb);
// A rate: SizeText + "/s".
std::string SpeedText(int64_t bytesPerSecond, bool inKb);
// The cells' texts of a download that runs: its speed, and the time left once the speed and
// the size give an estimate; both empty for a task that does not run.
std::string RunningSpeedText(const TaskRecord& task, bool inKb);
std::string TimeLeftText(const TaskRecord& task);
// The average speed of a finished task: done size over the elapsed seconds (1 when 0).
int64_t AverageSpeed(const TaskRecord& task);
// Seconds as "hh:mm:ss" ("01:02:05"); hours go past 99 as needed.
std::string TimeSpanText(int64_t seconds);
// A stored date as shown: a day/month/year text ("25/12/2003 10:20:30") is rearranged as
// year-month-day with its time of day; anything else is shown as it is.
std::string DateText(std::string_view stored);

using TaskRowTexts = std::array<std::string, kTaskColumnCount>;

// Every cell of a newly inserted row. `downloadList` selects the download list's columns
// 5 to 7 (elapsed, left, speed) over the finished views' (start, completion, average speed).
TaskRowTexts TaskRowCells(const TaskRecord& task, bool downloadList, bool inKb);

// The percent cell as the once-a-second update writes it: 0 above 100, "??%" for a size that
// cannot be known.
std::string UpdatedPercentText(const TaskRecord& task);

}  // namespace kestrix
