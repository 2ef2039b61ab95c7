/*
 * Serializes a TaskRecord into the fixed 6128-byte little-endian layout at the task_offset
 * positions, and reads it back. A Writer and a Reader wrap the fixed-size span: integers go byte
 * by byte, lowest first, and each text fills the full width of its field, with long texts going
 * through their cut-to-fit field form. Encoding clears the whole buffer, writes every field and
 * then seals it. Decoding reads the same fields in the same order, leaves the seal and the zeroed
 * regions unread, and empties the extras.
 */
#include "core/task_record_codec.h"

#include <algorithm>

#include "core/record_seal.h"

namespace kestrix {
namespace {

namespace off = task_offset;

class Writer {
 public:
  explicit Writer(std::span<uint8_t, kTaskRecordSize> out) : out_(out) {}
  // Values are cast to unsigned before the bytes are taken, so negatives are stored as two's
  // complement: −1 becomes FF FF FF FF.
  void I32(std::size_t at, int32_t v) { Unsigned(at, static_cast<uint32_t>(v), 4); }
  void I64(std::size_t at, int64_t v) { Unsigned(at, static_cast<uint64_t>(v), 8); }
  template <std::size_t N>
  void Text(std::size_t at, const FixedText<N>& text) {
    const char* raw = text.raw();
    // All N bytes of the raw buffer are written, so a text always fills its field completely and
    // never runs into the next offset.
    for (std::size_t i = 0; i < N; ++i) out_[at + i] = static_cast<uint8_t>(raw[i]);
  }
  // The field gets the cut that fits; the whole text is the companion store's.
  template <std::size_t N>
  void Text(std::size_t at, const LongText<N>& text) {
    Text(at, text.Field());
  }

 private:
  void Unsigned(std::size_t at, uint64_t v, int bytes) {
    // Byte i takes bits 8i to 8i+7, lowest first: 0x01020304 written at offset 0 gives 04 03 02
    // 01.
    for (int i = 0; i < bytes; ++i) out_[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  std::span<uint8_t, kTaskRecordSize> out_;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t, kTaskRecordSize> in) : in_(in) {}
  int32_t I32(std::size_t at) const { return static_cast<int32_t>(Unsigned(at, 4)); }
  int64_t I64(std::size_t at) const { return static_cast<int64_t>(Unsigned(at, 8)); }
  template <std::size_t N>
  void Text(std::size_t at, FixedText<N>& text) const {
    // The local array is filled from exactly the field's N bytes, so reading never goes past the
    // field, even when the field holds no NUL.
    char raw[N];
    for (std::size_t i = 0; i < N; ++i) raw[i] = static_cast<char>(in_[at + i]);
    text.setRaw(raw);
  }
  template <std::size_t N>
  void Text(std::size_t at, LongText<N>& text) const {
    FixedText<N> field;
    Text(at, field);
    text.setField(field);
  }

 private:
  uint64_t Unsigned(std::size_t at, int bytes) const {
    uint64_t v = 0;
    // Reassembles the bytes lowest first, mirroring Writer::Unsigned. I32 then narrows the result
    // to 32 bits, so FF FF FF FF reads back as −1.
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(in_[at + i]) << (8 * i);
    return v;
  }
  std::span<const uint8_t, kTaskRecordSize> in_;
};

}  // namespace

void EncodeTaskRecord(const TaskRecord& t, std::span<uint8_t, kTaskRecordSize> out) {
  // Reserved words, padding and the run-time pointers all go out as zero; two reserved words
  // then carry the seal.
  std::fill(out.begin(), out.end(), uint8_t{0});
  Writer w(out);
  w.I32(off::kId, t.id);
  w.I32(off::kBlockSize, t.blockSize);
  w.I32(off::kReserved8, t.reserved8);
  w.I32(off::kReserved12, t.reserved12);
  w.I32(off::kPlayWhileDownloading, t.playWhileDownloading);
  w.I64(off::kContiguousBytes, t.contiguousBytes);
  w.Text(off::kUrl, t.url);
  w.Text(off::kEffectiveUrl, t.effectiveUrl);
  w.Text(off::kReferrer, t.referrer);
  w.I32(off::kCategory, t.category);
  w.Text(off::kSaveDir, t.saveDir);
  w.Text(off::kFileName, t.fileName);
  w.I32(off::kSplitCount, t.splitCount);
  w.I32(off::kLogin, t.login);
  w.Text(off::kUserName, t.userName);
  w.Text(off::kPassword, t.password);
  w.I32(off::kStartStyle, t.startStyle);
  w.Text(off::kComment, t.comment);
  w.I32(off::kProxy, t.proxy);
  w.I64(off::kTotalSize, t.totalSize);
  w.I64(off::kDoneSize, t.doneSize);
  w.Text(off::kStartTime, t.startTime);
  w.Text(off::kCompleteTime, t.completeTime);
  w.I32(off::kElapsedSeconds, t.elapsedSeconds);
  w.I32(off::kSecondsLeft, t.secondsLeft);
  w.I32(off::kItem, t.item);
  w.I32(off::kReserved3324, t.reserved3324);
  w.I32(off::kShownConnection, t.shownConnection);
  w.I32(off::kState, t.state);
  w.I32(off::kSegmentCount, t.segmentCount);
  // Both arrays are written for all kMaxSegments slots whatever segmentCount says, at 8-byte
  // strides. The start array ends exactly where kSegmentEnd begins: 3344 + 128 × 8 = 4368.
  for (int i = 0; i < kMaxSegments; ++i) {
    w.I64(off::kSegmentStart + 8 * i, t.segmentStart[i]);
    w.I64(off::kSegmentEnd + 8 * i, t.segmentEnd[i]);
  }
  w.I32(off::kSpeed, t.speed);
  // The three samples at 4-byte strides fill bytes 5908 to 5919, ending just before kSampleTick at
  // 5920.
  for (int i = 0; i < 3; ++i) w.I32(off::kSpeedSamples + 4 * i, t.speedSamples[i]);
  w.I32(off::kSampleTick, t.sampleTick);
  w.I32(off::kDeletedMark, t.deletedMark);
  w.I32(off::kKeepFileName, t.keepFileName);
  w.I32(off::kRemoteFileTime, t.remoteFileTime);
  w.I32(off::kSizeUnknown, t.sizeUnknown);
  w.I32(off::kMirrorSet, t.mirrorSet);
  w.I32(off::kHold, t.hold);
  // SealRecord is given the buffer only after every field is in place.
  SealRecord(out);
}

// Returns the bytes by value. The array needs no initialiser because the span overload first fills
// all of it with zero.
std::array<uint8_t, kTaskRecordSize> EncodeTaskRecord(const TaskRecord& task) {
  std::array<uint8_t, kTaskRecordSize> bytes;
  EncodeTaskRecord(task, std::span<uint8_t, kTaskRecordSize>(bytes));
  return bytes;
}

void DecodeTaskRecord(std::span<const uint8_t, kTaskRecordSize> in, TaskRecord& t) {
  Reader r(in);
  t.extras.clear();  // not in the record: whoever holds the companion store adds them
  t.id = r.I32(off::kId);
  t.blockSize = r.I32(off::kBlockSize);
  t.reserved8 = r.I32(off::kReserved8);
  t.reserved12 = r.I32(off::kReserved12);
  t.playWhileDownloading = r.I32(off::kPlayWhileDownloading);
  t.contiguousBytes = r.I64(off::kContiguousBytes);
  r.Text(off::kUrl, t.url);
  r.Text(off::kEffectiveUrl, t.effectiveUrl);
  r.Text(off::kReferrer, t.referrer);
  t.category = r.I32(off::kCategory);
  r.Text(off::kSaveDir, t.saveDir);
  r.Text(off::kFileName, t.fileName);
  t.splitCount = r.I32(off::kSplitCount);
  t.login = r.I32(off::kLogin);
  r.Text(off::kUserName, t.userName);
  r.Text(off::kPassword, t.password);
  t.startStyle = r.I32(off::kStartStyle);
  r.Text(off::kComment, t.comment);
  t.proxy = r.I32(off::kProxy);
  t.totalSize = r.I64(off::kTotalSize);
  t.doneSize = r.I64(off::kDoneSize);
  r.Text(off::kStartTime, t.startTime);
  r.Text(off::kCompleteTime, t.completeTime);
  t.elapsedSeconds = r.I32(off::kElapsedSeconds);
  t.secondsLeft = r.I32(off::kSecondsLeft);
  t.item = r.I32(off::kItem);
  t.reserved3324 = r.I32(off::kReserved3324);
  t.shownConnection = r.I32(off::kShownConnection);
  t.state = r.I32(off::kState);
  // Values are taken as stored. Judging whether they are plausible is StoredRecordDamage's work,
  // and it reads the same offsets.
  t.segmentCount = r.I32(off::kSegmentCount);
  // Every slot is read back, so the unused slots return whatever was encoded there.
  for (int i = 0; i < kMaxSegments; ++i) {
    t.segmentStart[i] = r.I64(off::kSegmentStart + 8 * i);
    t.segmentEnd[i] = r.I64(off::kSegmentEnd + 8 * i);
  }
  t.speed = r.I32(off::kSpeed);
  for (int i = 0; i < 3; ++i) t.speedSamples[i] = r.I32(off::kSpeedSamples + 4 * i);
  t.sampleTick = r.I32(off::kSampleTick);
  t.deletedMark = r.I32(off::kDeletedMark);
  t.keepFileName = r.I32(off::kKeepFileName);
  t.remoteFileTime = r.I32(off::kRemoteFileTime);
  t.sizeUnknown = r.I32(off::kSizeUnknown);
  t.mirrorSet = r.I32(off::kMirrorSet);
  t.hold = r.I32(off::kHold);
}

}  // namespace kestrix
