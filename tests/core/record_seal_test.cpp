#include "core/record_seal.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string_view>

#include "core/task_record_codec.h"

namespace kestrix {
namespace {

using Bytes = std::array<uint8_t, kTaskRecordSize>;

TaskRecord Sample(int64_t position) {
  TaskRecord t;
  t.id = 4711;
  t.url = "http://127.0.0.1/file.bin";
  t.category = -1;
  t.totalSize = 1 << 30;
  t.segmentCount = 4;
  for (int i = 0; i < 4; ++i) {
    t.segmentStart[i] = position + i * (int64_t{1} << 28);
    t.segmentEnd[i] = (i + 1) * (int64_t{1} << 28);
  }
  return t;
}

TEST(RecordSeal, Crc32MatchesTheStandardCheckValue) {
  constexpr std::string_view kCheck = "123456789";
  const auto* p = reinterpret_cast<const uint8_t*>(kCheck.data());
  EXPECT_EQ(Crc32({p, kCheck.size()}), 0xCBF43926u);
  // Continued over two pieces it gives the same answer as over the whole.
  EXPECT_EQ(Crc32({p + 4, 5}, Crc32({p, 4})), 0xCBF43926u);
  EXPECT_EQ(Crc32({}), 0u);
}

TEST(RecordSeal, EveryChangedByteBreaksTheSeal) {
  Bytes b = EncodeTaskRecord(Sample(1000));
  ASSERT_EQ(CheckRecordSeal(b), RecordSeal::kSound);
  std::mt19937 rng(7);
  for (std::size_t at = 0; at < kTaskRecordSize; ++at) {
    if (at >= kSealMarkOffset && at < kSealMarkOffset + 4) continue;  // the mark: below
    Bytes changed = b;
    changed[at] ^= static_cast<uint8_t>(1 + rng() % 255);
    ASSERT_EQ(CheckRecordSeal(changed), RecordSeal::kTorn) << "byte " << at;
  }
}

TEST(RecordSeal, RecordsWithoutTheMarkAreReadAsBefore) {
  Bytes b = EncodeTaskRecord(Sample(1000));
  struct Case {
    const char* name;
    uint32_t mark;
    uint32_t crc;
  };
  // Files from before the seal hold zero there; another writer may have left anything.
  const Case cases[] = {{"zero", 0, 0},
                        {"zero mark, stray crc", 0, 0xDEADBEEF},
                        {"stray mark", 0x12345678, 0},
                        {"mark with one bit off", kSealMark ^ 1, 0}};
  for (const Case& c : cases) {
    Bytes old = b;
    for (int i = 0; i < 4; ++i) {
      old[kSealMarkOffset + i] = static_cast<uint8_t>(c.mark >> (8 * i));
      old[kSealCrcOffset + i] = static_cast<uint8_t>(c.crc >> (8 * i));
    }
    EXPECT_EQ(CheckRecordSeal(old), RecordSeal::kUnsealed) << c.name;
  }
}

// A write cut at any sector leaves the front of one version and the back of the other: the
// seal holds only when that is one of the two whole versions.
TEST(RecordSeal, APartWrittenRecordIsTornAtEverySectorCut) {
  TaskRecord first = Sample(1000);
  TaskRecord second = Sample(2000);
  first.url = "http://127.0.0.1/old.bin";
  second.comment = "renamed";
  const Bytes before = EncodeTaskRecord(first);
  const Bytes after = EncodeTaskRecord(second);
  int torn = 0;
  for (std::size_t cut = 512; cut < kTaskRecordSize; cut += 512) {
    for (const auto& [front, back] : {std::pair{&after, &before}, std::pair{&before, &after}}) {
      Bytes mixed = *back;
      std::copy(front->begin(), front->begin() + static_cast<std::ptrdiff_t>(cut), mixed.begin());
      const bool whole = mixed == before || mixed == after;
      EXPECT_EQ(CheckRecordSeal(mixed), whole ? RecordSeal::kSound : RecordSeal::kTorn) << cut;
      torn += whole ? 0 : 1;
    }
  }
  EXPECT_GT(torn, 10);
}

}  // namespace
}  // namespace kestrix
