#include "core/rate_meter.h"

namespace kestrix {

void RateMeter::Add(int64_t ms, int64_t bytes) {
  if (!samples_.empty()) {
    const Sample& last = samples_.back();
    if (bytes < last.bytes) {
      samples_.clear();
    } else if (bytes == last.bytes && ms - last.ms < kStillMs) {
      return;
    }
  }
  samples_.push_back({ms, bytes});
  // Keep one sample at or before the window's start, so the window is always spanned.
  std::size_t drop = 0;
  while (drop + 1 < samples_.size() && samples_[drop + 1].ms <= ms - kWindowMs) ++drop;
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
}

int64_t RateMeter::BytesPerSecond() const {
  if (samples_.size() < 2) return 0;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  int64_t span = last.ms - first.ms;
  if (span < 1000) return 0;
  return (last.bytes - first.bytes) * 1000 / span;
}

}  // namespace kestrix
