// Random damage to both repair paths: whatever is done to a file's packets, every packet left
// untouched is kept, nothing the damage made up passes as a packet beyond the damaged ones, and
// the header counts what was written. Seeds are fixed, so a failure names its case.

#include <gtest/gtest.h>

#include <algorithm>

#include "streaming/media_fixer.h"
#include "streaming/media_fixer_io.h"
#include "support/media_samples.h"

namespace kestrix {
namespace {

const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

struct Extent {
  std::size_t begin, end;
};

// Where the packets lie: RealMedia by walking its packet headers, ASF at the packet length.
std::vector<Extent> PacketExtents(const std::string& f, bool realMedia, std::size_t* dataStart) {
  std::vector<Extent> out;
  if (realMedia) {
    std::size_t pos = 18;
    while (pos + 10 <= f.size() && f.compare(pos, 4, "DATA") != 0)
      pos += LoadBe32(Bytes(f) + pos + 4);
    *dataStart = pos + 18;
    for (pos += 18; pos + 12 <= f.size() && f.compare(pos, 4, "INDX") != 0;) {
      std::size_t length = LoadBe16(Bytes(f) + pos + 2);
      if (length < 12 || pos + length > f.size()) break;
      out.push_back({pos, pos + length});
      pos += length;
    }
    return out;
  }
  std::size_t header = LoadLeN(Bytes(f) + 16, 4) + 50;
  *dataStart = header;
  std::size_t length = 0;
  for (std::size_t p = 30; p + 24 < header; p += LoadLeN(Bytes(f) + p + 16, 8)) {
    if (Bytes(f)[p] == 0xA1 && Bytes(f)[p + 1] == 0xDC) length = LoadLeN(Bytes(f) + p + 24 + 68, 4);
  }
  for (std::size_t p = header; length > 0 && p + length <= f.size() && f[p] == '\x82';
       p += length) {
    out.push_back({p, p + length});
  }
  return out;
}

// A packet as compared across files; a RealMedia packet without its time (which the repair
// may set for a packet out of order).
std::string PacketKey(const std::string& f, Extent e, bool realMedia) {
  std::string key = f.substr(e.begin, e.end - e.begin);
  if (realMedia) key.replace(6, 4, 4, '\0');
  return key;
}

struct Damaged {
  std::string bytes;
  std::vector<Extent> ranges;  // in the original's offsets; an insertion is an empty range
  std::size_t cut = std::string::npos;
};

// One to three insertions or overwrites of random or zero bytes after the first packet, and
// sometimes a cut; the ranges are applied from the back so that offsets stay the original's.
Damaged Damage(const std::string& original, std::size_t from, uint32_t seed) {
  std::mt19937 random(seed);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  Damaged d{original, {}, std::string::npos};
  std::vector<std::pair<Extent, std::string>> edits;
  for (std::size_t i = 0, n = 1 + below(3); i < n; ++i) {
    std::size_t at = from + below(original.size() - from - 4000);
    std::size_t length = 1 + below(3000);
    std::string bytes =
        below(4) == 0 ? std::string(length, '\0') : test::Garbage(length, seed * 7 + i);
    bool insert = below(2) == 0;
    edits.push_back({{at, insert ? at : at + length}, bytes});
  }
  std::sort(edits.begin(), edits.end(),
            [](auto& a, auto& b) { return a.first.begin > b.first.begin; });
  std::size_t limit = original.size();
  for (auto& [range, bytes] : edits) {
    if (range.end > limit) continue;  // overlaps an edit behind it
    d.bytes.replace(range.begin, range.end - range.begin, bytes);
    d.ranges.push_back(range);
    limit = range.begin;
  }
  if (below(3) == 0) {
    d.cut = from + below(original.size() - from);
    // The same original offset in the damaged bytes: only the edits before it move it.
    std::size_t moved = d.cut;
    for (const Extent& r : d.ranges) {
      auto edit = std::find_if(edits.begin(), edits.end(),
                               [&](auto& e) { return e.first.begin == r.begin; });
      if (r.end <= d.cut) moved += edit->second.size() - (r.end - r.begin);
    }
    d.bytes.resize(std::min(d.bytes.size(), moved));
  }
  return d;
}

std::string Describe(const Damaged& d) {
  std::string text = "cut " + std::to_string(d.cut);
  for (Extent r : d.ranges)
    text += " [" + std::to_string(r.begin) + "," + std::to_string(r.end) + ")";
  return text;
}

bool Untouched(Extent packet, const Damaged& d) {
  if (packet.end > d.cut) return false;
  for (const Extent& r : d.ranges) {
    bool insertion = r.begin == r.end;
    if (insertion ? (r.begin > packet.begin && r.begin < packet.end)
                  : (r.begin < packet.end && r.end > packet.begin)) {
      return false;
    }
  }
  return true;
}

class MediaFixerProperty : public test::Sandbox,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(MediaFixerProperty, RandomDamageKeepsEveryUntouchedPacket) {
  const std::string extension = GetParam();
  const bool realMedia = extension == ".rm";
  const std::string& original = test::OriginalMedia(extension);
  std::size_t dataStart = 0;
  std::vector<Extent> packets = PacketExtents(original, realMedia, &dataStart);
  ASSERT_GT(packets.size(), 50u);
  std::multiset<std::string> originalKeys;
  for (Extent e : packets) originalKeys.insert(PacketKey(original, e, realMedia));

  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Damaged d = Damage(original, packets[1].begin, seed);
    std::string source = Path("damaged" + extension), fixedPath = Path("fixed" + extension);
    test::WriteFile(source, d.bytes);
    FixControl control;
    FixOutcome outcome = RunMediaFix(FixKindOfPath(source), source, fixedPath, control);
    ASSERT_EQ(outcome.message, FixMessage::kFixed);
    std::string fixed = test::ReadFile(fixedPath);
    std::size_t fixedStart = 0;
    std::vector<Extent> kept = PacketExtents(fixed, realMedia, &fixedStart);
    EXPECT_EQ(static_cast<int64_t>(kept.size()), outcome.packetsWritten);

    std::multiset<std::string> keptKeys;
    for (Extent e : kept) keptKeys.insert(PacketKey(fixed, e, realMedia));
    std::size_t untouched = 0, damaged = 0;
    for (Extent e : packets) {
      if (!Untouched(e, d)) {
        ++damaged;
        continue;
      }
      ++untouched;
      EXPECT_EQ(keptKeys.count(PacketKey(original, e, realMedia)) > 0, true)
          << "untouched packet at " << e.begin << " lost; damage " << Describe(d);
    }
    std::size_t madeUp = 0;
    for (const std::string& k : keptKeys) madeUp += originalKeys.count(k) == 0;
    // A damaged packet is copied when its header survived; bytes slipped into a header can
    // split it into two packet-shaped pieces (seeds 1870 and 2988 of RealMedia do).
    EXPECT_LE(madeUp, 2 * damaged);
    EXPECT_GE(kept.size(), untouched);
    if (realMedia) {
      std::size_t prop = 18 + 10;  // "PROP" follows ".RMF" in a repaired file
      EXPECT_EQ(LoadBe32(Bytes(fixed) + prop + 16), kept.size()) << "PROP packet count";
    } else {
      EXPECT_EQ(fixed.size() - fixedStart -
                    kept.size() * (kept.empty() ? 0 : kept[0].end - kept[0].begin),
                62u);
    }
  }
}

TEST_P(MediaFixerProperty, RandomHeaderDamageNeverCrashesOrLies) {
  const std::string extension = GetParam();
  const std::string& original = test::OriginalMedia(extension);
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::string bytes = original;
    for (int i = 0, n = 1 + static_cast<int>(random() % 8); i < n; ++i) {
      bytes[random() % 400] = static_cast<char>(random() & 0xFF);
    }
    std::string source = Path("damaged" + extension), fixedPath = Path("fixed" + extension);
    test::WriteFile(source, bytes);
    FixControl control;
    FixOutcome outcome = RunMediaFix(FixKindOfPath(source), source, fixedPath, control);
    EXPECT_NE(outcome.message, FixMessage::kWriteFailed);
    EXPECT_NE(outcome.message, FixMessage::kCannotOpenRead);
    if (outcome.message == FixMessage::kFixed) {
      EXPECT_LE(test::ReadFile(fixedPath).size(), bytes.size() + 20 * 8 + 14 * 1000 + 62 * 8);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothKinds, MediaFixerProperty, ::testing::Values(".rm", ".asf"),
                         [](const auto& info) { return std::string(info.param + 1); });

}  // namespace
}  // namespace kestrix
