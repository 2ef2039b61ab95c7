#pragma once

#include <cstdint>
#include <vector>

namespace kestrix {

// The transfer rate over the last few seconds, from samples of a growing byte count: a figure
// one second after the first sample, and one that follows a change within a few seconds.
class RateMeter {
 public:
  static constexpr int64_t kWindowMs = 5000;
  // A count that has not moved for this long is sampled again, so that a stall shows.
  static constexpr int64_t kStillMs = 2000;
  // A sample: the byte count at a moment (milliseconds of a monotonic clock). A count that
  // went down (a restart from a saved position) starts the meter over. An unchanged count is
  // kept only every kStillMs: counts that are refreshed once a second and sampled more often
  // would otherwise make the rate saw up and down.
  void Add(int64_t ms, int64_t bytes);
  // Bytes per second over the samples of the window; 0 until they span a second.
  int64_t BytesPerSecond() const;
  bool Empty() const { return samples_.empty(); }
  void Clear() { samples_.clear(); }

 private:
  struct Sample {
    int64_t ms;
    int64_t bytes;
  };
  std::vector<Sample> samples_;
};

}  // namespace kestrix
