#include "core/task_id.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrix {
namespace {

std::tm Time(int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return tm;
}

TEST(TaskIdentifier, Formula) {
  struct Case {
    std::tm base;
    int counter;
    int32_t id;
  };
  const std::vector<Case> cases = {
      // 80 * (24 h of January 1st in seconds) + 1
      {Time(1, 1, 0, 0, 0), 1, 6912001},
      {Time(5, 6, 7, 8, 9), 3, 900615123},
      // December passes 2^31 and wraps.
      {Time(12, 31, 23, 59, 59), 1, -1716791375},
      {Time(12, 31, 23, 59, 59), 2, -1716791374},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TaskIdentifier(c.base, c.counter), c.id) << c.counter;
  }
}

TEST(TaskIdGenerator, BaseTimeIsFixedAtTheFirstRequest) {
  int calls = 0;
  TaskIdGenerator ids([&] {
    ++calls;
    return calls == 1 ? Time(3, 4, 5, 6, 7) : Time(9, 9, 9, 9, 9);
  });
  int32_t first = ids.Next();
  int32_t second = ids.Next();
  int32_t third = ids.Next();
  EXPECT_EQ(first, TaskIdentifier(Time(3, 4, 5, 6, 7), 1));
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(third, first + 2);
  EXPECT_EQ(calls, 1);
}

TEST(TaskIdGenerator, ProcessWideGeneratorCountsOnAcrossCallers) {
  int32_t first = ProcessTaskIds().Next();
  EXPECT_EQ(ProcessTaskIds().Next(), first + 1);
}

}  // namespace
}  // namespace kestrix
