// Batch address patterns: the series, the preview, the checks and what each further address
// puts into its task.

#include "net/batch_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/new_task.h"

namespace kestrix {
namespace {

using Urls = std::vector<std::string>;

// Each builder sets only the fields of its own mode; the other mode's fields keep BatchPattern's
// defaults.
BatchPattern Numbers(std::string pattern, int from, int to, int width) {
  BatchPattern b;
  b.pattern = std::move(pattern);
  b.mode = BatchMode::Numbers;
  b.firstNumber = from;
  b.secondNumber = to;
  b.width = width;
  return b;
}

BatchPattern Letters(std::string pattern, char from, char to) {
  BatchPattern b;
  b.pattern = std::move(pattern);
  b.mode = BatchMode::Letters;
  b.firstLetter = from;
  b.secondLetter = to;
  return b;
}

// name only labels a failure; an empty urls list is the expected result for a refused pattern.
struct SeriesCase {
  const char* name;
  BatchPattern batch;
  Urls urls;
};

TEST(BatchPattern, Series) {
  // Worked cases: width 1 leaves 8 and 9 at one digit and 10 at two. 3 down to 1 at width 3 still
  // comes out 001, 002, 003. Width 25 is held to 20 digits. Every placeholder in one address takes
  // the same value. Letters 'Z' to 'a' step by character code, so the six punctuation characters
  // between them appear in the series.
  const SeriesCase cases[] = {
      {"numbers 9 to 11, width 2",
       Numbers("http://h/file(*).zip", 9, 11, 2),
       {"http://h/file09.zip", "http://h/file10.zip", "http://h/file11.zip"}},
      {"letters z to x run from the lower",
       Letters("ftp://h/part(*).rar", 'z', 'x'),
       {"ftp://h/partx.rar", "ftp://h/party.rar", "ftp://h/partz.rar"}},
      {"width 1 pads but never cuts",
       Numbers("http://h/(*).jpg", 8, 10, 1),
       {"http://h/8.jpg", "http://h/9.jpg", "http://h/10.jpg"}},
      {"numbers given high to low",
       Numbers("http://h/a(*)", 3, 1, 3),
       {"http://h/a001", "http://h/a002", "http://h/a003"}},
      {"every placeholder",
       Numbers("http://h/(*)/img(*).png", 1, 2, 2),
       {"http://h/01/img01.png", "http://h/02/img02.png"}},
      {"one value", Letters("rtsp://h/(*)", 'q', 'q'), {"rtsp://h/q"}},
      {"width 20 at most", Numbers("mms://h/(*)", 5, 5, 25), {"mms://h/00000000000000000005"}},
      {"upper-case scheme", Numbers("HTTP://H/(*)", 0, 0, 2), {"HTTP://H/00"}},
      {"letters by character code",
       Letters("http://h/(*)", 'Z', 'a'),
       {"http://h/Z", "http://h/[", "http://h/\\", "http://h/]", "http://h/^", "http://h/_",
        "http://h/`", "http://h/a"}},
      {"refused pattern gives nothing", Numbers("gopher://h/(*)", 1, 3, 2), {}},
  };
  for (const SeriesCase& c : cases) EXPECT_EQ(BatchUrls(c.batch), c.urls) << c.name;
}

// The results show the order of the checks: an unknown scheme without a placeholder is reported as
// NoPlaceholder, so the placeholder is checked before the scheme. An unclosed "(*" counts as no
// placeholder.
TEST(BatchPattern, ChecksInOrder) {
  EXPECT_EQ(CheckBatchPattern(""), BatchCheck::Empty);
  EXPECT_EQ(CheckBatchPattern("gopher://h/file.zip"), BatchCheck::NoPlaceholder);
  EXPECT_EQ(CheckBatchPattern("http://h/file(*"), BatchCheck::NoPlaceholder);
  EXPECT_EQ(CheckBatchPattern("gopher://h/(*)"), BatchCheck::BadScheme);
  // A leading space makes the scheme unknown, so the scheme must start the text.
  EXPECT_EQ(CheckBatchPattern(" http://h/(*)"), BatchCheck::BadScheme);
  // The scheme is matched without regard to case, and the placeholder may sit in the host.
  for (const char* ok : {"mms://h/(*)", "mmst://h/(*)", "http://h/(*)", "FTP://h/(*)",
                         "rtsp://h/(*)", "http://(*).example/x", "HTTPS://h/(*)"}) {
    EXPECT_EQ(CheckBatchPattern(ok), BatchCheck::Ok) << ok;
  }
  // httpx is refused, so a known scheme must be followed at once by "://".
  EXPECT_EQ(CheckBatchPattern("httpx://h/(*)"), BatchCheck::BadScheme);
}

// The preview shows the two fields in the order given (11 before 09), joined by CRLF around "...".
// It is empty for any pattern the checks refuse.
TEST(BatchPattern, PreviewShowsTheFieldsAsGiven) {
  EXPECT_EQ(RefreshPreview(Numbers("http://h/f(*).zip", 11, 9, 2)),
            "http://h/f11.zip\r\n...\r\nhttp://h/f09.zip");
  EXPECT_EQ(RefreshPreview(Letters("ftp://h/(*)", 'a', 'z')), "ftp://h/a\r\n...\r\nftp://h/z");
  EXPECT_EQ(RefreshPreview(Numbers("", 1, 2, 2)), "");
  EXPECT_EQ(RefreshPreview(Numbers("http://h/f.zip", 1, 2, 2)), "");
  EXPECT_EQ(RefreshPreview(Numbers("file://h/(*)", 1, 2, 2)), "");
}

// Padding only: 9999 at width 2 keeps all four digits, width 0 adds none, and any width above 20
// is held to 20 digits.
TEST(BatchPattern, Numbers) {
  EXPECT_EQ(BatchNumber(7, 2), "07");
  EXPECT_EQ(BatchNumber(10, 1), "10");
  EXPECT_EQ(BatchNumber(9999, 2), "9999");
  EXPECT_EQ(BatchNumber(3, 0), "3");
  EXPECT_EQ(BatchNumber(1, 20), "00000000000000000001");
  EXPECT_EQ(BatchNumber(1, 99), "00000000000000000001");
}

// The file name is the last path segment, cut at "?" or "&" and percent-decoded. So %20 becomes a
// space while the parentheses stay, and a trailing slash gives an empty name.
TEST(BatchPattern, FileNames) {
  EXPECT_EQ(BatchFileName("http://h/dir/file09.zip"), "file09.zip");
  EXPECT_EQ(BatchFileName("http://h/get.php?id=3"), "get.php");
  EXPECT_EQ(BatchFileName("http://h/a.bin&x=1?y"), "a.bin");
  EXPECT_EQ(BatchFileName("http://h/?id=3"), "id=3") << "a \"?\" at the start stays and is removed";
  EXPECT_EQ(BatchFileName("http://h/my%20file(1).zip"), "my file(1).zip");
  EXPECT_EQ(BatchFileName("http://h/"), "");
}

// kept says whether PrepareBatchItem returns an item at all; the other fields are checked only
// when it does.
struct ItemCase {
  const char* url;
  bool kept;
  const char* finalUrl;
  const char* fileName;
  const char* user;
  const char* password;
};

TEST(BatchPattern, FurtherAddresses) {
  const ItemCase cases[] = {
      {"http://h/d/f10.zip", true, "http://h/d/f10.zip", "f10.zip", "", ""},
      {"http://ab", true, "http://ab/", "ab", "", ""},
      {"http://a/", true, "http://a/", "", "", ""},
      {"https://h", true, "https://h/", "h", "", ""},
      {"https://h/d/f1.zip", true, "https://h/d/f1.zip", "f1.zip", "", ""},
      {"http://abc/x", true, "http://abc/x", "x", "", ""},
      {"HTTP://h", true, "HTTP://h/", "h", "", ""},
      {"ftp://bob:pw@h/f2.iso", true, "ftp://bob:pw@h/f2.iso", "f2.iso", "bob", "pw"},
      {"ftp://h", true, "ftp://h", "h", "", ""},
      {"mmst://h/s", true, "mmst://h/s", "s", "", ""},
      {"gopher://h/f", false, "", "", "", ""},
      {"", false, "", "", "", ""},
      {"http://:pw@h/f", false, "", "", "", ""},
  };
  for (const ItemCase& c : cases) {
    const std::optional<BatchItem> item = PrepareBatchItem(c.url);
    ASSERT_EQ(item.has_value(), c.kept) << c.url;
    if (!item) continue;
    EXPECT_EQ(item->url, c.finalUrl) << c.url;
    EXPECT_EQ(item->fileName, c.fileName) << c.url;
    EXPECT_EQ(item->user, c.user) << c.url;
    EXPECT_EQ(item->password, c.password) << c.url;
  }
}

// The refusal message is pinned to its exact bytes, so any change to its text or encoding fails
// here.
TEST(BatchPattern, TheRefusalMessage) {
  EXPECT_STREQ(kMessageBadAddress,
               "\xe4\xb8\x8b\xe8\xbd\xbd\xe5\x9c\xb0\xe5\x9d\x80\xe9\x94\x99\xe8\xaf\xaf!");
}

}  // namespace
}  // namespace kestrix
