// Random schedules of connections, failures, stops and kills against the segment planner:
// whatever happens, no byte range belongs to two slots and no byte is left to nobody.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/connection_record.h"
#include "engine/segment_planner.h"

namespace kestrix {
namespace {

using Range = std::pair<int64_t, int64_t>;

// ---- invariants under random schedules ---------------------------------------------------

// A model of the engine and its clients: connections receive in pieces (a piece is planned
// from the live position, then published later, so the planner can cut or take the range in
// between), flush, take over the following segment, finish, fail, and the task is stopped or
// killed and restarted. After every step the unfinished ranges must be disjoint and, together
// with the bytes already received, cover the file; no byte may be received twice.
class Simulation {
 public:
  explicit Simulation(uint64_t seed) : rng_(seed) {}

  void Run() {
    std::uniform_int_distribution<int> splitPick(1, 20);
    const int64_t sizes[] = {1, 102399, 102400, 300000, 1000000, 2500000};
    size_ = Pick(2) ? sizes[Pick(6)] : 1 + Pick(3'000'000);
    task_.url = Pick(8) == 0 ? "rtsp://127.0.0.1/s" : "http://127.0.0.1/f";
    task_.playWhileDownloading = Pick(4) == 0 ? 1 : 0;
    task_.blockSize = std::array<int32_t, 3>{512000, 65536, 100000}[Pick(3)];
    task_.splitCount = Pick(10) == 0 ? 128 : splitPick(rng_);
    task_.segments.SetCount(task_.splitCount.load());
    minSegmentKb_ = std::array<int64_t, 5>{0, 1, 16, 64, 200}[Pick(5)];

    StartTask();
    for (int step = 0; step < 60000 && !complete_; ++step) {
      Step();
      CheckInvariants();
      if (::testing::Test::HasFatalFailure()) return;
      if (RunningCount() == 0 && !complete_) StartTask();
    }
    ASSERT_TRUE(complete_) << "size " << size_;
    // Every byte of the file was received exactly once since the last fresh start.
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_.begin()->first, 0);
    EXPECT_EQ(received_.begin()->second, size_);
  }

 private:
  struct Client {
    bool pending = false;
    int64_t at = 0;
    int64_t count = 0;
  };

  uint64_t Pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  ConnectionRecord& Conn(int slot) {
    if (!task_.connections[slot]) task_.connections[slot] = std::make_shared<ConnectionRecord>();
    return *task_.connections[slot];
  }
  bool Running(int slot) const {
    return task_.connections[slot] && task_.connections[slot]->running.load() == 1;
  }
  int RunningCount() const {
    int n = 0;
    for (int i = 0; i < kMaxSegments; ++i) n += Running(i) ? 1 : 0;
    return n;
  }

  void Apply(int slot, const SegmentGrant& g) {
    Conn(slot).running = g.end ? 0 : 1;
    clients_[slot] = Client{};
  }

  // StartConnection: a slot whose range is already done asks for work at once.
  void StartConnection(int slot) {
    Conn(slot).running = 1;
    clients_[slot] = Client{};
    if (SegmentAlreadyComplete(task_, slot)) {
      Conn(slot).running = 0;
      Apply(slot, OnSegmentDone(task_, slot, ClientResult::kComplete));
    }
  }

  void StartTask() {
    if (AllSegmentsComplete(task_) && task_.totalSize.load() == size_) {
      complete_ = true;
      return;
    }
    if (Pick(6) == 0) {
      // The user changed the connection count between runs; segmentCount is raised with it.
      task_.splitCount = 1 + static_cast<int32_t>(Pick(24));
      task_.segments.SetCount(std::max(task_.segments.Count(), task_.splitCount.load()));
    }
    SortSegments(task_);
    PrepareFirstSegment(task_);
    StartConnection(0);
    if (task_.totalSize.load() != 0 && Pick(12) == 0) {
      // The server stopped honouring ranges: connection 0 starts over alone.
      task_.ResetToSingleSegment();
    }
    // Connection 0's client reports the file: a resumed start when it continues a saved
    // position, otherwise a fresh one that fetches the whole file again.
    FileInfoNotice n;
    n.size = size_;
    n.from = task_.segments.Start(0);
    n.resume = n.from != 0 ? 1 : 0;
    if (n.resume == 0) received_.clear();
    FileInfoPlan plan = PlanFileInfo(task_, n, minSegmentKb_);
    for (const ConnectionStart& s : plan.starts) StartConnection(s.slot);
  }

  void Step() {
    const int slot = static_cast<int>(Pick(std::max(task_.splitCount.load(), 1)));
    if (!Running(slot)) return;
    Client& c = clients_[slot];
    const int64_t live = task_.segments.Live(slot);
    const int64_t end = task_.segments.End(slot);
    switch (Pick(16)) {
      case 0:  // the connection fails; what it received is flushed first
        task_.segments.PublishStart(slot);
        Conn(slot).running = 0;
        Apply(slot,
              OnSegmentDone(task_, slot, Pick(2) ? ClientResult::kFailed : ClientResult::kError));
        return;
      case 1:
        if (Pick(20) == 0) Restart(Pick(2) == 0);
        return;
      case 2:
      case 3:
        task_.segments.PublishStart(slot);
        return;
      default:
        break;
    }
    if (c.pending) {
      const int64_t n = task_.segments.Advance(slot, c.at, c.count);
      if (n > 0) Receive(c.at, c.at + n);
      c.pending = false;
      return;
    }
    if (live < end) {
      c.pending = true;
      c.at = live;
      c.count = 1 + static_cast<int64_t>(
                        Pick(static_cast<uint64_t>(std::min<int64_t>(end - live, 40000))));
      if (Pick(3) == 0) c.count = std::min<int64_t>(c.count * 3, 120000);  // more than is left
      return;
    }
    // At the end of the segment: continue into the next untouched one, or ask for work.
    if (Pick(2) == 0 && task_.segments.TakeOverFollowing(slot, task_.totalSize.load()).taken)
      return;
    task_.segments.PublishStart(slot);
    Apply(slot, OnSegmentDone(task_, slot, ClientResult::kComplete));
  }

  // Stops every connection; a kill loses what was received but not flushed.
  void Restart(bool kill) {
    for (int i = 0; i < kMaxSegments; ++i) {
      if (i < task_.segments.Count()) {
        const int64_t s = task_.segments.Start(i);
        const int64_t l = task_.segments.Live(i);
        if (!kill) {
          task_.segments.SetStart(i, l);
        } else if (s < l) {
          Forget(s, l);
        }
      }
      if (task_.connections[i]) task_.connections[i]->running = 0;
      clients_[i] = Client{};
    }
    StartTask();
  }

  void Receive(int64_t from, int64_t to) {
    auto it = received_.upper_bound(from);
    if (it != received_.begin()) {
      auto prev = std::prev(it);
      ASSERT_LE(prev->second, from) << "byte " << from << " received twice";
    }
    if (it != received_.end()) {
      ASSERT_GE(it->first, to) << "byte " << it->first << " received twice";
    }
    received_[from] = to;
    // Merge with neighbours.
    it = received_.find(from);
    if (it != received_.begin()) {
      auto prev = std::prev(it);
      if (prev->second == from) {
        prev->second = to;
        received_.erase(it);
        it = prev;
      }
    }
    auto next = std::next(it);
    if (next != received_.end() && next->first == it->second) {
      it->second = next->second;
      received_.erase(next);
    }
  }

  void Forget(int64_t from, int64_t to) {
    std::map<int64_t, int64_t> kept;
    for (const auto& [a, b] : received_) {
      if (b <= from || a >= to) {
        kept[a] = b;
        continue;
      }
      if (a < from) kept[a] = from;
      if (b > to) kept[to] = b;
    }
    received_ = std::move(kept);
  }

  void CheckInvariants() {
    const int64_t total = task_.totalSize.load();
    ASSERT_EQ(total, size_);
    const int count = task_.segments.Count();
    ASSERT_GE(count, 1);
    ASSERT_LE(count, kMaxSegments);
    std::vector<Range> open;
    for (int i = 0; i < count; ++i) {
      const int64_t s = task_.segments.Start(i);
      const int64_t l = task_.segments.Live(i);
      const int64_t e = task_.segments.End(i);
      ASSERT_LE(0, s) << i;
      ASSERT_LE(s, l) << i;
      ASSERT_LE(l, e) << i;
      ASSERT_LE(e, total) << i;
      if (l < e) open.emplace_back(l, e);
    }
    // A slot beyond segmentCount must not be fetching anything.
    for (int i = count; i < kMaxSegments; ++i) {
      if (Running(i)) {
        ASSERT_GE(task_.segments.Live(i), task_.segments.End(i)) << i;
      }
    }
    // Open ranges and received bytes: pairwise disjoint, and together the whole file.
    SCOPED_TRACE(Dump());
    std::vector<Range> all = open;
    for (const auto& r : received_) all.push_back(r);
    std::sort(all.begin(), all.end());
    int64_t next = 0;
    for (const auto& [a, b] : all) {
      ASSERT_EQ(a, next) << (a < next ? "range given twice at " : "nobody fetches ") << next;
      next = b;
    }
    ASSERT_EQ(next, total) << "nobody fetches the tail from " << next;
  }

  std::string Dump() const {
    std::string out = "size " + std::to_string(size_) + " split " +
                      std::to_string(task_.splitCount.load()) + " count " +
                      std::to_string(task_.segments.Count()) + "\n";
    for (int i = 0; i < task_.segments.Count(); ++i) {
      out += "  slot " + std::to_string(i) + ": " + std::to_string(task_.segments.Start(i)) + " " +
             std::to_string(task_.segments.Live(i)) + " " + std::to_string(task_.segments.End(i)) +
             (Running(i) ? " running" : "") + "\n";
    }
    out += "  received:";
    for (const auto& [a, b] : received_)
      out += " [" + std::to_string(a) + "," + std::to_string(b) + ")";
    return out + "\n" + history_;
  }

  std::mt19937_64 rng_;
  std::string history_;
  Task task_;
  int64_t size_ = 0;
  int64_t minSegmentKb_ = 0;
  bool complete_ = false;
  std::array<Client, kMaxSegments> clients_{};
  std::map<int64_t, int64_t> received_;
};

TEST(PlannerInvariants, RandomSchedulesKeepRangesDisjointAndCovering) {
  for (uint64_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Simulation sim(seed);
    sim.Run();
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kestrix
