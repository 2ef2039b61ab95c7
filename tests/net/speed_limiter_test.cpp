/*
 * Checks a per-second byte budget. ComputeAllowance is the pure rule, and SpeedLimiter applies it
 * with a shared count of bytes granted this second, plus a per-worker LimiterShare that carries
 * bytes granted but not yet read. A worker asks Allowance for a wish, reads, then reports the
 * bytes with AddTraffic, and the unread part becomes its remainder. Tick returns the traffic and
 * opens a new second, while ResetSecond opens one but keeps the traffic count. In mode 0 every
 * wish is granted whole and traffic is only counted.
 */
#include "net/speed_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace kestrix {
namespace {

// The rows show the rule: the remainder is spent first. The rest comes from the budget as the
// smallest of what is still missing, a tenth of the limit and what is left of the second, never
// below zero. For example, wanted 50000 with remainder 3000 gives 3000 + min(47000, 10000, 100000)
// = 13000, with a cut of 10000.
TEST(ComputeAllowance, Table) {
  struct Case {
    // granted is what the second has handed out so far; cut is the part of grant taken from that
    // budget, the rest coming from remainder.
    int64_t wanted, remainder, limit, granted;
    int64_t grant, cut;
    const char* why;
  } cases[] = {
      {8192, 0, 100000, 0, 8192, 8192, "less than a tenth is granted whole"},
      {20000, 0, 100000, 0, 10000, 10000, "a tenth at most while more than a tenth is left"},
      {20000, 0, 100000, 89999, 10000, 10000, "10001 left is still more than a tenth"},
      {20000, 0, 100000, 90000, 10000, 10000, "exactly a tenth left: what is left"},
      {20000, 0, 100000, 95000, 5000, 5000, "less than a tenth left: what is left"},
      {3000, 0, 100000, 98000, 2000, 2000, "the last bytes of the second"},
      {3000, 0, 100000, 100000, 0, 0, "the second is spent"},
      {3000, 0, 100000, 120000, 0, 0, "overspent never turns into a negative grant"},
      {8192, 8192, 100000, 100000, 8192, 0, "the remainder alone covers the wish"},
      {4000, 9000, 100000, 100000, 4000, 0, "a larger remainder grants only the wish"},
      {8192, 3000, 100000, 0, 8192, 5192, "remainder first, the missing part from the budget"},
      {8192, 3000, 100000, 100000, 3000, 0, "remainder first even when the second is spent"},
      {50000, 3000, 100000, 0, 13000, 10000, "remainder plus a tenth"},
      {500, 0, 200, 0, 20, 20, "the smallest limit hands out slices of 20"},
      {500, 0, 200, 185, 15, 15, "and its last 15 bytes"},
      {0, 0, 100000, 0, 0, 0, "nothing wanted"},
  };
  for (const Case& c : cases) {
    AllowanceResult r = ComputeAllowance(c.wanted, c.remainder, c.limit, c.granted);
    EXPECT_EQ(r.grant, c.grant) << c.why;
    EXPECT_EQ(r.cut, c.cut) << c.why;
  }
}

// Modes 1 and 2 both switch the limiter on. SetLimit raises anything below 200, zero and negatives
// included, to 200.
TEST(SpeedLimiter, ModeAndLimit) {
  SpeedLimiter limiter;
  EXPECT_FALSE(limiter.IsOn());
  struct Case {
    int32_t mode;
    bool on;
  } modes[] = {{0, false}, {1, true}, {2, true}, {0, false}};
  for (const Case& c : modes) {
    limiter.SetMode(c.mode);
    EXPECT_EQ(limiter.IsOn(), c.on) << c.mode;
    EXPECT_EQ(limiter.GetMode(), c.mode);
  }
  struct Limit {
    int64_t in, out;
  } limits[] = {{100000, 100000}, {200, 200}, {199, 200}, {0, 200}, {-5, 200}, {201, 201}};
  for (const Limit& l : limits) {
    limiter.SetLimit(l.in);
    EXPECT_EQ(limiter.Limit(), l.out) << l.in;
  }
  EXPECT_EQ(&SpeedLimiter::Global(), &SpeedLimiter::Global());
}

TEST(SpeedLimiter, OffGrantsEverythingButCountsTraffic) {
  SpeedLimiter limiter;
  LimiterShare share;
  share.remainder = 77;
  // While off, the wish is granted whole and the second's count stays at zero.
  EXPECT_EQ(limiter.Allowance(1 << 20, share), 1 << 20);
  limiter.AddTraffic(1000, share);
  EXPECT_EQ(share.remainder, 77);  // untouched while off
  EXPECT_EQ(limiter.GrantedThisSecond(), 0);
  EXPECT_EQ(limiter.Traffic(), 1000);
  // Tick returns the counted traffic and resets it, whatever the mode.
  EXPECT_EQ(limiter.Tick(), 1000);
  EXPECT_EQ(limiter.Traffic(), 0);
}

// A limit of 10000 makes each slice 1000.
TEST(SpeedLimiter, SecondBudgetRemainderAndTick) {
  SpeedLimiter limiter;
  limiter.SetMode(SpeedLimiter::kFixed);
  limiter.SetLimit(10000);
  LimiterShare share;

  // A short read leaves a remainder that the next wish uses first.
  EXPECT_EQ(limiter.Allowance(5000, share), 1000);
  EXPECT_EQ(limiter.GrantedThisSecond(), 1000);
  // 1000 was granted and 400 read, so the unread 600 becomes the share's remainder.
  limiter.AddTraffic(400, share);
  EXPECT_EQ(share.remainder, 600);
  // 600 from the remainder plus a fresh 1000 slice; only the 1000 counts toward the second's 2000.
  EXPECT_EQ(limiter.Allowance(5000, share), 1600);
  EXPECT_EQ(limiter.GrantedThisSecond(), 2000);
  limiter.AddTraffic(1600, share);
  EXPECT_EQ(share.remainder, 0);

  // Spend the second.
  int64_t total = 0;
  for (int i = 0; i < 20; ++i) {
    int64_t g = limiter.Allowance(5000, share);
    limiter.AddTraffic(g, share);
    total += g;
  }
  // 2000 was already granted, so eight more slices of 1000 empty the budget and the other twelve
  // wishes get 0.
  EXPECT_EQ(total, 8000);
  EXPECT_EQ(limiter.GrantedThisSecond(), 10000);
  EXPECT_EQ(limiter.Allowance(5000, share), 0);

  // The tick hands over the traffic and opens a new second.
  EXPECT_EQ(limiter.Tick(), 400 + 1600 + 8000);
  EXPECT_EQ(limiter.GrantedThisSecond(), 0);
  EXPECT_EQ(limiter.Allowance(5000, share), 1000);
  limiter.AddTraffic(1000, share);

  // A new second without reading the traffic.
  limiter.ResetSecond();
  EXPECT_EQ(limiter.GrantedThisSecond(), 0);
  EXPECT_EQ(limiter.Traffic(), 1000);
}

// A grant made while off is reported after the limiter turns on. The traffic exceeds anything the
// share holds, and the remainder must stop at 0 instead of becoming a debt against the next wish.
TEST(SpeedLimiter, TurningOnBetweenGrantAndReadLeavesNoDebt) {
  SpeedLimiter limiter;
  limiter.SetLimit(10000);
  LimiterShare share;
  EXPECT_EQ(limiter.Allowance(8192, share), 8192);  // off: granted whole
  limiter.SetMode(SpeedLimiter::kShare);
  limiter.AddTraffic(8192, share);
  EXPECT_EQ(share.remainder, 0);
  // 500 is under the 1000 slice, so it is granted whole.
  EXPECT_EQ(limiter.Allowance(500, share), 500);
}

// Many workers draw from one second's budget at once: together they never get more than the
// limit, and they get all of it.
TEST(SpeedLimiter, ConcurrentWorkersShareOneBudgetExactly) {
  SpeedLimiter limiter;
  limiter.SetMode(SpeedLimiter::kFixed);
  limiter.SetLimit(10'000'000);
  std::atomic<int64_t> granted{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      // Each worker has its own seed and share; wishes run from 1 to 20000, so whole grants and
      // slice-limited ones mix.
      std::mt19937 random(static_cast<unsigned>(w));
      LimiterShare share;
      for (;;) {
        int64_t wish = 1 + static_cast<int64_t>(random() % 20000);
        int64_t g = limiter.Allowance(wish, share);
        // A zero grant means the second is spent. Each grant is reported in full, so every
        // remainder stays 0.
        if (g == 0) break;
        limiter.AddTraffic(g, share);
        granted.fetch_add(g);
      }
    });
  }
  for (auto& t : workers) t.join();
  // The sum over all workers equals the limit exactly, neither less nor more.
  EXPECT_EQ(granted.load(), 10'000'000);
  EXPECT_EQ(limiter.GrantedThisSecond(), 10'000'000);
  EXPECT_EQ(limiter.Tick(), 10'000'000);
}

}  // namespace
}  // namespace kestrix
