#pragma once

// The wait of a connection between two attempts: how long it is ("Retry Delay", lengthened by
// what a server asks in Retry-After, within what all the retries together may wait), and how
// a task whose connections wait shows it.

#include <cstdint>
#include <optional>
#include <string>

namespace kestrix {

struct Task;

// The retry settings a wait is planned from.
struct RetryWaitRules {
  int64_t delaySeconds = 0;  // "Retry Delay"
  int64_t maxRetries = 0;    // "Max Retries"
  bool unlimited = false;    // "Always Retry" on and "Stop Retry99" off: retries never run out
};

struct RetryWaitPlan {
  int64_t seconds = 0;
  bool serverAsked = false;  // a Retry-After made it longer than "Retry Delay"
  bool giveUp = false;       // the time the retries may wait is used up: no further attempt
};

// What the retries of a connection may wait in all: "Retry Delay" x "Max Retries".
int64_t RetryWaitBudget(const RetryWaitRules& rules);

// The wait before the next attempt of a connection that has waited `waitedSeconds` since its
// retries began; `askedSeconds` is what the last answer's Retry-After asked, if anything.
// The wait is "Retry Delay", or what the server asks when that is longer. All the waits of a
// connection together never pass "Retry Delay" x "Max Retries", which is what its retries
// would wait without a Retry-After: a wait is cut to what is left of that, and a wait that
// would find nothing left gives up instead. With unlimited retries there is no end to the
// total, and one wait is cut to "Retry Delay" x "Max Retries" (at least "Retry Delay").
RetryWaitPlan PlanRetryWait(const RetryWaitRules& rules, int64_t waitedSeconds,
                            std::optional<int64_t> askedSeconds);

// Milliseconds of the monotonic clock that the waits' ends are written in.
int64_t RetryWaitClockMs();

// A task that is waiting for its next attempt: every connection that runs is in its retry
// wait. `seconds` is the shortest of the waits left (rounded up), `serverAsked` whether a
// Retry-After made that wait.
struct TaskWait {
  int64_t seconds = 0;
  bool serverAsked = false;
};
// Nothing while any running connection is at work, or none runs. Main thread (it reads the
// task's connections).
std::optional<TaskWait> TaskRetryWait(const Task& task, int64_t nowMs);

// "Waiting 12 s (Retry-After)", "Waiting 5 s before a retry"; minutes from 2 minutes on and
// hours from 2 hours on.
std::string TaskWaitText(const TaskWait& wait);

}  // namespace kestrix
