/*
 * Tests RunMediaFix on ASF files. Each test damages a sample file in one of several ways, repairs
 * it, and compares the packets of the repaired file with those of a reference file. Layout and
 * PacketCount read the header offsets and count the packets in the test itself, independent of the
 * code under test. ExpectPlayable checks that the repaired file decodes and that its header fields
 * and index trailer describe exactly the packets kept.
 */
#include <gtest/gtest.h>

#include <functional>

#include "streaming/asf_guid.h"
#include "streaming/asf_packet.h"
#include "streaming/le_bytes.h"
#include "streaming/media_fixer.h"
#include "support/media_samples.h"

namespace kestrix {
namespace {

using test::Keys;
using test::ProbePackets;

// Views the string's bytes as uint8_t for the little-endian load and store helpers.
uint8_t* Bytes(std::string& s) {
  return reinterpret_cast<uint8_t*>(s.data());
}
const uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

// Where the header's objects and the packets of an ASF file lie, read by the test itself.
struct AsfLayout {
  std::size_t headerLength = 0, fileProps = 0, dataObject = 0;
  uint32_t packetLength = 0;
  std::size_t Packet(std::size_t i) const { return headerLength + i * packetLength; }
};

AsfLayout Layout(const std::string& file) {
  AsfLayout l;
  std::span<const uint8_t> bytes(Bytes(file), file.size());
  // Packets begin after the header object, whose size is read here as 32 bits, plus the 50-byte
  // data object head.
  l.headerLength = LoadLe32(Bytes(file) + 16) + 50;
  // Walks objects from the end of the 30-byte header object head by their sizes. It records the
  // file properties body, just past its 24-byte head, and stops at the data object.
  for (std::size_t pos = 30; pos + 24 <= l.headerLength;) {
    int index = LookupAsfGuid(bytes, pos);
    if (index == kAsfFileProperties) l.fileProps = pos + 24;
    if (index == kAsfData) {
      l.dataObject = pos;
      break;
    }
    pos += LoadLe64(Bytes(file) + pos + 16);
  }
  l.packetLength = LoadLe32(Bytes(file) + l.fileProps + 68);
  return l;
}

std::size_t PacketCount(const std::string& file, const AsfLayout& l) {
  std::size_t n = 0;
  while (l.Packet(n + 1) <= file.size() && file[l.Packet(n)] == '\x82') ++n;
  return n;
}

// Adds `delta` ms to a packet's send time and its payloads' presentation times.
void ShiftTimes(std::span<uint8_t> packet, uint32_t delta) {
  AsfPacketHead head;
  ASSERT_EQ(ParseAsfPacketHead(packet, head), AsfParse::Ok);
  StoreLe32(packet.data() + head.sendTimeOffset, head.sendTime + delta);
  AsfPayloadWalker walker(packet, head);
  AsfPayload payload;
  while (walker.Next(payload) == AsfParse::Ok) {
    // The presentation time sits 4 bytes into replicated data of at least 8 bytes; compressed
    // payloads carry it in the offset field instead.
    if (payload.replicatedLength >= 8) {
      uint8_t* time = packet.data() + payload.replicatedOffset + 4;
      StoreLe32(time, LoadLe32(time) + delta);
    } else if (payload.Compressed()) {
      StoreLeSized(packet.data() + payload.offsetFieldOffset, payload.offsetFieldSize,
                   payload.offsetValue + delta);
    }
  }
}

class AsfFixTest : public test::Sandbox {
 protected:
  // Writes the bytes to damaged.asf and repairs them into fixed.asf with a default FixControl.
  FixOutcome Repair(const std::string& bytes) {
    test::WriteFile(Path("damaged.asf"), bytes);
    FixControl control;
    return RunMediaFix(FixKind::kAsf, Path("damaged.asf"), Path("fixed.asf"), control);
  }

  // ffprobe and ffmpeg accept the repaired file, and its header announces what it holds.
  void ExpectPlayable() {
    std::string errors;
    EXPECT_TRUE(test::DecodesCleanly(Path("fixed.asf"), &errors)) << errors;
    std::string fixed = test::ReadFile(Path("fixed.asf"));
    AsfLayout l = Layout(fixed);
    std::size_t packets = PacketCount(fixed, l);
    const uint8_t* fp = Bytes(fixed) + l.fileProps;
    // The size must be the header, whole packets and exactly one 62-byte index trailer, and the
    // file properties must announce that size.
    EXPECT_EQ(fixed.size(), l.headerLength + packets * l.packetLength + 62) << "one video trailer";
    EXPECT_EQ(LoadLe64(fp + 16), fixed.size()) << "file size";
    EXPECT_EQ(LoadLe64(fp + 32), packets) << "data packets count";
    EXPECT_EQ(LoadLe32(fp + 64), 2u) << "flags";
    // Play duration at 40 must exceed send duration at 48, the difference being the preroll.
    EXPECT_GT(LoadLe64(fp + 40), LoadLe64(fp + 48)) << "play duration includes the preroll";
    const uint8_t* data = Bytes(fixed) + l.dataObject;
    EXPECT_EQ(LoadLe64(data + 16), packets * l.packetLength + 50);
    EXPECT_EQ(LoadLe64(data + 40), packets);
    // The last 62 bytes must start with the simple index GUID.
    EXPECT_EQ(
        LookupAsfGuid(std::span<const uint8_t>(Bytes(fixed), fixed.size()), fixed.size() - 62),
        kAsfSimpleIndex);
  }
};

TEST_F(AsfFixTest, IntactFileKeepsEveryPacket) {
  const std::string& original = test::OriginalMedia(".asf");
  ASSERT_FALSE(original.empty());
  FixOutcome outcome = Repair(original);
  EXPECT_EQ(outcome.message, FixMessage::kFixed);
  EXPECT_EQ(outcome.packetsDropped, 0);
  // No packet is dropped, so all packets counted in the original are written.
  EXPECT_EQ(outcome.packetsWritten, static_cast<int64_t>(PacketCount(original, Layout(original))));
  std::string error;
  auto before = ProbePackets(Path("damaged.asf"), &error);
  auto after = ProbePackets(Path("fixed.asf"), &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(Keys(after), Keys(before));
  ExpectPlayable();
}

// damage makes the broken input; reference makes the file whose packets the repair should keep, or
// Same when nothing should be lost.
struct Damage {
  const char* name;
  std::function<std::string(const std::string&, const AsfLayout&, std::size_t packets)> damage;
  std::function<std::string(const std::string&, const AsfLayout&, std::size_t packets)> reference;
};

std::string Same(const std::string& f, const AsfLayout&, std::size_t) {
  return f;
}

const Damage kDamages[] = {
    {"truncated mid-packet",
     [](const std::string& f, const AsfLayout& l, std::size_t n) {
       // Cuts halfway into the packet at two thirds of the file, so the reference ends before that
       // half packet.
       return f.substr(0, l.Packet(n * 2 / 3) + l.packetLength / 2);
     },
     [](const std::string& f, const AsfLayout& l, std::size_t n) {
       return f.substr(0, l.Packet(n * 2 / 3));
     }},
    {"garbage inserted between packets",
     [](const std::string& f, const AsfLayout& l, std::size_t n) {
       std::size_t at = l.Packet(n / 2);
       // Inserts 5001 bytes before the middle packet; the repair must skip them and lose nothing.
       return f.substr(0, at) + test::Garbage(5001, 3) + f.substr(at);
     },
     Same},
    {"garbage over three packets",
     [](const std::string& f, const AsfLayout& l, std::size_t n) {
       std::string out = f;
       // Overwrites two whole packets and half of a third, starting at n/3, so the reference drops
       // three packets.
       std::size_t from = l.Packet(n / 3), to = l.Packet(n / 3 + 2) + l.packetLength / 2;
       return out.replace(from, to - from, test::Garbage(to - from, 5));
     },
     [](const std::string& f, const AsfLayout& l, std::size_t n) {
       std::string out = f;
       return out.erase(l.Packet(n / 3), 3 * l.packetLength);
     }},
    {"packet without its 0x82 0x00 0x00 start",
     [](const std::string& f, const AsfLayout& l, std::size_t n) {
       std::string out = f;
       // A changed second byte breaks the 0x82 0x00 0x00 start, so only that packet is lost.
       out[l.Packet(n / 2) + 1] = 1;
       return out;
     },
     [](const std::string& f, const AsfLayout& l, std::size_t n) {
       std::string out = f;
       return out.erase(l.Packet(n / 2), l.packetLength);
     }},
    {"header counts zero",
     [](const std::string& f, const AsfLayout& l, std::size_t) {
       std::string out = f;
       // Zeroes file size, packet count and both durations in the file properties, and the data
       // object's size and packet count, so the repair must derive them from the packets.
       for (std::size_t field : {16, 32, 40, 48}) StoreLe64(Bytes(out) + l.fileProps + field, 0);
       StoreLe64(Bytes(out) + l.dataObject + 16, 0);
       StoreLe64(Bytes(out) + l.dataObject + 40, 0);
       return out;
     },
     Same},
    {"times starting late",
     [](const std::string& f, const AsfLayout& l, std::size_t n) {
       std::string out = f;
       for (std::size_t i = 0; i < n; ++i) {
         // Adds 60000 ms to every send and presentation time, while the reference stays the
         // unshifted original.
         ShiftTimes(std::span<uint8_t>(Bytes(out) + l.Packet(i), l.packetLength), 60000);
       }
       return out;
     },
     Same},
    {"padding that is not zero",
     [](const std::string& f, const AsfLayout& l, std::size_t n) {
       std::string out = f;
       for (std::size_t i = 0; i < n; ++i) {
         AsfPacketHead head;
         std::span<uint8_t> p(Bytes(out) + l.Packet(i), l.packetLength);
         if (ParseAsfPacketHead(p, head) != AsfParse::Ok || head.padding == 0) continue;
         // Fills each packet's padding, its last head.padding bytes, with 0xAB.
         for (std::size_t b = l.packetLength - head.padding; b < l.packetLength; ++b) p[b] = 0xAB;
       }
       return out;
     },
     Same},
};

TEST_F(AsfFixTest, DamagedFilesKeepEveryUndamagedPacketAndPlay) {
  const std::string& original = test::OriginalMedia(".asf");
  AsfLayout layout = Layout(original);
  std::size_t packets = PacketCount(original, layout);
  ASSERT_GT(packets, 50u);
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.name);
    // Each damage overwrites damaged.asf and fixed.asf in the same sandbox before the comparison.
    ASSERT_EQ(Repair(d.damage(original, layout, packets)).message, FixMessage::kFixed);
    test::WriteFile(Path("reference.asf"), d.reference(original, layout, packets));
    std::string error;
    auto expected = ProbePackets(Path("reference.asf"), &error);
    auto kept = ProbePackets(Path("fixed.asf"), &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(Keys(kept), Keys(expected));
    ExpectPlayable();
  }
}

TEST_F(AsfFixTest, PaddingIsZeroedAgain) {
  const std::string& original = test::OriginalMedia(".asf");
  AsfLayout l = Layout(original);
  std::size_t n = PacketCount(original, l);
  // Index 6 of kDamages is the non-zero padding damage, so this test depends on that table's
  // order.
  std::string dirty = kDamages[6].damage(original, l, n);
  ASSERT_NE(dirty, original) << "the original has packets with padding";
  Repair(dirty);
  std::string fixed = test::ReadFile(Path("fixed.asf"));
  // Compares the n packets at the original header offset, so the fixed file's packets, padding
  // included, must equal the original bytes.
  bool samePackets = fixed.compare(l.headerLength, n * l.packetLength, original, l.headerLength,
                                   n * l.packetLength) == 0;
  EXPECT_TRUE(samePackets);
}

TEST_F(AsfFixTest, RefusedHeaders) {
  const std::string& original = test::OriginalMedia(".asf");
  AsfLayout l = Layout(original);
  std::string bigHeader = original;
  // A header size of 40960, a packet length of 40960, a broken data object GUID and the .rm sample
  // must each be refused as header errors.
  StoreLe64(Bytes(bigHeader) + 16, 40960);
  std::string bigPackets = original;
  StoreLe32(Bytes(bigPackets) + l.fileProps + 68, 40960);
  std::string noData = original;
  noData[l.dataObject] ^= 0x55;
  const std::string* refused[] = {&bigHeader, &bigPackets, &noData, &test::OriginalMedia(".rm")};
  for (const std::string* bytes : refused) {
    EXPECT_EQ(Repair(*bytes).message, FixMessage::kHeaderError);
  }
  FixControl control;
  // A missing input gives kCannotOpenRead, and an output in a directory that does not exist gives
  // kCannotOpenWrite.
  EXPECT_EQ(RunMediaFix(FixKind::kAsf, Path("missing.asf"), Path("fixed.asf"), control).message,
            FixMessage::kCannotOpenRead);
  test::WriteFile(Path("source.asf"), original);
  EXPECT_EQ(RunMediaFix(FixKind::kAsf, Path("source.asf"), Path("no/dir/x.asf"), control).message,
            FixMessage::kCannotOpenWrite);
}

}  // namespace
}  // namespace kestrix
