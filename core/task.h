#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/fixed_text.h"
#include "core/long_text.h"
#include "core/segment_table.h"
#include "core/task_record.h"

namespace kestrix {

struct ConnectionRecord;
struct TaskTexts;

// One download while the program runs. The engine owns it; its worker threads share it
// through their connection records. The fields that workers write while others read are
// atomics, the division of the file is the SegmentTable, and the stored form is the
// TaskRecord that Record() hands out. The text fields keep the stored capacities.
struct Task {
  Task() = default;
  explicit Task(const TaskRecord& record) { Assign(record); }
  // Copies the stored fields and the live positions; connections are run-time links of one
  // task and are never shared by a copy.
  Task(const Task& other);
  Task& operator=(const Task& other);

  // The stored form, with one consistent copy of the division.
  TaskRecord Record() const;
  // Takes every stored field of `record`; live positions and run-time members stay.
  void Assign(const TaskRecord& record);
  // The whole file again by one connection (see SegmentTable::ResetToSingle).
  void ResetToSingleSegment();
  // What a connection's client needs of the texts. Main thread only, like every text field.
  TaskTexts Texts() const;

  int32_t id = 0;
  int32_t blockSize = kInitialBlockSize;
  // RTSP connections write these two (the next block to merge, and the stream's average rate)
  // while the main thread saves the task.
  std::atomic<int32_t> reserved8{0};
  std::atomic<int32_t> reserved12{0};
  int32_t playWhileDownloading = 0;
  std::atomic<int64_t> contiguousBytes{0};
  LongText<512> url;
  LongText<512> effectiveUrl;
  LongText<512> referrer;
  int32_t category = 0;
  FixedText<512> saveDir;
  LongText<512> fileName;
  std::atomic<int32_t> splitCount{1};
  int32_t login = 0;
  FixedText<64> userName;
  FixedText<64> password;
  int32_t startStyle = 0;
  LongText<512> comment;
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
  SegmentTable segments;
  std::atomic<int32_t> speed{0};
  std::array<int32_t, 3> speedSamples{};
  int32_t sampleTick = 0;
  int32_t deletedMark = 0;
  int32_t keepFileName = 0;
  std::atomic<int32_t> remoteFileTime{0};
  std::atomic<int32_t> sizeUnknown{0};
  int32_t mirrorSet = 0;
  int32_t hold = 0;
  // Main thread only, like the texts.
  TaskExtras extras;

  // ---- run time only ----
  // Per segment slot: the connection serving it, or null.
  std::array<std::shared_ptr<ConnectionRecord>, kMaxSegments> connections{};
  // What the browser that handed the address over sends with it: its cookie for the address
  // and its user agent ("" for none). Kept for this run only. Set on the template before the
  // task joins the list and never changed after, so a copy needs no lock for them.
  std::string browserCookie;
  std::string browserUserAgent;
};

}  // namespace kestrix
