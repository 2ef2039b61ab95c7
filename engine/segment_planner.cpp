/*
 * Divides a task's file among its connections by keeping each slot's start, end and live position
 * in the task's segment table, and picks the worker procedure for an address from its first five
 * characters. Each table change runs inside task.segments.Edit or Read, so the helpers in the
 * anonymous namespace work on a SegmentLayout already under that lock. PrepareFirstSegment sets up
 * connection 0 before it starts. PlanFileInfo divides a fresh file and lists the connections to
 * start. OnSegmentDone gives each finished slot either an abandoned range or part of the largest
 * remaining one.
 */
#include "engine/segment_planner.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/connection_record.h"
#include "net/auth.h"

namespace kestrix {
namespace {

// Records from disk may hold any count; loops never leave the 128 slots.
int SlotLimit(int32_t count) {
  // Loops cover slots 0..count-1 only within the slot arrays: a stored count of 300 reads
  // kMaxSegments slots, and -5 reads none.
  return std::clamp<int32_t>(count, 0, kMaxSegments);
}

bool ValidSlot(int slot) {
  return slot >= 0 && slot < kMaxSegments;
}

std::string LowerPrefix(std::string_view text, std::size_t n) {
  std::string out(text.substr(0, n));
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool PrefixContains(std::string_view address, std::string_view what) {
  return LowerPrefix(address, 5).find(what) != std::string::npos;
}

// With start, end and live all equal to total, the slot adds nothing to any end-minus-start or
// end-minus-live sum, and it sorts behind every real range.
void EmptySlot(SegmentLayout& s, int slot, int64_t total) {
  s.start[slot] = total;
  s.end[slot] = total;
  s.live[slot] = total;
}

bool ConnectionRunning(const Task& task, int slot) {
  const auto& c = task.connections[slot];
  // A slot with no connection record counts as not running, so its range may be handed to another
  // connection.
  return c && c->running.load() != 0;
}

void DivideFreshFile(Task& task, SegmentLayout& s, const FileInfoNotice& notice,
                     int64_t minSegmentSizeKb) {
  const int64_t total = task.totalSize.load();
  // A fresh start fetches the whole file again, so whatever other slots still hold from an
  // earlier division is void. Keeping such a range (a slot that slot 0 was split for, or one it
  // had taken over and emptied) beside a new segment 0 would overlap it or leave a gap.
  for (int i = 1; i < kMaxSegments; ++i) {
    s.start[i] = 0;
    s.end[i] = 0;
    s.live[i] = 0;
  }

  // Example: minSegmentSizeKb 100 gives 102400-byte segments, so a total of 1,000,000 fits 9 of
  // them and a splitCount of 16 drops to 9.
  const int64_t segment = minSegmentSizeKb > 0 ? minSegmentSizeKb * 1024 : kDefaultSegmentLength;
  const uint64_t fits = static_cast<uint64_t>(total) / static_cast<uint64_t>(segment);
  int32_t split = std::clamp<int32_t>(task.splitCount.load(), 1, kMaxSegments);
  // A file smaller than one segment (fits 0) still gets one segment.
  if (fits < static_cast<uint64_t>(split)) split = std::max<int32_t>(static_cast<int32_t>(fits), 1);
  task.splitCount = split;
  // The planner walks segmentCount slots; a smaller count would hide ranges that are being
  // fetched from the completeness check.
  s.count = split;

  int64_t length = 0;
  if (task.playWhileDownloading == 1) {
    s.end[0] = EffectiveBlockSize(task);
    length = segment;
  } else {
    // Example: total 1,000,000 with split 4 gives length 250000 and ends at 250000, 500000 and
    // 750000; the last segment ends at notice.size, so it also takes the remainder of the
    // division.
    length = total / split;
    s.end[0] = length;
    // blockSize follows the segment length only while that length fits the int32 field.
    if (length < kBlockSizeLimit) task.blockSize = static_cast<int32_t>(length);
  }

  if (split == 1) {
    s.end[0] = total;
    return;
  }
  for (int h = 1; h < split; ++h) {
    const int64_t p = s.end[h - 1];
    // In play mode a chain of one block plus segment-long pieces can reach the total before split
    // slots are used. Example: block 512000, segment 204800, total 700000, split 3 gives end[1] =
    // 716800; at h=2 that end is cut to 700000 and the count becomes 2.
    if (p >= total) {
      s.end[h - 1] = total;
      task.splitCount = h;
      s.count = h;
      return;
    }
    s.start[h] = p;
    s.end[h] = (h == split - 1) ? notice.size : p + length;
  }
}

}  // namespace

// ---- worker choice ----------------------------------------------------------------------

WorkerChoice ChooseWorker(std::string_view address, int32_t connectionProxy, const Task& task,
                          std::string_view anonymousPassword, bool entryIsHttpProxy) {
  WorkerChoice choice;
  // The proxy override comes before any scheme test, so every scheme goes to the HTTP client here.
  if ((connectionProxy == 1 || task.proxy == 2) && entryIsHttpProxy) {
    choice.start = true;
    choice.kind = WorkerKind::Http;
    return choice;
  }
  const std::string head = LowerPrefix(address, 5);
  auto has = [&](std::string_view s) { return head.find(s) != std::string::npos; };
  // The task's login belongs to the server of the task's address; a redirect to another host
  // or port gets none (FTP logs in anonymously there).
  const bool ownServer = task.url.empty() || LoginBelongsTo(task.url.view(), address);
  if (has("ftp:/")) {
    choice.start = true;
    choice.kind = WorkerKind::Ftp;
    choice.setLogin = true;
    if (task.login && ownServer) {
      choice.user = task.userName.str();
      choice.pass = task.password.str();
    } else {
      choice.user = "anonymous";
      choice.pass = std::string(anonymousPassword);
    }
  } else if (has("http:") || has("https")) {
    choice.start = true;
    choice.kind = WorkerKind::Http;
    if (task.login && ownServer) {
      choice.setLogin = true;
      choice.user = task.userName.str();
      choice.pass = task.password.str();
    }
  } else if (has("mms:") || has("mmst:")) {
    choice.start = true;
    choice.kind = WorkerKind::MmsTcp;
  } else if (has("mmsh:")) {
    choice.start = true;
    choice.kind = WorkerKind::MmsHttp;
  } else if (has("rtsp:")) {
    choice.start = true;
    choice.kind = WorkerKind::Rtsp;
  }
  // start stays false for any other scheme.
  return choice;
}

bool AddressIsRtsp(std::string_view address) {
  return PrefixContains(address, "rtsp:");
}

bool IsSequentialMode(const Task& task) {
  return task.playWhileDownloading == 1 || AddressIsRtsp(task.url.view());
}

int64_t EffectiveBlockSize(const Task& task) {
  return task.blockSize > 0 ? task.blockSize : kInitialBlockSize;
}

// ---- start of a task --------------------------------------------------------------------

bool AllSegmentsComplete(const Task& task) {
  return task.segments.Read([](const SegmentLayout& s) { return AllSegmentsComplete(s); });
}

bool AllSegmentsComplete(const SegmentLayout& s) {
  const int count = SlotLimit(s.count);
  int64_t remaining = 0;
  int64_t lastEnd = 0;
  for (int i = 0; i < count; ++i) {
    const int64_t e = s.end[i];
    // Example: slots [0,100) and [100,100) leave 100 bytes, so the task is not complete. A fresh
    // table with all ends 0 fails on lastEnd instead.
    remaining += e - s.start[i];
    if (e != 0) lastEnd = e;
  }
  return remaining <= 0 && lastEnd > 0;
}

void SortSegments(Task& task) {
  task.segments.Edit([](SegmentLayout& s) { SortSegments(s); });
}

void SortSegments(SegmentLayout& s) {
  const int count = SlotLimit(s.count);
  std::vector<std::pair<int64_t, int64_t>> ranges;
  ranges.reserve(count);
  for (int i = 0; i < count; ++i) {
    ranges.emplace_back(s.start[i], s.end[i]);
  }
  // Pairs sort by start, then end, so each start stays with its own end. Live positions are not
  // moved with them.
  std::sort(ranges.begin(), ranges.end());
  for (int i = 0; i < count; ++i) {
    s.start[i] = ranges[i].first;
    s.end[i] = ranges[i].second;
  }
}

FirstSegment PrepareFirstSegment(Task& task) {
  const int64_t total = task.totalSize.load();
  return task.segments.Edit([total](SegmentLayout& s) {
    // Every slot is reset, including slots beyond count.
    for (int i = 0; i < kMaxSegments; ++i) s.live[i] = s.start[i];
    FirstSegment first;
    // Example: slot 0 holds [500,500) and slot 2 holds [800,1000). Slot 0 becomes [800,1000) and
    // slot 2 is emptied to the total.
    if (total != 0 && s.start[0] == s.end[0]) {
      const int count = SlotLimit(s.count);
      for (int j = 0; j < count; ++j) {
        if (s.start[j] < s.end[j]) {
          s.start[0] = s.start[j];
          s.end[0] = s.end[j];
          s.live[0] = s.start[0];
          EmptySlot(s, j, total);
          first.movedFrom = j;
          break;
        }
      }
    }
    first.from = s.start[0];
    return first;
  });
}

bool SegmentAlreadyComplete(const Task& task, int slot) {
  if (!ValidSlot(slot)) return false;
  const SlotRange r = task.segments.Slot(slot);
  // The live != 0 test keeps a fresh, all-zero slot from counting as finished.
  return r.live == r.end && r.live != 0;
}

// ---- file information -------------------------------------------------------------------

FileInfoPlan PlanFileInfo(Task& task, const FileInfoNotice& notice, int64_t minSegmentSizeKb) {
  return task.segments.Edit([&](SegmentLayout& s) {
    FileInfoPlan plan;
    // On a resume the saved division is kept as it is, and only the slot listing below runs.
    if (notice.resume == 0) {
      task.totalSize = notice.size;
      task.effectiveUrl = notice.address;
      task.fileName = notice.name;
      // DivideFreshFile does not touch start[0], so segment 0 begins at the notice's offset.
      s.start[0] = notice.from;
      DivideFreshFile(task, s, notice, minSegmentSizeKb);
    }

    const int split = SlotLimit(task.splitCount.load());
    const int count = SlotLimit(s.count);
    if (split > count) {
      // Slots beyond the plan hold nothing of it (at most leftovers of an older division);
      // starting them on those would fetch ranges that other slots own.
      for (int p = std::max(count, 1); p < split; ++p) {
        s.start[p] = 0;
        s.end[p] = 0;
      }
      s.count = split;
    }
    for (int p = 1; p < split; ++p) {
      // For a slot at p of 1 or more, a start of 0 means it has no range; without emptying it, its
      // connection would fetch from byte 0.
      if (s.start[p] == 0) {
        s.start[p] = task.totalSize.load();
        s.end[p] = task.totalSize.load();
      }
      // A running connection keeps its live position and is not started again.
      if (ConnectionRunning(task, p)) continue;
      s.live[p] = s.start[p];
      plan.starts.push_back({p, s.start[p]});
    }
    return plan;
  });
}

// ---- segment done -----------------------------------------------------------------------

SegmentGrant OnSegmentDone(Task& task, int slot, ClientResult status) {
  SegmentGrant grant;
  grant.slot = slot;
  grant.end = true;
  if (status == ClientResult::kError) {
    // Other slots' ranges stay in the table and are not reassigned here.
    grant.failTask = task.splitCount.load() == 1;
    return grant;
  }
  return task.segments.Edit([&](SegmentLayout& s) {
    const int count = SlotLimit(s.count);
    // A slot outside the plan gets nothing: a range there would be invisible to every later
    // decision and to the completeness check.
    if (status != ClientResult::kComplete || !ValidSlot(slot) || slot >= count) return grant;

    const int64_t total = task.totalSize.load();
    // The slot is emptied first, so it can never be chosen as an orphan or as the largest piece.
    EmptySlot(s, slot, total);

    int orphan = -1;
    int largest = -1;
    int64_t largestRest = 0;
    int64_t lowestStart = 0;
    bool haveLowest = false;
    // The lowest start covers every slot. The largest piece is tracked only until the first orphan
    // is found, and it matters only when there is none.
    for (int e = 0; e < count; ++e) {
      const int64_t start = s.start[e];
      if (!haveLowest || start < lowestStart) {
        lowestStart = start;
        haveLowest = true;
      }
      if (orphan >= 0) continue;
      const int64_t rest = s.end[e] - s.live[e];
      if (rest > 0 && !ConnectionRunning(task, e)) {
        orphan = e;
        continue;
      }
      if (largest < 0 || rest > largestRest) {
        largest = e;
        largestRest = rest;
      }
    }

    // Emptied slots hold the total, so when every slot is done contiguousBytes equals the total.
    if (haveLowest && !AddressIsRtsp(task.url.view())) task.contiguousBytes = lowestStart;

    const bool sequential = IsSequentialMode(task);
    const int64_t block = EffectiveBlockSize(task);
    if (orphan < 0) {
      // Example: 90000 bytes left is below 102400, so nothing is split. In sequential mode with a
      // block of 512000, at least 1,024,000 bytes must be left.
      if (largest < 0 || largestRest < kMinSplitPiece || (sequential && largestRest < 2 * block)) {
        return grant;
      }
    }

    if (orphan >= 0) {
      s.end[slot] = s.end[orphan];
      s.start[slot] = s.start[orphan];
      EmptySlot(s, orphan, total);
      grant.orphan = orphan;
    } else {
      const int64_t live = s.live[largest];
      const int64_t end = s.end[largest];
      int64_t cut = 0;
      if (sequential) {
        // Example: live 700000 with block 512000 gives cut 1,024,000. Since the rest is at least
        // two blocks, cut ≤ live + block < end.
        cut = (live / block + 1) * block;
      } else {
        // The unsigned sum avoids signed overflow. Example: live 200000 and end 1000000 give cut
        // 600000, and this slot takes [600000, 1000000).
        cut = static_cast<int64_t>((static_cast<uint64_t>(live) + static_cast<uint64_t>(end)) / 2);
      }
      s.end[slot] = end;
      s.end[largest] = cut;
      s.start[slot] = cut;
      grant.split = largest;
    }

    s.live[slot] = s.start[slot];
    grant.from = s.start[slot];
    grant.to = s.end[slot];
    // An empty range ends the connection instead of starting it on nothing.
    grant.end = grant.from >= grant.to;
    return grant;
  });
}

}  // namespace kestrix
