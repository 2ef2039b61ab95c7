/*
 * Tests three layers of proxy storage, each checked against bytes or text worked out by hand. The
 * record codec is one 736-byte block with NUL-padded text fields and little-endian int32 fields.
 * proxy.dat is a run of such records, stored in reverse of the on-screen order, and a save leaves
 * it at mode 0600. The text format puts one proxy on each line as separator-joined, %-escaped
 * fields, with 3 or 8 fields, under a format made of a separator and a three-digit order.
 * LittleEndianAt and TextAt read the encoded bytes without DecodeProxyRecord, so a decoder fault
 * cannot hide an encoder fault.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "net/proxy_list.h"
#include "net/proxy_record.h"
#include "proxy_test_support.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

using test::MakeRecord;
using test::ReadFile;
using test::WriteFile;

int32_t LittleEndianAt(const std::array<uint8_t, kProxyRecordSize>& bytes, std::size_t at) {
  // The top byte is widened to uint32 before its 24-bit shift, so a set sign bit does not come
  // from shifting an int; for example F9 FF FF FF gives -7.
  return static_cast<int32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                              static_cast<uint32_t>(bytes[at + 3]) << 24);
}

std::string TextAt(const std::array<uint8_t, kProxyRecordSize>& bytes, std::size_t at,
                   std::size_t size) {
  std::string text(reinterpret_cast<const char*>(bytes.data()) + at, size);
  // When the field has no NUL, find returns npos and the whole field is kept.
  return text.substr(0, text.find('\0'));
}

// ---- Record codec ------------------------------------------------------------------------

TEST(ProxyRecordCodec, FieldsSitAtTheirOffsets) {
  ProxyRecord r =
      MakeRecord("Office", "proxy.example.test", 3128, kProxySocks4a, "alice", "s3cret", 1, -7);
  auto bytes = EncodeProxyRecord(r);
  // 260 + 260 + 4 + 4 + 4 + 100 + 100 + 4 = 736.
  ASSERT_EQ(bytes.size(), 736u);
  EXPECT_EQ(TextAt(bytes, 0, 260), "Office");
  EXPECT_EQ(TextAt(bytes, 260, 260), "proxy.example.test");
  EXPECT_EQ(LittleEndianAt(bytes, 520), 3128);
  EXPECT_EQ(bytes[520], 0x38);  // 3128 = 0x0C38, low byte first
  EXPECT_EQ(bytes[521], 0x0C);
  // kProxySocks4a is stored as kind 3.
  EXPECT_EQ(LittleEndianAt(bytes, 524), 3);
  EXPECT_EQ(LittleEndianAt(bytes, 528), 1);
  EXPECT_EQ(TextAt(bytes, 532, 100), "alice");
  EXPECT_EQ(TextAt(bytes, 632, 100), "s3cret");
  EXPECT_EQ(LittleEndianAt(bytes, 732), -7);
  // Bytes after each text's terminator are zero, so equal records give equal files.
  for (std::size_t i = 6; i < 260; ++i) ASSERT_EQ(bytes[i], 0) << "offset " << i;
  // "alice" takes 532 to 536, so the check starts at its terminator, 537.
  for (std::size_t i = 532 + 5; i < 632; ++i) ASSERT_EQ(bytes[i], 0) << "offset " << i;
}

TEST(ProxyRecordCodec, RoundTripsEveryField) {
  // The cases cover all-empty fields, an ordinary record, texts one byte under their field widths
  // (259 and 99), which leaves room for the terminator, and numbers out of any valid range: port
  // -1, kind 99 and INT32_MIN.
  const ProxyRecord cases[] = {
      MakeRecord("", "", 0, 0),
      MakeRecord("Home", "10.1.2.3", 65535, kProxySocks5, "u", "p:w%", 1, 12),
      MakeRecord(std::string(259, 'T'), std::string(259, 'S'), -1, 99, std::string(99, 'u'),
                 std::string(99, 'p'), 7, INT32_MIN),
  };
  for (const ProxyRecord& r : cases) {
    EXPECT_EQ(DecodeProxyRecord(EncodeProxyRecord(r)), r) << r.title.str();
  }
}

// Because every byte is 'x', no field has a terminator. Decoding keeps each field at its full
// width, and re-encoding must give back identical bytes, so no NUL may be forced into a field's
// last byte.
TEST(ProxyRecordCodec, TextWithoutTerminatorStaysInsideItsField) {
  std::array<uint8_t, kProxyRecordSize> bytes;
  bytes.fill('x');
  ProxyRecord r = DecodeProxyRecord(bytes);
  EXPECT_EQ(r.title.size(), 260u);
  EXPECT_EQ(r.server.size(), 260u);
  EXPECT_EQ(r.user.size(), 100u);
  EXPECT_EQ(r.password.size(), 100u);
  EXPECT_EQ(EncodeProxyRecord(r), bytes);
}

TEST(ProxyRecordCodec, TypeForTheClientIsKindPlusOneAndUnknownKindsGoDirect) {
  const struct {
    int32_t kind;
    int32_t type;
  } cases[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 0}, {-1, 0}, {1000, 0}};
  for (const auto& c : cases) {
    ProxyRecord r = MakeRecord("t", "h", 1, c.kind);
    EXPECT_EQ(ProxyTypeOf(r), c.type) << "kind " << c.kind;
  }
}

// ---- proxy.dat -----------------------------------------------------------------------------

class ProxyListFile : public test::Sandbox {
 protected:
  std::filesystem::path Profile() const { return Dir() / "home"; }
};

// The rows are given in on-screen order, top first.
TEST_F(ProxyListFile, SaveWritesRowsBottomUpAndLoadShowsThemReversed) {
  std::vector<ProxyRecord> rows = {MakeRecord("top", "a.test", 1, kProxyHttpGet),
                                   MakeRecord("middle", "b.test", 2, kProxySocks4),
                                   MakeRecord("bottom", "c.test", 3, kProxySocks5, "u", "pw")};
  std::string error;
  ASSERT_TRUE(SaveProxyList(Profile(), rows, &error)) << error;

  std::string bytes = ReadFile(Profile() / "proxy.dat");
  // 3 × 736 = 2208 bytes, with nothing before or between the records.
  ASSERT_EQ(bytes.size(), 3 * kProxyRecordSize);
  // The file starts with the bottom row.
  EXPECT_EQ(std::string(bytes.c_str()), "bottom");
  // Offset 2 × 736 = 1472 is the title of the third record in the file.
  EXPECT_EQ(std::string(bytes.c_str() + 2 * kProxyRecordSize), "top");

  std::vector<ProxyRecord> fileOrder;
  // ReadProxyFile returns the file order, while LoadProxyList returns it reversed.
  ASSERT_TRUE(ReadProxyFile(Profile() / "proxy.dat", &fileOrder));
  ASSERT_EQ(fileOrder.size(), 3u);
  EXPECT_EQ(fileOrder[0], rows[2]);
  EXPECT_EQ(fileOrder[2], rows[0]);

  EXPECT_EQ(LoadProxyList(Profile()), rows);
  // Load then save leaves the file byte for byte as it was.
  ASSERT_TRUE(SaveProxyList(Profile(), LoadProxyList(Profile())));
  EXPECT_EQ(ReadFile(Profile() / "proxy.dat"), bytes);
}

// The file is given mode 0644 before the save, and the saved records hold a password. The save
// must still leave the file at 0600 and leave no proxy.dat_new behind.
TEST_F(ProxyListFile, FileIsPrivateEvenWhenItWasNot) {
  std::filesystem::path file = Profile() / "proxy.dat";
  WriteFile(file, std::string(kProxyRecordSize, '\0'));
  chmod(file.c_str(), 0644);
  ASSERT_TRUE(SaveProxyList(Profile(), {MakeRecord("p", "h", 1, 0, "user", "password")}));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(Profile() / "proxy.dat_new"));
}

TEST_F(ProxyListFile, FindProxyCountsFromOneInFileOrder) {
  std::vector<ProxyRecord> fileOrder = {MakeRecord("first", "h1", 1, 0),
                                        MakeRecord("second", "h2", 2, 1)};
  // WriteProxyFile writes the records as given, without reversing them, so n below counts file
  // positions.
  ASSERT_TRUE(WriteProxyFile(ProxyFilePath(Profile()), fileOrder));
  const struct {
    int n;
    int found;
    const char* title;
  } cases[] = {{1, 1, "first"}, {2, 1, "second"}, {3, 0, ""}, {0, 0, ""}, {-1, 0, ""}};
  for (const auto& c : cases) {
    ProxyRecord r = MakeRecord("untouched", "", 0, 0);
    EXPECT_EQ(FindProxy(Profile(), c.n, &r), c.found) << "n = " << c.n;
    EXPECT_EQ(r.title.str(), c.found ? c.title : "untouched") << "n = " << c.n;
  }
}

TEST_F(ProxyListFile, MissingOrTruncatedFile) {
  ProxyRecord r;
  // With no proxy.dat, FindProxy returns 0 and the list is empty.
  EXPECT_EQ(FindProxy(Profile(), 1, &r), 0);
  EXPECT_TRUE(LoadProxyList(Profile()).empty());

  // One and a half records: the half is not a record.
  std::string bytes(
      reinterpret_cast<const char*>(EncodeProxyRecord(MakeRecord("a", "h", 1, 0)).data()),
      kProxyRecordSize);
  // 736 + 368 = 1104 bytes; the trailing 368 bytes are ignored.
  WriteFile(ProxyFilePath(Profile()), bytes + bytes.substr(0, kProxyRecordSize / 2));
  EXPECT_EQ(FindProxy(Profile(), 1, &r), 1);
  EXPECT_EQ(FindProxy(Profile(), 2, &r), 0);
  EXPECT_EQ(LoadProxyList(Profile()).size(), 1u);
}

// ---- Text import and export ----------------------------------------------------------------

TEST(ProxyText, ExportPutsServerPortTypeInTheExportSortOrder) {
  // Each order digit names the place of server (1), port (2) and type (3). Title, auth, user,
  // password and protocol always follow in that order, so 231 gives port, type, server.
  std::vector<ProxyRecord> records = {
      MakeRecord("Office", "10.0.0.1", 8080, kProxySocks5, "bob", "pw", 1, 2)};
  const struct {
    int32_t order;
    const char* line;
  } cases[] = {
      {123, "10.0.0.1:8080:SOCKS5:Office:1:bob:pw:2\n"},
      {132, "10.0.0.1:SOCKS5:8080:Office:1:bob:pw:2\n"},
      {213, "8080:10.0.0.1:SOCKS5:Office:1:bob:pw:2\n"},
      {231, "8080:SOCKS5:10.0.0.1:Office:1:bob:pw:2\n"},
      {312, "SOCKS5:10.0.0.1:8080:Office:1:bob:pw:2\n"},
      {321, "SOCKS5:8080:10.0.0.1:Office:1:bob:pw:2\n"},
  };
  for (const auto& c : cases) {
    std::string text;
    ASSERT_TRUE(ExportProxyText(records, {":", c.order}, &text));
    EXPECT_EQ(text, c.line) << c.order;
    // Import with the same format must rebuild every field.
    ProxyImportResult back = ImportProxyText(text, {":", c.order});
    ASSERT_TRUE(back.ok()) << back.error;
    EXPECT_EQ(back.records, records) << c.order;
  }
}

TEST(ProxyText, EscapesPercentControlBytesAndTheSeparator) {
  std::string text;
  ASSERT_TRUE(ExportProxyText(
      {MakeRecord("Office", "proxy.example.test", 3128, kProxyHttpGet, "alice", "p:w%", 1, 0),
       MakeRecord("a;b\tc", "h", 1, kProxySocks4a, "", "", 0, 0)},
      {":", 123}, &text));
  // With ':' as separator, ':' becomes %3A, '%' becomes %25 and tab becomes %09, but ';' stays
  // raw. kProxyHttpGet is written as "HTTP", and empty user and password give empty fields.
  EXPECT_EQ(text,
            "proxy.example.test:3128:HTTP:Office:1:alice:p%3Aw%25:0\n"
            "h:1:SOCKS4A:a;b%09c:0:::0\n");
  ASSERT_TRUE(ExportProxyText({MakeRecord("a;b", "h", 1, kProxySocks4)}, {";", 123}, &text));
  // Under ';' as separator, the ';' in the title is escaped as %3B instead.
  EXPECT_EQ(text, "h;1;SOCKS4;a%3Bb;0;;;0\n");
}

TEST(ProxyText, AwkwardTextsSurviveEverySeparator) {
  std::vector<ProxyRecord> records = {
      MakeRecord("Title with : colon, 100% sure", "proxy.test", 1, kProxyHttpGet, "dom\\user",
                 "p:a|s%s\tw", 0, 0),
      MakeRecord("", "127.0.0.1", 65535, kProxyHttpConnect, "", "", 1, -3),
      MakeRecord("Zürich 東京", "h", 3128, kProxySocks4a, "ü", "ß", 1, 0),
      // A server at the start of a line must not make it read as a comment.
      MakeRecord("hash", "#proxy", 8080, kProxySocks5, "", "", 0, 0),
  };
  // Multi-character separators and ones made of spaces must split fields correctly, and UTF-8
  // bytes must pass through unchanged.
  for (const char* sep : {":", "\t", " | ", "::", ";", ",", " "}) {
    for (int32_t order : {123, 321}) {
      std::string text;
      ASSERT_TRUE(ExportProxyText(records, {sep, order}, &text));
      ProxyImportResult back = ImportProxyText(text, {sep, order});
      ASSERT_TRUE(back.ok()) << "separator '" << sep << "': " << back.error << "\n" << text;
      EXPECT_EQ(back.records, records) << "separator '" << sep << "'";
    }
  }
}

TEST(ProxyText, ShortLinesCommentsBlankLinesAndCrLf) {
  ProxyImportResult r =
      ImportProxyText("# my proxies\r\n\r\n10.0.0.9:3128:http\r\n  \nsocks.test:1080:4\n", {});
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_EQ(r.records.size(), 2u);
  // A 3-field line takes the server as its title and leaves the other fields as MakeRecord's
  // defaults.
  EXPECT_EQ(r.records[0], MakeRecord("10.0.0.9", "10.0.0.9", 3128, kProxyHttpGet));
  // A type of "4" reads as kProxySocks5, while "5" is refused in the next test.
  EXPECT_EQ(r.records[1], MakeRecord("socks.test", "socks.test", 1080, kProxySocks5));
}

TEST(ProxyText, MalformedLineRefusesTheImportWithItsNumber) {
  const std::string good = "ok.test:80:HTTP\n# comment\n\n";  // lines 1 to 3
  const struct {
    std::string line;  // becomes line 4
    const char* message;
  } cases[] = {
      {"host:80", "expected 3 or 8 fields"},
      {"host:80:HTTP:title", "expected 3 or 8 fields"},
      {"host:80:HTTP:t:1:u:p:0:extra", "expected 3 or 8 fields"},
      {":80:HTTP", "server is empty"},
      {"host:0:HTTP", "port \"0\""},
      {"host:65536:HTTP", "port \"65536\""},
      {"host:80a:HTTP", "port \"80a\""},
      {"host:-80:HTTP", "port \"-80\""},
      {"host:80:SOCKS6", "type \"SOCKS6\""},
      {"host:80:5", "type \"5\""},
      {"h%G1st:80:HTTP", "broken %XX escape"},
      {"host%4:80:HTTP", "broken %XX escape"},
      {"ho%00st:80:HTTP", "broken %XX escape"},
      {"host:80:HTTP:t:2:u:p:0", "auth \"2\""},
      {"host:80:HTTP:t:1:u:p:x", "protocol \"x\""},
      {"host:80:HTTP:t:1:u:p:99999999999", "protocol"},
      {"host:80:HTTP:t:1:" + std::string(100, 'u') + ":p:0", "user is longer than 99 bytes"},
      {"host:80:HTTP:t:1:u:" + std::string(100, 'p') + ":0", "password is longer than 99 bytes"},
      {std::string(260, 's') + ":80:HTTP", "server is longer than 259 bytes"},
      // A raw NUL would cut the field short in proxy.dat: a server of NULs became an empty
      // server, which the export wrote and the next import refused.
      {std::string("\0\0:80:HTTP", 10), "server holds a NUL byte"},
      {std::string("ho\0st:80:HTTP", 13), "server holds a NUL byte"},
      {"host:80:HTTP:" + std::string("t\0", 2) + ":1:u:p:0", "title holds a NUL byte"},
      {"host:80:HTTP:t:1:u:" + std::string("p\0w", 3) + ":0", "password holds a NUL byte"},
  };
  for (const auto& c : cases) {
    // The line after the bad one is never reached: one bad line refuses the whole import.
    ProxyImportResult r = ImportProxyText(good + c.line + "\nlater.test:81:HTTP\n", {});
    EXPECT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.errorLine, 4) << c.line;
    EXPECT_TRUE(r.records.empty()) << c.line;
    EXPECT_EQ(r.error.rfind("line 4: ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find(c.message), std::string::npos) << c.line << " -> " << r.error;
  }
}

TEST(ProxyText, UnusableFormatsAreRefused) {
  const ProxyTextFormat cases[] = {{":", 124}, {":", 0},   {":", 1234}, {"", 123},   {"x", 123},
                                   {"1", 123}, {"-", 123}, {"%", 123},  {"\n", 123}, {":a", 123}};
  for (const ProxyTextFormat& f : cases) {
    std::string text = "unchanged";
    std::string error;
    EXPECT_FALSE(ExportProxyText({MakeRecord("t", "h", 1, 0)}, f, &text, &error))
        << "'" << f.separator << "' " << f.order;
    EXPECT_FALSE(error.empty());
    ProxyImportResult r = ImportProxyText("h:1:HTTP\n", f);
    EXPECT_FALSE(r.ok());
    // errorLine 0 marks a format fault, not a fault on a line of text.
    EXPECT_EQ(r.errorLine, 0);
    EXPECT_FALSE(CheckProxyTextFormat(f).empty());
  }
  // The default format is valid.
  EXPECT_TRUE(CheckProxyTextFormat({}).empty());
}

}  // namespace
}  // namespace kestrix
