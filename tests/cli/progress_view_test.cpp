/*
 * Tests the helpers that render download progress for a terminal: formatters for size, speed,
 * duration, percent and bar, then terminal-safe text and column width, then whole task lines that
 * shrink to a given width. Also tested are the RateMeter speed estimate, the escape sequences that
 * redraw a block of lines, and the conversion of a live Task or a stored TaskRecord into a view or
 * table row. The last tests cover the text and JSON listings built from those rows. Running()
 * gives a half-done downloading task that most line tests change only a few fields of.
 */
#include "cli/progress_view.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/connection_record.h"
#include "core/task.h"

namespace kestrix {
namespace {

TEST(ProgressViewTest, FormatSize) {
  struct Case {
    int64_t bytes;
    const char* text;
  };
  // Binary units with three significant digits, cut off rather than rounded: 10239 bytes is 9.999
  // KiB and shows "9.99 KiB". 15728640 + 400000 bytes is about 15.38 MiB and shows "15.3 MiB".
  // Below 1024, whole bytes are shown, and negative counts show as 0 B.
  const Case cases[] = {
      {-5, "0 B"},
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {10 * 1024 - 1, "9.99 KiB"},  // rounded down, never "10.0"
      {10 * 1024, "10.0 KiB"},
      {1024 * 1024 - 1, "1023 KiB"},
      {1024 * 1024, "1.00 MiB"},
      {15 * 1024 * 1024 + 400000, "15.3 MiB"},
      {100LL * 1024 * 1024, "100 MiB"},
      {1024LL * 1024 * 1024, "1.00 GiB"},
      {1024LL * 1024 * 1024 + 1, "1.00 GiB"},
      {5LL << 40, "5.00 TiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
  // A speed is the size text followed by "/s".
  EXPECT_EQ(FormatSpeed(2 * 1024 * 1024), "2.00 MiB/s");
  EXPECT_EQ(FormatSpeed(0), "0 B/s");
}

TEST(ProgressViewTest, FormatDuration) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  // Below an hour m:ss, from an hour on h:mm:ss (3723 s is 1 h 2 min 3 s, "1:02:03"). A negative
  // value means no estimate, and any value is capped at 99:59:59.
  const Case cases[] = {
      {-1, "--:--"},
      {0, "0:00"},
      {5, "0:05"},
      {59, "0:59"},
      {60, "1:00"},
      {754, "12:34"},
      {3599, "59:59"},
      {3600, "1:00:00"},
      {3723, "1:02:03"},
      {99 * 3600 + 3599, "99:59:59"},
      {1000000000, "99:59:59"},  // an absurd estimate stays in its column
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
}

TEST(ProgressViewTest, FormatPercent) {
  struct Case {
    int64_t done, total;
    bool unknown;
    const char* text;
  };
  // Right-aligned in four columns, cut down, and clamped to 0..100, so 999/1000 shows 99 and
  // 1200/1000 shows 100. The last case is 2/3, shown as 66, and its done count times 100 would
  // exceed the int64 range.
  const Case cases[] = {
      {0, 100, false, "  0%"},
      {1, 100, false, "  1%"},
      {999, 1000, false, " 99%"},  // 99.9% is not done
      {1000, 1000, false, "100%"},
      {1200, 1000, false, "100%"},
      {-3, 1000, false, "  0%"},
      {5, 0, false, " ??%"},  // size not known yet
      {5, 100, true, " ??%"},
      // No overflow with the largest sizes.
      {(1LL << 62), (1LL << 62) + (1LL << 61), false, " 66%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatPercent(c.done, c.total, c.unknown), c.text) << c.done << "/" << c.total;
  }
}

TEST(ProgressViewTest, ProgressBar) {
  // The width includes the brackets, so 12 leaves 10 cells: 50/100 fills 5 with '=' and puts '>'
  // at the tip. A complete bar has no tip, and an unknown size leaves the cells blank.
  EXPECT_EQ(ProgressBar(0, 100, false, 12), "[          ]");
  EXPECT_EQ(ProgressBar(1, 100, false, 12), "[>         ]");
  EXPECT_EQ(ProgressBar(50, 100, false, 12), "[=====>    ]");
  EXPECT_EQ(ProgressBar(99, 100, false, 12), "[=========>]");
  EXPECT_EQ(ProgressBar(100, 100, false, 12), "[==========]");
  EXPECT_EQ(ProgressBar(500, 100, false, 12), "[==========]");
  EXPECT_EQ(ProgressBar(50, 0, false, 6), "[    ]");
  EXPECT_EQ(ProgressBar(50, 100, true, 6), "[    ]");
  // Width 0 still yields "[]", two characters; the size loop below starts at 2.
  EXPECT_EQ(ProgressBar(50, 100, false, 0), "[]");
  for (int width = 2; width < 50; ++width) {
    EXPECT_EQ(static_cast<int>(ProgressBar(37, 91, false, width).size()), width);
  }
}

TEST(ProgressViewTest, TerminalSafeAndWidth) {
  struct Case {
    std::string in;
    std::string safe;
    int width;
  };
  const std::vector<Case> cases = {
      {"plain.iso", "plain.iso", 9},
      {"evil\x1b]0;title\x07.bin", "evil?]0;title?.bin", 18},
      {"new\nline\r\t", "new?line??", 10},
      {"del\x7f", "del?", 4},
      {"c1\xc2\x9b"
       "2J",
       "c1?2J", 5},  // U+009B is the one-byte CSI
      {"bad\xff\xfe", "bad??", 5},
      {"overlong\xc0\xaf", "overlong??", 10},
      {"cut\xe4\xb8", "cut??", 5},                                          // a character cut short
      {"\xe4\xb8\x8b\xe8\xbd\xbd.zip", "\xe4\xb8\x8b\xe8\xbd\xbd.zip", 8},  // 下载: two wide
      {"e\xcc\x81", "e\xcc\x81", 1},                                        // e + combining acute
      {"caf\xc3\xa9", "caf\xc3\xa9", 4},
  };
  for (const Case& c : cases) {
    std::string safe = TerminalSafe(c.in);
    EXPECT_EQ(safe, c.safe);
    EXPECT_EQ(DisplayWidth(safe), c.width) << c.safe;
  }
}

TEST(ProgressViewTest, FitWidth) {
  EXPECT_EQ(FitWidth("abc", 5), "abc  ");
  EXPECT_EQ(FitWidth("abcde", 5), "abcde");
  // Too long: cut to width-1 columns and ended with '~'. Too short: padded with spaces.
  EXPECT_EQ(FitWidth("abcdef", 5), "abcd~");
  EXPECT_EQ(FitWidth("abc", 0), "");
  EXPECT_EQ(FitWidth("abc", 1), "~");
  // A wide character that does not fit whole leaves a blank rather than half a character.
  const std::string wide = "\xe4\xb8\x8b\xe8\xbd\xbd\xe4\xb8\x8b";  // three wide characters
  // Width 4 leaves 3 columns before '~'. The first wide character takes 2, the second would need 2
  // more, so '~' follows it and a space pads to 4.
  EXPECT_EQ(FitWidth(wide, 4), "\xe4\xb8\x8b~ ");
  EXPECT_EQ(DisplayWidth(FitWidth(wide, 4)), 4);
  // Control characters never reach the terminal, cut or not.
  EXPECT_EQ(FitWidth("a\x1b[2Jbcdefgh", 6), "a?[2J~");
}

// Chosen so each piece has a known text: 512 MiB of 1 GiB is " 50%", 20 MiB/s is "20.0 MiB/s", 25
// s is "0:25", and 7 of 8 connections is "7/8".
TaskProgressView Running() {
  TaskProgressView t;
  t.id = 42;
  t.name = "ubuntu-24.04-desktop-amd64.iso";
  t.state = kStateDownloading;
  t.done = 512LL * 1024 * 1024;
  t.total = 1024LL * 1024 * 1024;
  t.speed = 20 * 1024 * 1024;
  t.secondsLeft = 25;
  t.connections = 7;
  t.planned = 8;
  return t;
}

TEST(ProgressViewTest, ProgressLineOfARunningTask) {
  std::string line = ProgressLine(Running(), 120);
  // The line must stay at least one column short of the terminal width, as in every line test
  // here.
  EXPECT_LE(DisplayWidth(line), 119);
  EXPECT_NE(line.find("ubuntu-24.04-desktop-amd64.iso"), std::string::npos) << line;
  EXPECT_NE(line.find(" 50%"), std::string::npos) << line;
  EXPECT_NE(line.find("512 MiB/1.00 GiB"), std::string::npos) << line;
  EXPECT_NE(line.find("20.0 MiB/s"), std::string::npos) << line;
  EXPECT_NE(line.find("0:25"), std::string::npos) << line;
  EXPECT_NE(line.find("7/8"), std::string::npos) << line;
  EXPECT_NE(line.find("[====="), std::string::npos) << line;
}

TEST(ProgressViewTest, ProgressLineNeverWraps) {
  TaskProgressView t = Running();
  // A 300-column name ending in two wide characters forces a cut at every width tried.
  t.name = std::string(300, 'n') + "\xe4\xb8\x8b\xe8\xbd\xbd";
  for (int width : {20, 30, 45, 60, 61, 62, 80, 100, 133, 200, 400}) {
    std::string line = ProgressLine(t, width);
    EXPECT_LE(DisplayWidth(line), width - 1) << width << ": " << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  // Lines of tasks with different names keep their columns aligned.
  TaskProgressView other = Running();
  other.name = "a";
  std::string a = ProgressLine(t, 100), b = ProgressLine(other, 100);
  EXPECT_EQ(DisplayWidth(a), DisplayWidth(b));
  // The name column has the same width whatever the name, so the bar starts at the same place.
  EXPECT_EQ(a.find('['), b.find('['));
}

TEST(ProgressViewTest, ANarrowTerminalDropsColumnsButKeepsPercentAndSpeed) {
  const TaskProgressView t = Running();
  // width, what must still be there, what has gone
  const struct {
    int width;
    std::vector<std::string> kept;
    std::vector<std::string> dropped;
  } table[] = {
      {100, {"ubuntu", "[", " 50%", "512 MiB/1.00 GiB", "20.0 MiB/s", "0:25", "7/8"}, {}},
      {80, {"ubuntu", "[", " 50%", "512 MiB/1.00 GiB", "20.0 MiB/s", "0:25", "7/8"}, {}},
      {70, {"ubuntu", "[", " 50%", "512 MiB/1.00 GiB", "20.0 MiB/s", "0:25"}, {"7/8"}},
      {59, {"ubuntu", "[", " 50%", "20.0 MiB/s", "0:25"}, {"7/8", "1.00 GiB"}},
      {40, {"ubuntu", "[", " 50%", "20.0 MiB/s"}, {"7/8", "1.00 GiB", "0:25"}},
      {30, {"ubuntu", " 50%", "20.0 MiB/s"}, {"[", "7/8", "0:25"}},
  };
  for (const auto& c : table) {
    const std::string line = ProgressLine(t, c.width);
    EXPECT_LE(DisplayWidth(line), c.width - 1) << c.width << ": " << line;
    for (const std::string& part : c.kept)
      EXPECT_NE(line.find(part), std::string::npos) << c.width << " lost " << part << ": " << line;
    for (const std::string& part : c.dropped)
      EXPECT_EQ(line.find(part), std::string::npos) << c.width << " kept " << part << ": " << line;
  }
}

TEST(ProgressViewTest, ProgressLineGivesTheNameTheColumnAsked) {
  TaskProgressView t = Running();
  t.name = std::string(45, 'x');
  // Room for the whole name: it is shown whole and the bar takes the rest.
  std::string wide = ProgressLine(t, 110, 45);
  EXPECT_NE(wide.find(std::string(45, 'x') + " ["), std::string::npos) << wide;
  // A narrow column cuts it and leaves the room to the bar.
  std::string narrow = ProgressLine(t, 110, 12);
  // A 12-column name column holds 11 characters and '~'; the columns it gives up go to the bar,
  // which is then longer than in the wide line.
  EXPECT_NE(narrow.find(std::string(11, 'x') + "~ ["), std::string::npos) << narrow;
  EXPECT_GT(narrow.find(']') - narrow.find('['), wide.find(']') - wide.find('['));
  // However wide the column asked, the bar keeps ten columns.
  std::string crowded = ProgressLine(t, 90, 200);
  std::size_t open = crowded.find('['), close = crowded.find(']');
  ASSERT_NE(open, std::string::npos) << crowded;
  EXPECT_GE(close - open + 1, 10u) << crowded;
}

TEST(ProgressViewTest, RateMeter) {
  RateMeter meter;
  EXPECT_EQ(meter.BytesPerSecond(), 0);
  meter.Add(0, 0);
  // Samples are (milliseconds, byte count); a span of only 500 ms gives 0, while 0 to 1000 ms with
  // 2000 bytes gives 2000.
  meter.Add(500, 1000);
  EXPECT_EQ(meter.BytesPerSecond(), 0);  // half a second says nothing yet
  meter.Add(1000, 2000);
  EXPECT_EQ(meter.BytesPerSecond(), 2000);
  // Only the last five seconds count: a fast start is forgotten.
  for (int64_t ms = 1100; ms <= 10000; ms += 100) meter.Add(ms, 2000 + (ms - 1000));
  // From 5000 to 10000 ms the count goes from 6000 to 11000, so 5000 bytes in 5 s gives 1000.
  EXPECT_EQ(meter.BytesPerSecond(), 1000);
  // A restart from a lower saved position starts over.
  meter.Add(10100, 500);
  EXPECT_EQ(meter.BytesPerSecond(), 0);
  meter.Add(11100, 3500);
  EXPECT_EQ(meter.BytesPerSecond(), 3000);
  // A stall brings it down, to 0 once the window has passed.
  for (int64_t ms = 11200; ms <= 14000; ms += 100) meter.Add(ms, 3500);
  int64_t stalling = meter.BytesPerSecond();
  EXPECT_GT(stalling, 0);
  EXPECT_LT(stalling, 3000);
  // After more than five flat seconds, no movement is left in the window, so the rate is 0.
  for (int64_t ms = 14100; ms <= 20000; ms += 100) meter.Add(ms, 3500);
  EXPECT_EQ(meter.BytesPerSecond(), 0);
}

TEST(ProgressViewTest, RateMeterIgnoresRepeatsOfACountRefreshedOncePerSecond) {
  // The count moves by 1000 once a second and is sampled every 100 ms: the rate stays 1000
  // at every sample instead of sinking between the refreshes.
  RateMeter meter;
  for (int64_t ms = 0; ms <= 8000; ms += 100) {
    // Integer division makes the count step: every sample from 2000 to 2900 ms reads 2000.
    meter.Add(ms, ms / 1000 * 1000);
    if (ms >= 2000) {
      EXPECT_EQ(meter.BytesPerSecond(), 1000) << ms;
    }
  }
}

TEST(ProgressViewTest, ProgressLineStatesAndUnknownSize) {
  TaskProgressView t = Running();
  // A queued task shows its state word instead of a speed.
  t.state = kStateQueued;
  t.done = 0;
  std::string queued = ProgressLine(t, 100);
  EXPECT_NE(queued.find("queued"), std::string::npos) << queued;
  EXPECT_EQ(queued.find("MiB/s"), std::string::npos) << queued;

  t = Running();
  t.total = 0;
  t.sizeUnknown = true;
  std::string unknown = ProgressLine(t, 100);
  EXPECT_NE(unknown.find(" ??%"), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("--:--"), std::string::npos) << unknown;  // no estimate without size
  EXPECT_EQ(unknown.find("/1.00 GiB"), std::string::npos) << unknown;

  t = Running();
  t.speed = 0;
  EXPECT_NE(ProgressLine(t, 100).find("--:--"), std::string::npos);  // stalled: no estimate
}

TEST(ProgressViewTest, PlainProgressLine) {
  EXPECT_EQ(PlainProgressLine(Running()),
            "[42] ubuntu-24.04-desktop-amd64.iso: 50% 512 MiB of 1.00 GiB, 20.0 MiB/s, 0:25 "
            "left, 7/8 connections");
  // The plain form is one sentence: id in brackets, name, percent, amounts, speed, time left,
  // connections.
  TaskProgressView t = Running();
  t.state = kStateFailed;
  t.name = "x\x1b[1m";
  // A failed task ends with its state instead of speed, time and connections, and its name is
  // still made terminal-safe.
  EXPECT_EQ(PlainProgressLine(t), "[42] x?[1m: 50% 512 MiB of 1.00 GiB, failed");
  t = Running();
  t.sizeUnknown = true;
  t.speed = 1024;
  // With an unknown size, percent and total are left out and only the done amount is shown.
  EXPECT_EQ(PlainProgressLine(t),
            "[42] ubuntu-24.04-desktop-amd64.iso: 512 MiB, 1.00 KiB/s, 7/8 connections");
}

TEST(ProgressViewTest, ATaskThatWaitsForARetrySaysHowLongAndWhy) {
  TaskProgressView t = Running();
  t.speed = 0;
  // TaskWait holds the seconds and whether they came from Retry-After; true adds "(Retry-After)",
  // false gives "before a retry".
  t.wait = TaskWait{12, true};
  EXPECT_EQ(PlainProgressLine(t),
            "[42] ubuntu-24.04-desktop-amd64.iso: 50% 512 MiB of 1.00 GiB, waiting 12 s "
            "(Retry-After), 7/8 connections");
  // The wait text replaces the speed and still fits down to 45 columns.
  for (const int width : {120, 60, 45}) {
    const std::string line = ProgressLine(t, width);
    EXPECT_NE(line.find("waiting 12 s (Retry-After)"), std::string::npos) << line;
    EXPECT_EQ(line.find("0 B/s"), std::string::npos) << line;
    EXPECT_LE(DisplayWidth(line), width - 1) << line;
  }
  t.wait = TaskWait{5, false};
  EXPECT_NE(ProgressLine(t, 120).find("waiting 5 s before a retry"), std::string::npos);
  // A task that is not running shows its state, whatever a connection still does.
  t.state = kStateFailed;
  EXPECT_EQ(ProgressLine(t, 120).find("waiting"), std::string::npos);
}

TEST(ProgressViewTest, RedrawBlock) {
  // The first draw moves nothing up.
  EXPECT_EQ(RedrawBlock(0, {"a", "b"}), "\ra\x1b[K\n\rb\x1b[K\n");
  // A redraw goes up over the old block and rewrites it line by line.
  EXPECT_EQ(RedrawBlock(2, {"c", "d"}), "\x1b[2A\rc\x1b[K\n\rd\x1b[K\n");
  // A shorter block clears what is left of the old one below it.
  EXPECT_EQ(RedrawBlock(3, {"e"}), "\x1b[3A\re\x1b[K\n\r\x1b[J");
  EXPECT_EQ(RedrawBlock(0, {}), "");
  EXPECT_EQ(ClearBlock(0), "");
  // Going up over the block and clearing from there removes it; with nothing drawn there is
  // nothing to write.
  EXPECT_EQ(ClearBlock(2), "\x1b[2A\r\x1b[J");
}

TEST(ProgressViewTest, StateWords) {
  EXPECT_EQ(StateWord(kStateDownloading), "downloading");
  EXPECT_EQ(StateWord(kStateQueued), "queued");
  EXPECT_EQ(StateWord(kStateComplete), "complete");
  EXPECT_EQ(StateWord(kStateFailed), "failed");
  EXPECT_EQ(StateWord(kStateStopped), "stopped");
  EXPECT_EQ(StateWord(kStateCompleting), "completing");
  // A state with no word is shown as its number.
  EXPECT_EQ(StateWord(17), "17");
}

TEST(ProgressViewTest, ViewOfCountsRunningConnections) {
  Task task;
  task.id = 7;
  task.fileName = "f.bin";
  task.state = kStateDownloading;
  task.totalSize = 1000;
  task.doneSize = 250;
  task.speed = 100;
  task.secondsLeft = 7;
  task.splitCount = 4;
  for (int i : {0, 1, 3}) {
    task.connections[i] = std::make_shared<ConnectionRecord>();
    // Slots 0 and 3 run, slot 1 has ended and slot 2 is empty, so the view counts 2 connections
    // out of the 4 planned by splitCount.
    task.connections[i]->running = i != 1;  // slot 1 has ended
  }
  TaskProgressView view = ViewOf(task);
  EXPECT_EQ(view.id, 7);
  EXPECT_EQ(view.name, "f.bin");
  EXPECT_EQ(view.done, 250);
  EXPECT_EQ(view.total, 1000);
  EXPECT_EQ(view.speed, 100);
  EXPECT_EQ(view.secondsLeft, 7);
  EXPECT_EQ(view.connections, 2);
  EXPECT_EQ(view.planned, 4);
  EXPECT_FALSE(view.sizeUnknown);
  EXPECT_FALSE(view.wait);
  // Both running connections wait for their next attempt: the task waits.
  for (int i : {0, 3}) task.connections[i]->retryWaitEndMs = RetryWaitClockMs() + 60000;
  view = ViewOf(task);
  ASSERT_TRUE(view.wait);
  EXPECT_GT(view.wait->seconds, 0);
  EXPECT_LE(view.wait->seconds, 60);
}

TEST(ProgressViewTest, RowOfStoredRecords) {
  struct Case {
    int32_t state, category, deletedMark;
    const char* word;
    int32_t shownCategory;
  };
  // A category of zero or below shows as the download list. A positive category shows as itself
  // and makes the state "complete" even when stopped is stored. A deletedMark overrides both with
  // "deleted" and kCategoryDeleted.
  const Case cases[] = {
      // Unfinished tasks are in the download list, whichever category they go to later.
      {kStateStopped, -2, 0, "stopped", kCategoryDownloadList},
      {kStateFailed, -1000, 0, "failed", kCategoryDownloadList},
      {kStateComplete, 2, 0, "complete", 2},
      {kStateStopped, 2, 0, "complete", 2},  // finished: the positive category says so
      {kStateComplete, 1000, 0, "complete", 1000},
      {kStateStopped, -2, kDeletedMark, "deleted", kCategoryDeleted},
      {kStateComplete, 2, kDeletedMark, "deleted", kCategoryDeleted},
  };
  for (const Case& c : cases) {
    TaskRecord task;
    task.id = 99;
    task.state = c.state;
    task.category = c.category;
    task.deletedMark = c.deletedMark;
    task.totalSize = 10;
    task.doneSize = 4;
    task.fileName = "n";
    task.url = "http://h/n";
    task.extras[extra_name::kFailureReason] = "Connection refused";
    TaskTableRow row = RowOf(task);
    EXPECT_EQ(row.state, c.word);
    // Only a failed task shows its reason.
    EXPECT_EQ(row.reason, std::string(c.word) == "failed" ? "Connection refused" : "");
    EXPECT_EQ(row.category, c.shownCategory);
    EXPECT_EQ(row.size, 10);
    EXPECT_EQ(row.done, 4);
    EXPECT_EQ(row.address, "http://h/n");
  }
}

TEST(ProgressViewTest, FormatTaskTable) {
  // Row fields in order: id, state, category, size, done, name, address, category name, comment,
  // folder, reason.
  std::vector<TaskTableRow> rows = {
      {5, "complete", 2, 1048576, 1048576, "big.iso", "http://h/big.iso", "Downloaded", "", "/d"},
      {1734099123, "stopped", 1000, 0, 0, "x\x1b[2J", "http://h/x?a=1", "", "nightly", "/d"},
      {-7, "failed", 1, 4000, 1000, "a.bin", "ftp://h/a.bin", "Task", "", "/d",
       "HTTP 404 Not Found"},
  };
  std::string table = FormatTaskTable(rows);
  EXPECT_EQ(table,
            "ID          STATE     DONE  SIZE      CATEGORY    NAME     ADDRESS\n"
            "         5  complete  100%  1.00 MiB  Downloaded  big.iso  http://h/big.iso\n"
            "1734099123  stopped    ??%         ?  1000        x?[2J    http://h/x?a=1\n"
            "                                                  \"nightly\"\n"
            "        -7  failed     25%  3.90 KiB  Task        a.bin    ftp://h/a.bin\n"
            "                                                  Reason: HTTP 404 Not Found\n");
  // With no rows the header keeps only its two-space gaps.
  EXPECT_EQ(FormatTaskTable({}), "ID  STATE  DONE  SIZE  CATEGORY  NAME  ADDRESS\n");
}

TEST(ProgressViewTest, FormatTaskJson) {
  std::vector<TaskTableRow> rows = {
      {5, "complete", 2, 10, 10, "a \"b\".iso", "http://h/a", "Downloaded", "line\nbreak", "/d"},
      {6, "failed", 1000, 0, 0, "bad\xff\x01", "http://h/b", "", "", "/e", "Connection refused"},
  };
  EXPECT_EQ(FormatTaskJson(rows),
            "[\n"
            "  {\"id\": 5, \"state\": \"complete\", \"category\": 2, \"categoryName\": "
            "\"Downloaded\", \"size\": 10, \"done\": 10, \"name\": \"a \\\"b\\\".iso\", "
            "\"folder\": \"/d\", \"address\": \"http://h/a\", \"comment\": \"line\\nbreak\", "
            "\"reason\": \"\"},\n"
            "  {\"id\": 6, \"state\": \"failed\", \"category\": 1000, \"categoryName\": \"\", "
            "\"size\": 0, \"done\": 0, \"name\": \"bad\xEF\xBF\xBD\\u0001\", \"folder\": \"/e\", "
            "\"address\": \"http://h/b\", \"comment\": \"\", \"reason\": \"Connection refused\"}\n"
            "]\n");
  EXPECT_EQ(FormatTaskJson({}), "[\n]\n");
}

}  // namespace
}  // namespace kestrix
