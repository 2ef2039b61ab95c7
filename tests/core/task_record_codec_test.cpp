#include "core/task_record_codec.h"

#include <gtest/gtest.h>

#include "core/connection_record.h"
#include "core/task.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace kestrix {
namespace {

namespace off = task_offset;
using Bytes = std::array<uint8_t, kTaskRecordSize>;

int64_t ReadLe(const Bytes& b, std::size_t at, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  if (width == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

std::string ReadText(const Bytes& b, std::size_t at, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(b.data() + at), n);
  return s.substr(0, s.find('\0'));
}

// A record with a distinct, non-zero value in every stored field. Values use both halves of
// their words so a swapped byte order or a shifted offset shows.
TaskRecord FilledRecord() {
  TaskRecord t;
  t.id = 0x11223344;
  t.blockSize = 0x01020304;
  t.reserved8 = 0x0A0B0C0D;
  t.reserved12 = -7;
  t.playWhileDownloading = 1;
  t.contiguousBytes = 0x0102030405060708LL;
  t.url = "http://127.0.0.1/a/file.bin";
  t.effectiveUrl = "http://127.0.0.1/b/file.bin";
  t.referrer = "http://127.0.0.1/page.html";
  t.category = -1003;
  t.saveDir = "/home/u/Downloads";
  t.fileName = "file.bin";
  t.splitCount = 128;
  t.login = 1;
  t.userName = "user";
  t.password = "p@ss";
  t.startStyle = 2;
  t.comment = "a comment";
  t.proxy = 3;
  t.totalSize = 0x7FFFFFFFFFFFLL;
  t.doneSize = 0x123456789ALL;
  t.startTime = "2024-05-06 07:08:09";
  t.completeTime = "2024-05-06 08:09:10";
  t.elapsedSeconds = 3601;
  t.secondsLeft = -1;
  t.item = 42;
  t.reserved3324 = 0x55;
  t.shownConnection = 5;
  t.state = kStateFailed;
  t.segmentCount = 128;
  for (int i = 0; i < kMaxSegments; ++i) {
    t.segmentStart[i] = 0x100000000LL * i + 17;
    t.segmentEnd[i] = 0x100000000LL * i + 0x7FFFFFFF + i;
  }
  t.speed = 0x00ABCDEF;
  t.speedSamples = {0x7FFFFFF0, -2, 3};
  t.sampleTick = 14;
  t.deletedMark = kDeletedMark;
  t.keepFileName = 1;
  t.remoteFileTime = 1700000000;
  t.sizeUnknown = 1;
  t.mirrorSet = 9;
  t.hold = 1;
  return t;
}

TEST(TaskRecordCodec, EveryFieldAtItsOffset) {
  TaskRecord t = FilledRecord();
  Bytes b = EncodeTaskRecord(t);

  struct Int {
    const char* name;
    std::size_t offset;
    int width;
    int64_t value;
  };
  const std::vector<Int> ints = {
      {"id", 0, 4, 0x11223344},
      {"blockSize", 4, 4, 0x01020304},
      {"reserved8", 8, 4, 0x0A0B0C0D},
      {"reserved12", 12, 4, -7},
      {"playWhileDownloading", 16, 4, 1},
      {"contiguousBytes", 24, 8, 0x0102030405060708LL},
      {"category", 1568, 4, -1003},
      {"splitCount", 2596, 4, 128},
      {"login", 2600, 4, 1},
      {"startStyle", 2732, 4, 2},
      {"proxy", 3248, 4, 3},
      {"totalSize", 3256, 8, 0x7FFFFFFFFFFFLL},
      {"doneSize", 3264, 8, 0x123456789ALL},
      {"elapsedSeconds", 3312, 4, 3601},
      {"secondsLeft", 3316, 4, -1},
      {"item", 3320, 4, 42},
      {"reserved3324", 3324, 4, 0x55},
      {"shownConnection", 3328, 4, 5},
      {"state", 3332, 4, kStateFailed},
      {"segmentCount", 3336, 4, 128},
      {"segmentStart[0]", 3344, 8, 17},
      {"segmentStart[127]", 3344 + 127 * 8, 8, 0x100000000LL * 127 + 17},
      {"segmentEnd[0]", 4368, 8, 0x7FFFFFFF},
      {"segmentEnd[127]", 4368 + 127 * 8, 8, 0x100000000LL * 127 + 0x7FFFFFFF + 127},
      {"speed", 5392, 4, 0x00ABCDEF},
      {"speedSamples[0]", 5908, 4, 0x7FFFFFF0},
      {"speedSamples[1]", 5912, 4, -2},
      {"speedSamples[2]", 5916, 4, 3},
      {"sampleTick", 5920, 4, 14},
      {"deletedMark", 5924, 4, 730},
      {"keepFileName", 5928, 4, 1},
      {"remoteFileTime", 5932, 4, 1700000000},
      {"sizeUnknown", 5936, 4, 1},
      {"mirrorSet", 5940, 4, 9},
      {"hold", 5948, 4, 1},
  };
  for (const Int& f : ints) {
    EXPECT_EQ(ReadLe(b, f.offset, f.width), f.value) << f.name;
  }
  for (int i = 0; i < kMaxSegments; ++i) {
    EXPECT_EQ(ReadLe(b, 3344 + 8 * i, 8), t.segmentStart[i]) << i;
    EXPECT_EQ(ReadLe(b, 4368 + 8 * i, 8), t.segmentEnd[i]) << i;
  }

  struct Text {
    const char* name;
    std::size_t offset;
    std::size_t size;
    std::string value;
  };
  const std::vector<Text> texts = {
      {"url", 32, 512, "http://127.0.0.1/a/file.bin"},
      {"effectiveUrl", 544, 512, "http://127.0.0.1/b/file.bin"},
      {"referrer", 1056, 512, "http://127.0.0.1/page.html"},
      {"saveDir", 1572, 512, "/home/u/Downloads"},
      {"fileName", 2084, 512, "file.bin"},
      {"userName", 2604, 64, "user"},
      {"password", 2668, 64, "p@ss"},
      {"comment", 2736, 512, "a comment"},
      {"startTime", 3272, 20, "2024-05-06 07:08:09"},
      {"completeTime", 3292, 20, "2024-05-06 08:09:10"},
  };
  for (const Text& f : texts) {
    EXPECT_EQ(ReadText(b, f.offset, f.size), f.value) << f.name;
    // The rest of the buffer after the text is zero.
    for (std::size_t i = f.value.size(); i < f.size; ++i) {
      ASSERT_EQ(b[f.offset + i], 0) << f.name << " byte " << i;
    }
  }

  // Reserved areas and run-time pointers are zero even though the record holds a connection
  // and live positions.
  struct Zero {
    const char* name;
    std::size_t offset;
    std::size_t size;
  };
  const std::vector<Zero> zeros = {
      {"reserved20", 20, 4},       {"reserved3252", 3252, 4},  {"reserved3340", 3340, 4},
      {"connections", 5396, 512},  {"livePositions", 5944, 4}, {"reserved5952", 5952, 4},
      {"reservedTail", 5956, 168}, {"reserved6124", 6124, 4},
  };
  for (const Zero& z : zeros) {
    for (std::size_t i = 0; i < z.size; ++i) ASSERT_EQ(b[z.offset + i], 0) << z.name << " " << i;
  }
}

TEST(TaskRecordCodec, OffsetConstantsMatchTheLayout) {
  EXPECT_EQ(off::kUrl + 512, off::kEffectiveUrl);
  EXPECT_EQ(off::kEffectiveUrl + 512, off::kReferrer);
  EXPECT_EQ(off::kReferrer + 512, off::kCategory);
  EXPECT_EQ(off::kSaveDir + 512, off::kFileName);
  EXPECT_EQ(off::kFileName + 512, off::kSplitCount);
  EXPECT_EQ(off::kUserName + 64, off::kPassword);
  EXPECT_EQ(off::kPassword + 64, off::kStartStyle);
  EXPECT_EQ(off::kComment + 512, off::kProxy);
  EXPECT_EQ(off::kStartTime + 20, off::kCompleteTime);
  EXPECT_EQ(off::kCompleteTime + 20, off::kElapsedSeconds);
  EXPECT_EQ(off::kSegmentStart + 8 * kMaxSegments, off::kSegmentEnd);
  EXPECT_EQ(off::kSegmentEnd + 8 * kMaxSegments, off::kSpeed);
  EXPECT_EQ(off::kConnections + 4 * kMaxSegments, off::kSpeedSamples);
  EXPECT_EQ(off::kReservedTail + 168 + 4, kTaskRecordSize);
}

TEST(TaskRecordCodec, RoundTripKeepsEveryStoredField) {
  TaskRecord original = FilledRecord();
  Bytes b = EncodeTaskRecord(original);
  TaskRecord back;
  DecodeTaskRecord(b, back);
  EXPECT_EQ(EncodeTaskRecord(back), b);
  EXPECT_EQ(back.id, original.id);
  EXPECT_EQ(back.contiguousBytes, original.contiguousBytes);
  EXPECT_EQ(back.url.view(), original.url.view());
  EXPECT_EQ(back.password.view(), "p@ss");
  EXPECT_EQ(back.totalSize, original.totalSize);
  EXPECT_EQ(back.segmentEnd[127], original.segmentEnd[127]);
  EXPECT_EQ(back.speedSamples, original.speedSamples);
  EXPECT_EQ(back.hold, 1);
  // Live positions are not stored: a running task that takes the record keeps its own.
  Task live;
  live.segments.SetLive(0, 5);
  live.Assign(back);
  EXPECT_EQ(live.segments.Live(0), 5);
  EXPECT_EQ(EncodeTaskRecord(live.Record()), b);
}

TEST(TaskRecordCodec, DecodeOverwritesEveryStoredField) {
  Bytes b = EncodeTaskRecord(TaskRecord());
  TaskRecord target = FilledRecord();
  DecodeTaskRecord(b, target);
  EXPECT_EQ(EncodeTaskRecord(target), b);
}

TEST(TaskRecordCodec, EncodeFillsTheWholeBuffer) {
  std::vector<uint8_t> buffer(kTaskRecordSize + 8, 0xEE);
  EncodeTaskRecord(TaskRecord(),
                   std::span<uint8_t, kTaskRecordSize>(buffer.data() + 4, kTaskRecordSize));
  EXPECT_EQ(buffer[3], 0xEE);
  EXPECT_EQ(buffer[4 + 20], 0);  // reserved area overwritten with zero
  EXPECT_EQ(buffer[4 + 5956 + 100], 0);
  EXPECT_EQ(buffer[4 + kTaskRecordSize], 0xEE);
}

// A record from disk may fill a text field to the last byte with no NUL. Each such field must
// read as exactly its own bytes, never running into the next field.
TEST(TaskRecordCodec, UnterminatedTextFieldsStopAtTheFieldEnd) {
  Bytes b = EncodeTaskRecord(TaskRecord());
  struct Field {
    std::size_t offset;
    std::size_t size;
  };
  const std::vector<Field> fields = {{32, 512},  {544, 512}, {1056, 512}, {1572, 512}, {2084, 512},
                                     {2604, 64}, {2668, 64}, {2736, 512}, {3272, 20},  {3292, 20}};
  char letter = 'a';
  for (const Field& f : fields) {
    std::memset(b.data() + f.offset, letter++, f.size);
  }
  // The bytes just after each text field are non-zero too, so reading past would show.
  b[1568] = 0x7F;
  b[2596] = 0x7F;
  b[2732] = 0x7F;
  b[3248] = 0x7F;
  b[3312] = 0x7F;
  TaskRecord t;
  DecodeTaskRecord(b, t);
  EXPECT_EQ(t.url.view(), std::string(512, 'a'));
  EXPECT_EQ(t.effectiveUrl.view(), std::string(512, 'b'));
  EXPECT_EQ(t.referrer.view(), std::string(512, 'c'));
  EXPECT_EQ(t.saveDir.view(), std::string(512, 'd'));
  EXPECT_EQ(t.fileName.view(), std::string(512, 'e'));
  EXPECT_EQ(t.userName.view(), std::string(64, 'f'));
  EXPECT_EQ(t.password.view(), std::string(64, 'g'));
  EXPECT_EQ(t.comment.view(), std::string(512, 'h'));
  EXPECT_EQ(t.startTime.view(), std::string(20, 'i'));
  EXPECT_EQ(t.completeTime.view(), std::string(20, 'j'));
  // Written back unchanged.
  EXPECT_EQ(EncodeTaskRecord(t), b);
}

TEST(TaskRecordCodec, LongUtf8TextIsCutOnACharacterBoundary) {
  // "中" is three bytes; 510 ASCII bytes leave room for one more byte before the NUL only.
  const std::string han = "\xE4\xB8\xAD";
  struct Case {
    std::string text;
    std::size_t expectedLength;
  };
  const std::vector<Case> cases = {
      {std::string(510, 'x') + han, 510}, {std::string(509, 'x') + han, 509},
      {std::string(508, 'x') + han, 511}, {std::string(508, 'x') + han + "y", 511},
      {std::string(511, 'x') + "y", 511},
  };
  for (const Case& c : cases) {
    TaskRecord t;
    t.url = c.text;
    Bytes b = EncodeTaskRecord(t);
    std::string stored = ReadText(b, off::kUrl, 512);
    EXPECT_EQ(stored.size(), c.expectedLength);
    EXPECT_EQ(stored, c.text.substr(0, c.expectedLength));
    EXPECT_EQ(b[off::kUrl + 511], 0);  // always terminated
  }
  // Same for the short fields: user name (64) with a 4-byte character across the limit.
  TaskRecord t;
  const std::string emoji = "\xF0\x9F\x98\x80";
  t.userName = std::string(61, 'u') + emoji;
  Bytes b = EncodeTaskRecord(t);
  EXPECT_EQ(ReadText(b, off::kUserName, 64), std::string(61, 'u'));
  EXPECT_EQ(b[off::kPassword], 0);
}

// Views and the positions save copy a running task while they hold its plan lock: the copy
// itself must not take that lock again (it would hang the main thread).
TEST(TaskCopy, ACopyUnderThePlanLockKeepsTheBrowserFields) {
  Task task;
  task.fileName = "a.zip";
  task.browserCookie = "session=1";
  task.browserUserAgent = "Agent/1";
  std::lock_guard lock(task.planLock);
  Task copy = task;
  EXPECT_EQ(copy.fileName.str(), "a.zip");
  EXPECT_EQ(copy.browserCookie, "session=1");
  EXPECT_EQ(copy.browserUserAgent, "Agent/1");
}

}  // namespace
}  // namespace kestrix
