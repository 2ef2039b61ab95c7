#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>

namespace kestrix {

// The identifier of the `counter`-th task of a run whose first identifier was requested at
// local time `base`: 80 * ((month * 744 + day * 24 + hour - 744) * 3600 + minute * 60 + second)
// + counter, with 32-bit wrap-around. Month is 1 to 12, day 1 to 31.
int32_t TaskIdentifier(const std::tm& base, int counter);
// The same with another factor in place of 80: new category numbers use 30, drawn from the
// same base time and counter as the task identifiers.
int32_t TaskIdentifier(const std::tm& base, int counter, uint32_t factor);
inline constexpr uint32_t kCategoryNumberFactor = 30;

// Hands out task identifiers for one run. The base time is taken from `now` at the first
// request and kept; each request then adds one to the counter.
class TaskIdGenerator {
 public:
  using Clock = std::function<std::tm()>;
  // `now` defaults to the local time.
  explicit TaskIdGenerator(Clock now = {});

  int32_t Next();
  // The next value of the shared counter with `factor` in place of 80.
  int32_t NextWithFactor(uint32_t factor);

 private:
  std::mutex mutex_;
  Clock now_;
  std::optional<std::tm> base_;
  int counter_ = 0;
};

// The process-wide generator (one run, one base time).
TaskIdGenerator& ProcessTaskIds();

}  // namespace kestrix
