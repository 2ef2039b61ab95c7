/*
 * Tests the RealMedia repair through RunMediaFix: bytes are written into the sandbox, repaired
 * into fixed.rm, and the result is checked by walking the file's layout itself (header objects
 * from offset 18, packets after the DATA header, the INDX chain named by PROP) and by comparing
 * ffprobe packet lists. ExpectPlayable ties the header counts, offsets and index entries to the
 * packets actually found, and runs after every repair that succeeds. Each entry of kDamages pairs
 * a corruption with a reference file whose packets the repair must yield. Refused and cancelled
 * runs are checked for their message and for what is left at the destination.
 */
#include <gtest/gtest.h>

#include <functional>

#include "streaming/media_fixer.h"
#include "streaming/media_fixer_io.h"
#include "streaming/media_fixer_realmedia.h"
#include "support/media_samples.h"

namespace kestrix {
namespace {

using test::Keys;
using test::ProbePackets;

// The packets of a RealMedia file as this test reads the layout itself.
struct RmPacket {
  std::size_t pos;
  // length and stream are the big-endian 16-bit fields at packet offsets 2 and 4, and time is the
  // 32-bit field at offset 6, as RmPackets reads them.
  uint16_t length, stream;
  uint32_t time;
};

const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// Walks the header objects from offset 18, just past the file header, stepping by each object's
// big-endian size at +4. The id is checked before the DATA stop, so DATA itself is found, but an
// object placed after DATA gives npos.
std::size_t ObjectAt(const std::string& file, const char* id) {
  std::size_t pos = 18;
  while (pos + 10 <= file.size()) {
    if (file.compare(pos, 4, id) == 0) return pos;
    if (file.compare(pos, 4, "DATA") == 0) break;
    pos += LoadBe32(Bytes(file) + pos + 4);
  }
  return std::string::npos;
}

std::vector<RmPacket> RmPackets(const std::string& file) {
  std::vector<RmPacket> packets;
  std::size_t pos = ObjectAt(file, "DATA");
  if (pos == std::string::npos) return packets;
  // Packets begin 18 bytes past the DATA object, after its own header. The walk ends at INDX, at a
  // length below the 12-byte packet header, or at a packet running past the end. So a tail cut in
  // the middle of a packet is not listed: a packet at 1000 of length 500 in a 1300-byte file is
  // dropped.
  for (pos += 18; pos + 12 <= file.size() && file.compare(pos, 4, "INDX") != 0;) {
    const uint8_t* p = Bytes(file) + pos;
    RmPacket packet{pos, LoadBe16(p + 2), LoadBe16(p + 4), LoadBe32(p + 6)};
    if (packet.length < 12 || pos + packet.length > file.size()) break;
    packets.push_back(packet);
    pos += packet.length;
  }
  return packets;
}

// Reads a 32-bit field of PROP; ExpectPlayable reads 26 as the packet count, 38 as the index
// offset and 42 as the data offset.
uint32_t PropField(const std::string& file, std::size_t offset) {
  return LoadBe32(Bytes(file) + ObjectAt(file, "PROP") + offset);
}

struct IndexObject {
  uint16_t stream;
  std::vector<std::pair<uint32_t, uint32_t>> entries;  // time, file offset
};

// Follows the "INDX" chain from the index offset of "PROP".
std::vector<IndexObject> RmIndexes(const std::string& file) {
  std::vector<IndexObject> out;
  std::size_t pos = PropField(file, 38);
  // An index offset of 0 ends the chain, as does a position that lacks room for the 20-byte object
  // header or does not start with INDX. Each object holds its entry count at +10, its stream at
  // +14 and the next index offset at +16.
  while (pos != 0 && pos + 20 <= file.size() && file.compare(pos, 4, "INDX") == 0) {
    const uint8_t* p = Bytes(file) + pos;
    IndexObject index{LoadBe16(p + 14), {}};
    uint32_t count = LoadBe32(p + 10);
    // Entries are 14 bytes each, starting at +20, with the time at +2 and the packet offset at +6.
    // The count is trusted only as far as the file reaches.
    for (uint32_t i = 0; i < count && pos + 20 + (i + 1) * 14 <= file.size(); ++i) {
      const uint8_t* e = p + 20 + i * 14;
      index.entries.push_back({LoadBe32(e + 2), LoadBe32(e + 6)});
    }
    out.push_back(index);
    pos = LoadBe32(p + 16);
  }
  return out;
}

class RealMediaFixTest : public test::Sandbox {
 protected:
  // Every repair goes into fixed.rm, so each call replaces the output that Fixed and
  // ExpectPlayable read next.
  FixOutcome Repair(const std::string& bytes, const std::string& name = "damaged.rm") {
    test::WriteFile(Path(name), bytes);
    FixControl control;
    return RunMediaFix(FixKind::kRealMedia, Path(name), Path("fixed.rm"), control);
  }
  std::string Fixed() { return test::ReadFile(Path("fixed.rm")); }

  // The repaired file is accepted by ffprobe and decoded by ffmpeg without a complaint, and
  // its header counts, durations and index agree with its packets.
  void ExpectPlayable() {
    std::string errors;
    EXPECT_TRUE(test::DecodesCleanly(Path("fixed.rm"), &errors)) << errors;
    std::string fixed = Fixed();
    std::vector<RmPacket> packets = RmPackets(fixed);
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(PropField(fixed, 26), packets.size()) << "PROP packet count";
    // The DATA object's own packet count at +10 must agree with PROP as well as with the packets
    // found.
    EXPECT_EQ(LoadBe32(Bytes(fixed) + ObjectAt(fixed, "DATA") + 10), packets.size());
    EXPECT_EQ(PropField(fixed, 42), ObjectAt(fixed, "DATA")) << "data offset";
    std::size_t afterData = packets.back().pos + packets.back().length;
    // The index must start right after the last packet, with nothing between them.
    EXPECT_EQ(PropField(fixed, 38), afterData) << "index offset";
    std::vector<IndexObject> indexes = RmIndexes(fixed);
    ASSERT_EQ(indexes.size(), 2u);
    for (const IndexObject& index : indexes) {
      ASSERT_FALSE(index.entries.empty());
      for (std::size_t i = 0; i < index.entries.size(); ++i) {
        auto [time, offset] = index.entries[i];
        ASSERT_LT(offset + 12, fixed.size());
        const uint8_t* p = Bytes(fixed) + offset;
        EXPECT_EQ(LoadBe16(p + 4), index.stream) << "entry points at a packet of its stream";
        EXPECT_EQ(LoadBe32(p + 6), time);
        if (i > 0) {
          // Consecutive entries are more than 1000 time units apart, so an entry is only made once
          // a further full second has passed.
          EXPECT_GT(time, index.entries[i - 1].first + 1000);
        }
      }
    }
  }
};

TEST_F(RealMediaFixTest, IntactFileKeepsEveryPacketAndGainsAnIndexEveryFullSecond) {
  const std::string& original = test::OriginalMedia(".rm");
  ASSERT_FALSE(original.empty());
  FixOutcome outcome = Repair(original);
  EXPECT_EQ(outcome.message, FixMessage::kFixed);
  EXPECT_EQ(outcome.packetsDropped, 0);
  EXPECT_EQ(outcome.packetsWritten, static_cast<int64_t>(RmPackets(original).size()));
  std::string error;
  auto before = ProbePackets(Path("damaged.rm"), &error);
  auto after = ProbePackets(Path("fixed.rm"), &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(Keys(after), Keys(before));
  ExpectPlayable();
  // Five seconds of media: entries at the first packet and then past every further second.
  for (const IndexObject& index : RmIndexes(Fixed())) {
    // Five seconds of media allow at most one entry per second, and at least three.
    EXPECT_GE(index.entries.size(), 3u);
    EXPECT_LE(index.entries.size(), 5u);
  }
}

// Damage at packet boundaries, so that what the repair must keep is known exactly: the
// packets of `reference` (as ffprobe lists them), compared with or without their times.
struct Damage {
  const char* name;
  // damage builds the corrupted bytes from the original and its packets; reference builds a file
  // whose ffprobe packet list is what the repair must keep. compareTimes is false where the repair
  // may rewrite a packet's time.
  std::function<std::string(const std::string&, const std::vector<RmPacket>&)> damage;
  std::function<std::string(const std::string&, const std::vector<RmPacket>&)> reference;
  bool compareTimes;
};

const Damage kDamages[] = {
    {"truncated mid-packet",
     [](const std::string& f, const std::vector<RmPacket>& p) {
       // With 90 packets the cut falls halfway through packet 60. The reference ends where that
       // packet starts, so the half packet must be dropped.
       const RmPacket& cut = p[p.size() * 2 / 3];
       return f.substr(0, cut.pos + cut.length / 2);
     },
     [](const std::string& f, const std::vector<RmPacket>& p) {
       return f.substr(0, p[p.size() * 2 / 3].pos);
     },
     true},
    {"garbage inserted between packets",
     [](const std::string& f, const std::vector<RmPacket>& p) {
       std::size_t at = p[p.size() / 2].pos;
       // The reference is the whole original: all 5000 seeded garbage bytes must be skipped, and
       // no packet is lost.
       return f.substr(0, at) + test::Garbage(5000, 7) + f.substr(at);
     },
     [](const std::string& f, const std::vector<RmPacket>&) { return f; }, true},
    {"garbage over four packets",
     [](const std::string& f, const std::vector<RmPacket>& p) {
       std::size_t from = p[p.size() / 3].pos;
       // Overwrites from the start of packet n/3 to the middle of packet n/3+3, so four packets
       // are hit. The reference erases those same four, packets 30 to 33 when there are 90.
       std::size_t to = p[p.size() / 3 + 3].pos + p[p.size() / 3 + 3].length / 2;
       std::string out = f;
       return out.replace(from, to - from, test::Garbage(to - from, 11));
     },
     [](const std::string& f, const std::vector<RmPacket>& p) {
       std::string out = f;
       std::size_t from = p[p.size() / 3].pos, to = p[p.size() / 3 + 4].pos;
       return out.erase(from, to - from);
     },
     true},
    {"zero bytes between packets",
     [](const std::string& f, const std::vector<RmPacket>& p) {
       std::size_t at = p[p.size() / 4].pos;
       return f.substr(0, at) + std::string(777, '\0') + f.substr(at);
     },
     [](const std::string& f, const std::vector<RmPacket>&) { return f; }, true},
    {"time stamp going backwards",
     [](const std::string& f, const std::vector<RmPacket>& p) {
       std::string out = f;
       for (std::size_t i = p.size() / 2; i < p.size(); ++i) {
         // Only the first packet in the second half whose time exceeds 1000 is moved back, so the
         // subtraction cannot wrap. Times are left out of the comparison because the repair may
         // set a new one.
         if (p[i].time > 1000) {
           StoreBe32(reinterpret_cast<uint8_t*>(out.data()) + p[i].pos + 6, p[i].time - 1000);
           break;
         }
       }
       return out;
     },
     [](const std::string& f, const std::vector<RmPacket>&) { return f; }, false},
    {"header counts zero",
     [](const std::string& f, const std::vector<RmPacket>&) {
       std::string out = f;
       auto* b = reinterpret_cast<uint8_t*>(out.data());
       // Zeroes the file header's count, the PROP fields at 26, 30, 38 and 42, the DATA packet
       // count and the DATA size. The positions come from the undamaged f, so zeroing the DATA
       // size cannot disturb the object walk.
       StoreBe32(b + 14, 0);  // header count
       std::size_t prop = ObjectAt(f, "PROP");
       for (std::size_t field : {26, 30, 38, 42}) StoreBe32(b + prop + field, 0);
       StoreBe32(b + ObjectAt(f, "DATA") + 10, 0);
       StoreBe32(b + ObjectAt(f, "DATA") + 4, 0);
       return out;
     },
     [](const std::string& f, const std::vector<RmPacket>&) { return f; }, true},
};

TEST_F(RealMediaFixTest, DamagedFilesKeepEveryUndamagedPacketAndPlay) {
  const std::string& original = test::OriginalMedia(".rm");
  std::vector<RmPacket> packets = RmPackets(original);
  ASSERT_GT(packets.size(), 50u);
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    FixOutcome outcome = Repair(d.damage(original, packets));
    ASSERT_EQ(outcome.message, FixMessage::kFixed);
    // The reference goes to its own file, so it does not touch the damaged input or the repaired
    // output.
    test::WriteFile(Path("reference.rm"), d.reference(original, packets));
    std::string error;
    auto expected = ProbePackets(Path("reference.rm"), &error);
    auto kept = ProbePackets(Path("fixed.rm"), &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(Keys(kept, d.compareTimes), Keys(expected, d.compareTimes));
    ExpectPlayable();
  }
}

TEST_F(RealMediaFixTest, RefusedFilesLeaveNoDestination) {
  const std::string& original = test::OriginalMedia(".rm");
  std::string nine = original;
  // The 16-bit field at PROP+46 is set to 9, which the case list calls nine streams.
  StoreBe16(reinterpret_cast<uint8_t*>(nine.data()) + ObjectAt(original, "PROP") + 46, 9);
  std::string noProps = original;
  noProps.replace(ObjectAt(original, "PROP"), 4, "XXXX");
  struct Case {
    const char* name;
    std::string bytes;
    FixMessage message;
  } cases[] = {
      {"nine streams", nine, FixMessage::kHeaderError},
      {"no properties", noProps, FixMessage::kHeaderError},
      {"not RealMedia", test::OriginalMedia(".asf"), FixMessage::kNotRealMedia},
      {"shorter than the file header", original.substr(0, 17), FixMessage::kNotRealMedia},
  };
  // The last case is 17 bytes, one short of the 18-byte file header that ObjectAt skips.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Repair(c.bytes).message, c.message);
    // A refused repair must leave no fixed.rm behind.
    EXPECT_FALSE(std::filesystem::exists(Path("fixed.rm")));
  }
  FixControl control;
  // A source that does not exist is reported as kCannotOpenRead, before any destination is made.
  EXPECT_EQ(RunMediaFix(FixKind::kRealMedia, Path("missing.rm"), Path("fixed.rm"), control).message,
            FixMessage::kCannotOpenRead);
  test::WriteFile(Path("source.rm"), original);
  // A destination inside a directory that does not exist is reported as kCannotCreateSave.
  EXPECT_EQ(
      RunMediaFix(FixKind::kRealMedia, Path("source.rm"), Path("no/such/dir.rm"), control).message,
      FixMessage::kCannotCreateSave);
}

TEST_F(RealMediaFixTest, CancelledRepairEndsAsAConsistentShorterFile) {
  test::WriteFile(Path("source.rm"), test::OriginalMedia(".rm"));
  FixControl control;
  // Cancelling before the run starts still yields a whole file: a header with zero packets, a PROP
  // count of 0 and both index objects. The outcome reports cancelled with no message, and progress
  // still reaches 100.
  control.cancel = true;
  FixOutcome outcome =
      RunMediaFix(FixKind::kRealMedia, Path("source.rm"), Path("fixed.rm"), control);
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_EQ(outcome.message, FixMessage::kNone);
  EXPECT_EQ(control.progress.load(), 100);
  std::string fixed = Fixed();
  EXPECT_TRUE(RmPackets(fixed).empty());
  EXPECT_EQ(PropField(fixed, 26), 0u);
  EXPECT_EQ(RmIndexes(fixed).size(), 2u);
}

}  // namespace
}  // namespace kestrix
