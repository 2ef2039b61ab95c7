/*
 * Plans the waits between retry attempts and reports them for a task. RetryWaitBudget gives the
 * total a connection's retries may wait. PlanRetryWait picks the delay or a longer Retry-After and
 * trims it to what is left of that budget. TaskRetryWait reads the atomics of a task's running
 * connections against the RetryWaitClockMs clock, and TaskWaitText turns the result into text.
 */
#include "core/retry_wait.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/connection_record.h"
#include "core/task.h"

namespace kestrix {

namespace {

int64_t SaturatingProduct(int64_t a, int64_t b) {
  // Callers pass non-negative factors; a product above int64 max saturates instead of overflowing.
  if (a != 0 && b > std::numeric_limits<int64_t>::max() / a) {
    return std::numeric_limits<int64_t>::max();
  }
  return a * b;
}

}  // namespace

int64_t RetryWaitBudget(const RetryWaitRules& rules) {
  return SaturatingProduct(std::max<int64_t>(0, rules.delaySeconds),
                           std::max<int64_t>(0, rules.maxRetries));
}

RetryWaitPlan PlanRetryWait(const RetryWaitRules& rules, int64_t waitedSeconds,
                            std::optional<int64_t> askedSeconds) {
  const int64_t delay = std::max<int64_t>(0, rules.delaySeconds);
  const int64_t budget = RetryWaitBudget(rules);
  RetryWaitPlan plan;
  // A Retry-After counts only when it is longer than the delay: asking 3 with a delay of 5 gives 5
  // with serverAsked false.
  plan.serverAsked = askedSeconds && *askedSeconds > delay;
  const int64_t wanted = plan.serverAsked ? *askedSeconds : delay;
  if (rules.unlimited) {
    // Delay 5, retries 10 and an ask of 600 wait 50. With retries 0 the budget is 0, so the cap is
    // the delay, 5.
    plan.seconds = std::min(wanted, std::max(delay, budget));
    return plan;
  }
  const int64_t left = budget - std::max<int64_t>(0, waitedSeconds);
  // Delay 5, retries 3 give a budget of 15: after 12 s waited the wait is min(5, 3) = 3, and after
  // 15 s it gives up. A wanted wait of 0 never gives up.
  if (wanted > 0 && left <= 0) {
    plan.giveUp = true;
    return plan;
  }
  plan.seconds = std::min(wanted, left);
  return plan;
}

int64_t RetryWaitClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<TaskWait> TaskRetryWait(const Task& task, int64_t nowMs) {
  std::optional<TaskWait> shortest;
  for (const auto& connection : task.connections) {
    // One running connection that is not waiting (its end is 0) means the task is at work, so
    // there is no task wait.
    if (!connection || connection->running.load() == 0) continue;
    const int64_t end = connection->retryWaitEndMs.load();
    if (end == 0) return std::nullopt;
    // Rounded up: 1001 ms left is 2 s, and an end already passed is 0.
    const int64_t seconds = std::max<int64_t>(0, (end - nowMs + 999) / 1000);
    // The strict comparison keeps the first of equal waits, together with its serverAsked.
    if (!shortest || seconds < shortest->seconds) {
      shortest = TaskWait{seconds, connection->retryWaitAsked.load()};
    }
  }
  return shortest;
}

std::string TaskWaitText(const TaskWait& wait) {
  std::string amount;
  // 119 gives "119 s", 120 gives "2 min", 121 rounds up to "3 min", 7200 gives "2 h" and 7201
  // gives "3 h".
  if (wait.seconds < 120) {
    amount = std::to_string(wait.seconds) + " s";
  } else if (wait.seconds < 2 * 3600) {
    amount = std::to_string((wait.seconds + 59) / 60) + " min";
  } else {
    amount = std::to_string((wait.seconds + 3599) / 3600) + " h";
  }
  return "Waiting " + amount + (wait.serverAsked ? " (Retry-After)" : " before a retry");
}

}  // namespace kestrix
