#include "core/stored_record_check.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/segment_table.h"
#include "core/task_record_codec.h"
#include "core/url.h"

namespace kestrix {
namespace {

namespace off = task_offset;

int32_t I32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return static_cast<int32_t>(v);
}

int64_t I64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return static_cast<int64_t>(v);
}

std::string_view Field(const uint8_t* record, std::size_t at, std::size_t size) {
  const char* p = reinterpret_cast<const char*>(record + at);
  const void* nul = std::memchr(p, 0, size);
  return {p, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : size};
}

// The times are written as "yyyy-mm-dd hh:mm:ss" (older files: "dd/mm/yyyy ..."): plain ASCII.
bool IsTimeText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Positions the planner may still repair lie within this much either way; beyond it they are
// no position this program ever computed.
bool Plausible(int64_t v) {
  return v >= -kMaxStoredPosition && v <= kMaxStoredPosition;
}

bool IsUnstorableByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && b != '\t') || b == 0x7F;
}

}  // namespace

bool IsStorableText(std::string_view text) {
  return std::none_of(text.begin(), text.end(), IsUnstorableByte) && IsValidUtf8(text);
}

std::string WithoutControls(std::string_view text) {
  std::string out;
  std::copy_if(text.begin(), text.end(), std::back_inserter(out),
               [](char c) { return !IsUnstorableByte(c); });
  return out;
}

std::string StoredRecordDamage(std::span<const uint8_t, kTaskRecordSize> bytes) {
  const uint8_t* r = bytes.data();
  const int32_t state = I32(r + off::kState);
  if (state < kStateDownloading || state > kStateCompleting) {
    return "state " + std::to_string(state);
  }
  const int32_t segments = I32(r + off::kSegmentCount);
  if (segments < 0 || segments > kMaxSegments) return "segment count " + std::to_string(segments);
  const int32_t split = I32(r + off::kSplitCount);
  if (split < 0 || split > kMaxSegments) return "connection count " + std::to_string(split);
  const int64_t total = I64(r + off::kTotalSize);
  if (total < 0 || total > kMaxStoredPosition) return "size " + std::to_string(total);
  if (!Plausible(I64(r + off::kDoneSize)) || !Plausible(I64(r + off::kContiguousBytes))) {
    return "done size";
  }
  for (int i = 0; i < std::max(segments, 1); ++i) {
    if (!Plausible(I64(r + off::kSegmentStart + 8 * i)) ||
        !Plausible(I64(r + off::kSegmentEnd + 8 * i))) {
      return "segment position";
    }
  }
  struct Text {
    const char* name;
    std::size_t at;
    std::size_t size;
  };
  // The address the server redirected to, the user name and the password are left out: they
  // are bytes from a server or a login, which may be in any encoding.
  static constexpr Text kTexts[] = {{"address", off::kUrl, 512},
                                    {"referrer", off::kReferrer, 512},
                                    {"folder", off::kSaveDir, 512},
                                    {"file name", off::kFileName, 512},
                                    {"comment", off::kComment, 512}};
  for (const Text& t : kTexts) {
    if (!IsStorableText(Field(r, t.at, t.size))) return std::string(t.name) + " not text";
  }
  if (!IsTimeText(Field(r, off::kStartTime, 20)) || !IsTimeText(Field(r, off::kCompleteTime, 20))) {
    return "time not text";
  }
  return {};
}

}  // namespace kestrix
