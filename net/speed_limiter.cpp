/*
 * Meters read bytes against one process-wide bytes-per-second budget. Allowance hands each
 * connection a grant, AddTraffic keeps what was granted but not read as that connection's
 * remainder, and Tick starts the next second.
 */
#include "net/speed_limiter.h"

#include <algorithm>

namespace kestrix {

AllowanceResult ComputeAllowance(int64_t wanted, int64_t remainder, int64_t limit,
                                 int64_t grantedThisSecond) {
  if (remainder >= wanted) return {wanted, 0};
  const int64_t missing = wanted - remainder;
  const int64_t tenth = limit / 10;
  const int64_t left = std::max<int64_t>(limit - grantedThisSecond, 0);
  // Example: limit 50000, remainder 1000, wanted 8192: with 40000 left the cut is min(7192, 5000)
  // = 5000, a grant of 6000; with 3000 left it is 3000, a grant of 4000; with nothing left only
  // the remainder.
  const int64_t cut = left > tenth ? std::min(missing, tenth) : std::min(missing, left);
  return {remainder + cut, cut};
}

SpeedLimiter& SpeedLimiter::Global() {
  static SpeedLimiter limiter;
  return limiter;
}

void SpeedLimiter::SetMode(int32_t mode) {
  mode_.store(mode);
}

void SpeedLimiter::SetLimit(int64_t bytesPerSecond) {
  limit_.store(std::max(bytesPerSecond, kMinimumLimit));
}

int64_t SpeedLimiter::Allowance(int64_t wanted, LimiterShare& share) {
  if (!IsOn()) {
    share.lastGrant = wanted;
    return wanted;
  }
  const int64_t limit = limit_.load();
  AllowanceResult result;
  int64_t granted = granted_.load();
  // Two workers must not both take the last slice of a second: the cut is taken from the
  // budget it was computed against, or computed again.
  for (;;) {
    result = ComputeAllowance(wanted, share.remainder, limit, granted);
    // A zero cut takes nothing from the budget, so it needs no exchange.
    if (result.cut == 0 || granted_.compare_exchange_weak(granted, granted + result.cut)) break;
  }
  share.lastGrant = result.grant;
  return result.grant;
}

void SpeedLimiter::AddTraffic(int64_t n, LimiterShare& share) {
  // Example: a grant of 8192 and a read of 3000 leave 5192 for the next grant; a read larger than
  // the grant leaves 0.
  if (IsOn()) share.remainder = std::max<int64_t>(share.lastGrant - n, 0);
  traffic_.fetch_add(n);
}

int64_t SpeedLimiter::Tick() {
  granted_.store(0);
  return traffic_.exchange(0);
}

}  // namespace kestrix
