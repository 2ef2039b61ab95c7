#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/fixed_text.h"
#include "core/long_text.h"

namespace kestrix {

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

// What a task keeps beside its record's fields, by name: the companion store beside the
// database holds them (with the long texts that do not fit their fields), so the record's
// layout stays as it is. An empty value is the same as none.
using TaskExtras = std::map<std::string, std::string, std::less<>>;

// The validators of the first answer a task got for its file: a later answer that differs in
// any of them is another version of the file.
namespace extra_name {
inline constexpr char kEtag[] = "etag";
inline constexpr char kLastModified[] = "lastModified";
inline constexpr char kSize[] = "size";
inline constexpr char kMdtm[] = "mdtm";
// Why a failed task failed, in the user's words ("HTTP 404 Not Found"); none in any other state.
inline constexpr char kFailureReason[] = "failureReason";
}  // namespace extra_name

// The value `name` of `extras`; "" when there is none.
inline std::string ExtraText(const TaskExtras& extras, std::string_view name) {
  const auto it = extras.find(name);
  return it == extras.end() ? std::string() : it->second;
}

// The stored form of one download: a plain value, written and read as the 6128-byte
// little-endian record (see task_record_codec.h). The live download a running engine works on
// is a Task (core/task.h), which hands out this value as a consistent snapshot.
struct TaskRecord {
  int32_t id = 0;
  int32_t blockSize = kInitialBlockSize;
  int32_t reserved8 = 0;
  int32_t reserved12 = 0;
  int32_t playWhileDownloading = 0;
  int64_t contiguousBytes = 0;
  LongText<512> url;
  LongText<512> effectiveUrl;
  LongText<512> referrer;
  int32_t category = 0;
  FixedText<512> saveDir;
  LongText<512> fileName;
  int32_t splitCount = 1;
  int32_t login = 0;
  FixedText<64> userName;
  FixedText<64> password;
  int32_t startStyle = 0;
  LongText<512> comment;
  int32_t proxy = 0;
  int64_t totalSize = 0;
  int64_t doneSize = 0;
  FixedText<20> startTime;
  FixedText<20> completeTime;
  int32_t elapsedSeconds = 0;
  int32_t secondsLeft = 0;
  int32_t item = 0;
  int32_t reserved3324 = 0;
  int32_t shownConnection = 0;
  int32_t state = kStateStopped;
  int32_t segmentCount = 1;
  std::array<int64_t, kMaxSegments> segmentStart{};
  std::array<int64_t, kMaxSegments> segmentEnd{};
  int32_t speed = 0;
  std::array<int32_t, 3> speedSamples{};
  int32_t sampleTick = 0;
  int32_t deletedMark = 0;
  int32_t keepFileName = 0;
  int32_t remoteFileTime = 0;
  int32_t sizeUnknown = 0;
  int32_t mirrorSet = 0;
  int32_t hold = 0;
  // Kept in the companion store, not in the 6128 bytes.
  TaskExtras extras;
};

}  // namespace kestrix
