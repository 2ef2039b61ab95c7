/*
 * Checks the retry-wait arithmetic. PlanRetryWait turns the rules (delay, retry count, unlimited
 * flag), the seconds already waited and an optional Retry-After ask into one wait. TaskRetryWait
 * folds the waits of a task's running connections into one shown wait, and TaskWaitText words that
 * wait for display.
 */
#include "core/retry_wait.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/connection_record.h"
#include "core/task.h"

namespace kestrix {
namespace {

TEST(PlanRetryWait, RetryAfterWaitsWithinWhatAllTheRetriesMayWait) {
  struct Case {
    const char* name;
    RetryWaitRules rules;
    int64_t waited;
    std::optional<int64_t> asked;
    RetryWaitPlan plan;
  };
  const RetryWaitRules delay2max3{2, 3, false};
  // With delay 2 and 3 retries the budget is 6 s. An ask of 100000 is cut to 6, or to 4 after 2 s
  // waited, and at 6 s the plan gives up. With no delay a plain retry goes at once, but any ask
  // finds no budget and gives up. Unlimited retries never give up, but each wait is still cut to
  // the budget, or to the delay 2 when no retries are counted.
  const std::vector<Case> cases = {
      {"no Retry-After: the delay", delay2max3, 0, std::nullopt, {2, false, false}},
      {"a plain wait as the retries allow", delay2max3, 4, std::nullopt, {2, false, false}},
      {"shorter than the delay", delay2max3, 0, 1, {2, false, false}},
      {"longer than the delay", delay2max3, 0, 5, {5, true, false}},
      {"cut to the whole budget", delay2max3, 0, 100000, {6, true, false}},
      {"cut to what is left", delay2max3, 2, 100000, {4, true, false}},
      {"nothing left: give up", delay2max3, 6, 100000, {0, true, true}},
      {"nothing left even for the delay", delay2max3, 6, std::nullopt, {0, false, true}},
      {"no delay: retries at once", {0, 3, false}, 0, std::nullopt, {0, false, false}},
      {"no delay, a server that asks for time", {0, 3, false}, 0, 30, {0, true, true}},
      {"a negative delay counts as none", {-5, 3, false}, 0, std::nullopt, {0, false, false}},
      {"unlimited: one wait is cut", {2, 3, true}, 600, 100000, {6, true, false}},
      {"unlimited: a short ask is kept", {2, 3, true}, 600, 4, {4, true, false}},
      {"unlimited without retries counted", {2, 0, true}, 0, 100000, {2, true, false}},
      {"huge settings do not overflow",
       {int64_t{1} << 40, int64_t{1} << 40, false},
       0,
       std::nullopt,
       {int64_t{1} << 40, false, false}},
  };
  // The last case's budget, 2^40 times 2^40, lies past int64, yet the plan must still be the plain
  // delay.
  for (const Case& c : cases) {
    const RetryWaitPlan plan = PlanRetryWait(c.rules, c.waited, c.asked);
    EXPECT_EQ(plan.seconds, c.plan.seconds) << c.name;
    EXPECT_EQ(plan.serverAsked, c.plan.serverAsked) << c.name;
    EXPECT_EQ(plan.giveUp, c.plan.giveUp) << c.name;
  }
}

TEST(PlanRetryWait, EveryRetryAfterEndsWithinTheBudget) {
  // "Retry Delay" 2 and "Max Retries" 3: whatever the server asks, the waits add up to 6 s
  // at most, and the connection then gives up.
  for (const int64_t asked : {0, 1, 2, 3, 4, 5, 6, 7, 495, 100000}) {
    int64_t waited = 0;
    int waits = 0;
    for (;;) {
      const RetryWaitPlan plan = PlanRetryWait({2, 3, false}, waited, asked);
      // The cap of three waits stands for Max Retries. An ask of 5 waits 5, then 1, cut to what is
      // left, then gives up at 6.
      if (plan.giveUp || waits == 3) break;
      waited += plan.seconds;
      ++waits;
    }
    EXPECT_LE(waited, 6) << asked;
    EXPECT_GE(waits, 1) << asked;
  }
  // The budget is delay times retries, and a negative delay counts as zero.
  EXPECT_EQ(RetryWaitBudget({2, 3, false}), 6);
  EXPECT_EQ(RetryWaitBudget({-1, 3, false}), 0);
}

TEST(TaskRetryWait, ShownWhileEveryRunningConnectionWaits) {
  Task task;
  const int64_t now = 5000000;
  for (int i : {0, 1, 2}) {
    task.connections[i] = std::make_shared<ConnectionRecord>();
    task.connections[i]->running = 1;
  }
  task.connections[2]->running = 0;  // ended: it neither works nor waits
  // Connection 2 is not running, so only 0 and 1 decide, and neither has a wait end yet.
  EXPECT_FALSE(TaskRetryWait(task, now)) << "both running connections at work";

  task.connections[0]->retryWaitEndMs = now + 12000;
  task.connections[0]->retryWaitAsked = true;
  EXPECT_FALSE(TaskRetryWait(task, now)) << "connection 1 still at work";

  task.connections[1]->retryWaitEndMs = now + 4500;
  // Both running connections now wait, for 12000 ms and 4500 ms. The shorter wins, and its
  // serverAsked flag is the one shown.
  std::optional<TaskWait> wait = TaskRetryWait(task, now);
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->seconds, 5);  // the shortest, rounded up
  EXPECT_FALSE(wait->serverAsked);

  task.connections[1]->running = 0;
  // With connection 1 stopped only connection 0 remains, so its 12 s and its Retry-After flag are
  // shown.
  wait = TaskRetryWait(task, now);
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->seconds, 12);
  EXPECT_TRUE(wait->serverAsked);

  // A wait whose end has passed while the worker has not yet cleared it reads 0.
  wait = TaskRetryWait(task, now + 20000);
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->seconds, 0);

  task.connections[0]->running = 0;
  EXPECT_FALSE(TaskRetryWait(task, now)) << "nothing runs";
  for (auto& connection : task.connections) connection.reset();
}

TEST(TaskWaitText, SaysHowLongAndWhy) {
  // Below 120 s the count stays in seconds. From 121 s it is shown in minutes rounded up: 121 s is
  // 3 min and 7199 s is 120 min. 100000 s reads as 28 h, also rounded up.
  EXPECT_EQ(TaskWaitText({12, true}), "Waiting 12 s (Retry-After)");
  EXPECT_EQ(TaskWaitText({5, false}), "Waiting 5 s before a retry");
  EXPECT_EQ(TaskWaitText({119, true}), "Waiting 119 s (Retry-After)");
  EXPECT_EQ(TaskWaitText({121, true}), "Waiting 3 min (Retry-After)");
  EXPECT_EQ(TaskWaitText({7199, false}), "Waiting 120 min before a retry");
  EXPECT_EQ(TaskWaitText({100000, true}), "Waiting 28 h (Retry-After)");
}

}  // namespace
}  // namespace kestrix
