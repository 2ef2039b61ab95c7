#pragma once

#include <atomic>
#include <cstdint>

namespace kestrix {

// One connection's state in the limiter; kept by its TransferClient, touched only by its worker.
struct LimiterShare {
  int64_t lastGrant = 0;  // what the last Allowance granted
  int64_t remainder = 0;  // bytes granted but not yet read
};

// The pure arithmetic of one grant, for a limiter that is on.
struct AllowanceResult {
  int64_t grant = 0;  // bytes the connection may read now
  int64_t cut = 0;    // bytes taken from this second's budget
};

// The remainder is used first; the missing part is cut to a tenth of the limit while more than
// a tenth is left in this second, else to what is left (never below 0).
AllowanceResult ComputeAllowance(int64_t wanted, int64_t remainder, int64_t limit,
                                 int64_t grantedThisSecond);

// The byte allowance shared by all connections of the process. Every counter is an atomic word:
// workers take slices of the budget while the one-second tick resets it, without a lock.
class SpeedLimiter {
 public:
  static constexpr int64_t kMinimumLimit = 200;
  // Mode values of the bandwidth options: 0 no limit, 1 fixed limit, 2 share of the line.
  enum Mode : int32_t { kNoLimit = 0, kFixed = 1, kShare = 2 };

  static SpeedLimiter& Global();

  SpeedLimiter() = default;
  SpeedLimiter(const SpeedLimiter&) = delete;
  SpeedLimiter& operator=(const SpeedLimiter&) = delete;

  // The limiter is on in modes 1 and 2.
  void SetMode(int32_t mode);
  int32_t GetMode() const { return mode_.load(); }
  bool IsOn() const { return mode_.load() != kNoLimit; }
  // Bytes per second; raised to 200 when lower.
  void SetLimit(int64_t bytesPerSecond);
  int64_t Limit() const { return limit_.load(); }

  // How many bytes the connection may read now (granted unchanged when off).
  int64_t Allowance(int64_t wanted, LimiterShare& share);
  // After every read: the remainder becomes the last grant minus n (when on); the traffic total
  // always grows by n.
  void AddTraffic(int64_t n, LimiterShare& share);

  // The one-second tick: returns the traffic since the last tick and starts a new second
  // (traffic total and granted counter back to 0).
  int64_t Tick();
  // Starts a new second's budget without reading the traffic.
  void ResetSecond() { granted_.store(0); }
  int64_t Traffic() const { return traffic_.load(); }
  int64_t GrantedThisSecond() const { return granted_.load(); }

 private:
  std::atomic<int32_t> mode_{kNoLimit};
  std::atomic<int64_t> limit_{50000};
  std::atomic<int64_t> granted_{0};
  std::atomic<int64_t> traffic_{0};
};

}  // namespace kestrix
