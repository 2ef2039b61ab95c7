/*
 * Builds task identifiers from a base local time and a running counter, and hands them out through
 * one locked generator per process. The base is captured at the first request and then kept, so
 * the identifiers of a run differ only by their counter. The factor lets category numbers draw on
 * the same base and counter.
 */
#include "core/task_id.h"

namespace kestrix {
namespace {

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

}  // namespace

int32_t TaskIdentifier(const std::tm& base, int counter) {
  return TaskIdentifier(base, counter, 80u);
}

int32_t TaskIdentifier(const std::tm& base, int counter, uint32_t factor) {
  // Unsigned arithmetic: the value is meant to wrap at 32 bits (December passes 2^31).
  uint32_t month = static_cast<uint32_t>(base.tm_mon + 1);
  uint32_t day = static_cast<uint32_t>(base.tm_mday);
  // Worked example: January 1 at 00:00:00 gives 744 + 24 + 0 − 744 = 24 hours, which is 86400
  // seconds. Times 80 that is 6,912,000, so the first counter value gives 6,912,001.
  uint32_t hours = month * 744u + day * 24u + static_cast<uint32_t>(base.tm_hour) - 744u;
  uint32_t seconds =
      hours * 3600u + static_cast<uint32_t>(base.tm_min) * 60u + static_cast<uint32_t>(base.tm_sec);
  return static_cast<int32_t>(factor * seconds + static_cast<uint32_t>(counter));
}

TaskIdGenerator::TaskIdGenerator(Clock now) : now_(now ? std::move(now) : Clock(LocalNow)) {}

int32_t TaskIdGenerator::Next() {
  return NextWithFactor(80u);
}

int32_t TaskIdGenerator::NextWithFactor(uint32_t factor) {
  std::lock_guard lock(mutex_);
  // The base is taken under the lock, so two first requests cannot pick different bases.
  if (!base_) base_ = now_();
  ++counter_;
  return TaskIdentifier(*base_, counter_, factor);
}

TaskIdGenerator& ProcessTaskIds() {
  static TaskIdGenerator generator;
  return generator;
}

}  // namespace kestrix
