#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/fixed_text.h"

namespace kestrix {

struct ConnectionRecord;

inline constexpr int kMaxSegments = 128;
inline constexpr std::size_t kTaskRecordSize = 6128;
inline constexpr int32_t kDeletedMark = 730;
inline constexpr int32_t kInitialBlockSize = 512000;

enum TaskState : int32_t {
  kStateDownloading = 0,
  kStateQueued = 1,
  kStateComplete = 2,
  kStateFailed = 3,
  kStateStopped = 4,
  kStateCompleting = 5,
};

// Category numbers of the fixed tree nodes; user categories are 1000 and above.
enum CategoryNumber : int32_t {
  kCategoryDownloadList = 1,
  kCategoryDownloaded = 2,
  kCategoryDeleted = 3,
};

// One download. The stored form is the 6128-byte little-endian record (see task_record_codec.h);
// in memory the fields that worker threads write while others read are atomics. The text fields
// keep the stored capacities. Run-time-only members (connections, live positions) are not part
// of the stored bytes.
struct TaskRecord {
  TaskRecord();
  TaskRecord(const TaskRecord& other);
  TaskRecord& operator=(const TaskRecord& other);

  int32_t id = 0;
  int32_t blockSize = kInitialBlockSize;
  int32_t reserved8 = 0;
  int32_t reserved12 = 0;
  int32_t playWhileDownloading = 0;
  std::atomic<int64_t> contiguousBytes{0};
  FixedText<512> url;
  FixedText<512> effectiveUrl;
  FixedText<512> referrer;
  int32_t category = 0;
  FixedText<512> saveDir;
  FixedText<512> fileName;
  std::atomic<int32_t> splitCount{1};
  int32_t login = 0;
  FixedText<64> userName;
  FixedText<64> password;
  int32_t startStyle = 0;
  FixedText<512> comment;
  int32_t proxy = 0;
  std::atomic<int64_t> totalSize{0};
  std::atomic<int64_t> doneSize{0};
  FixedText<20> startTime;
  FixedText<20> completeTime;
  int32_t elapsedSeconds = 0;
  int32_t secondsLeft = 0;
  int32_t item = 0;
  int32_t reserved3324 = 0;
  int32_t shownConnection = 0;
  std::atomic<int32_t> state{kStateStopped};
  std::atomic<int32_t> segmentCount{1};
  std::array<std::atomic<int64_t>, kMaxSegments> segmentStart{};
  std::array<std::atomic<int64_t>, kMaxSegments> segmentEnd{};
  std::atomic<int32_t> speed{0};
  std::array<int32_t, 3> speedSamples{};
  int32_t sampleTick = 0;
  int32_t deletedMark = 0;
  int32_t keepFileName = 0;
  std::atomic<int32_t> remoteFileTime{0};
  std::atomic<int32_t> sizeUnknown{0};
  int32_t mirrorSet = 0;
  int32_t hold = 0;

  // ---- run time only ----
  // Per segment slot: the connection serving it, or null.
  std::array<std::shared_ptr<ConnectionRecord>, kMaxSegments> connections{};
  // Per segment: the position reached by its connection (received, maybe not yet on disk).
  std::array<std::atomic<int64_t>, kMaxSegments> livePositions{};
  // Serialises a client's take-over of the following segment with the planner's decisions,
  // and guards the text fields a worker changes while the task runs (file name, addresses).
  mutable std::mutex planLock;
  // What the browser that handed the address over sends with it: its cookie for the address
  // and its user agent ("" for none). Kept for this run only. Set on the template before the
  // task joins the list and never changed after, so a copy needs no lock for them; a copy
  // taken while holding planLock must not lock it again.
  std::string browserCookie;
  std::string browserUserAgent;
};

}  // namespace kestrix
