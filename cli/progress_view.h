#pragma once

// What kestrix-cli prints: the live progress bars on a terminal, the plain progress lines
// otherwise, and the task table of --list. Everything here is a pure function of its
// arguments; the terminal itself is driven from cli_run.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rate_meter.h"
#include "core/size_units.h"
#include "core/retry_wait.h"

namespace kestrix {

struct Task;
struct TaskRecord;

// One task as the progress views show it.
struct TaskProgressView {
  int32_t id = 0;
  std::string name;
  int32_t state = 0;
  int64_t done = 0;
  int64_t total = 0;  // 0 while unknown
  bool sizeUnknown = false;
  int64_t speed = 0;             // bytes per second
  int64_t secondsLeft = 0;       // estimate; meaningful only while speed > 0
  int connections = 0;           // connections whose worker runs
  int planned = 0;               // connections the task wants (its split count)
  std::optional<TaskWait> wait;  // every running connection waits for its next attempt
};

// The view of a task: its progress fields and the number of running connections. Reads
// the task's atomics; call on the engine's main thread.
TaskProgressView ViewOf(const Task& task);

// "0:05", "12:34", "1:02:03", "99:59:59" at most; "--:--" for a negative time.
std::string FormatDuration(int64_t seconds);
// "  0%" to "100%" (right-aligned in four columns, rounded down so that 100% means done);
// " ??%" when the size is unknown.
std::string FormatPercent(int64_t done, int64_t total, bool sizeUnknown);
// A bar of exactly `width` columns (at least 2): "[=====>    ]"; "[        ]" when the size
// is unknown.
std::string ProgressBar(int64_t done, int64_t total, bool sizeUnknown, int width);
// "downloading", "queued", "complete", "failed", "stopped", "completing", or the number.
std::string StateWord(int32_t state);

// Text made safe for a terminal: every control character (which could move the cursor or
// start an escape sequence) and every byte that is not valid UTF-8 becomes "?".
std::string TerminalSafe(std::string_view text);
// Columns the (terminal-safe) text takes: East Asian wide characters count two, combining
// marks none.
int DisplayWidth(std::string_view text);
// The text cut to at most `width` columns (never inside a character; "~" marks a cut when
// there is room for it) and padded with blanks to exactly `width` columns.
std::string FitWidth(std::string_view text, int width);

// One live progress line of at most `width` columns (at least 20 are assumed):
// name, bar, percent, done/total, then speed, time left and connections while the task runs
// (how long it still waits instead while it waits for a retry), its state word otherwise.
// `nameColumn` is the width the name column would like (the widest name of the lines drawn
// together, so that their bars line up); the bar gets the rest.
std::string ProgressLine(const TaskProgressView& task, int width, int nameColumn = 30);

// The line printed every few seconds when the output is not a terminal:
// "[id] name: 45% 12.3 MiB of 27.0 MiB, 3.2 MiB/s, 0:05 left, 8/8 connections"; while the
// task waits for a retry, "waiting 12 s (Retry-After)" stands for the speed and time left.
std::string PlainProgressLine(const TaskProgressView& task);

// Terminal output that replaces the block of `previousLines` lines drawn last (the cursor
// stands on the line after it) with `lines`, each on its own cleared line; lines that are no
// longer needed are cleared. The cursor ends on the line after the new block.
std::string RedrawBlock(int previousLines, const std::vector<std::string>& lines);
// Output that clears the block of `previousLines` lines and leaves the cursor at its top,
// so that a message can be printed where the bars were (redraw them after it).
std::string ClearBlock(int previousLines);

// One row of --list.
struct TaskTableRow {
  int32_t id = 0;
  std::string state;
  int32_t category = 0;
  int64_t size = 0;
  int64_t done = 0;
  std::string name;
  std::string address;
  std::string categoryName;  // the tree's name of the category; empty when unknown
  std::string comment;
  std::string folder;
  std::string reason;  // why a failed task failed ("HTTP 404 Not Found"); empty otherwise
};

// The row of a stored task record: state "deleted" for a task in the recycle bin,
// "complete" for a finished one (positive category), else its state word; the category is
// where the task is listed: the recycle bin, the finished task's category, or the download
// list for an unfinished one.
TaskTableRow RowOf(const TaskRecord& task);
// The --list table for people: a header "ID STATE DONE SIZE CATEGORY NAME ADDRESS" and one
// line per row, columns aligned: the id right-aligned as stored, the state word, the percent
// done, the size in binary units ("?" while unknown), the category's name (its number when
// it has none), then name and address, all made terminal-safe. The address is the last
// column and is never cut; a comment follows on a line of its own below the name, and so does
// the reason of a failure ("Reason: HTTP 404 Not Found").
std::string FormatTaskTable(const std::vector<TaskTableRow>& rows);
// The --list --json output for scripts: an array of one object per row, one row per line,
// with "id", "state", "category", "categoryName", "size", "done", "name", "folder",
// "address", "comment" and "reason" (sizes in bytes; strings escaped as JSON wants).
std::string FormatTaskJson(const std::vector<TaskTableRow>& rows);

}  // namespace kestrix
