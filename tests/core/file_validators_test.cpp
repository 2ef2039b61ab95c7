#include "core/file_validators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrix {
namespace {

FileValidators Http(std::string etag, std::string lastModified, int64_t size = -1) {
  FileValidators v;
  v.etag = std::move(etag);
  v.lastModified = std::move(lastModified);
  v.size = size;
  return v;
}

FileValidators Ftp(std::string mdtm, int64_t size) {
  FileValidators v;
  v.mdtm = std::move(mdtm);
  v.size = size;
  return v;
}

TEST(FileValidators, ChangeTable) {
  const std::string monday = "Mon, 07 Dec 2026 10:00:00 GMT";
  const std::string tuesday = "Tue, 08 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* name;
    FileValidators kept;
    FileValidators now;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"same ETag", Http("\"a\"", monday, 10), Http("\"a\"", monday, 10), ""},
      {"other ETag", Http("\"a\"", "", 10), Http("\"b\"", "", 10), "ETag \"a\" -> \"b\""},
      // The server's own name of the version wins over its dates.
      {"same ETag, other date", Http("\"a\"", monday), Http("\"a\"", tuesday), ""},
      {"weak and strong form of one tag", Http("W/\"a\"", ""), Http("\"a\"", ""), ""},
      {"other date, no ETag", Http("", monday), Http("", tuesday),
       "Last-Modified " + monday + " -> " + tuesday},
      {"ETag on one side only: the dates", Http("\"a\"", monday), Http("", tuesday),
       "Last-Modified " + monday + " -> " + tuesday},
      {"other size", Http("\"a\"", "", 10), Http("\"a\"", "", 11), "size 10 -> 11"},
      {"size unknown now", Http("", "", 10), Http("", "", -1), ""},
      {"nothing kept", FileValidators{}, Http("\"b\"", tuesday, 5), ""},
      {"nothing sent", Http("\"a\"", monday, 5), FileValidators{}, ""},
      {"same MDTM", Ftp("20261207100000", 9), Ftp("20261207100000", 9), ""},
      {"other MDTM, same size", Ftp("20261207100000", 9), Ftp("20261208100000", 9),
       "MDTM 20261207100000 -> 20261208100000"},
      {"no MDTM now, other size", Ftp("20261207100000", 9), Ftp("", 8), "size 9 -> 8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidatorChange(c.kept, c.now), c.change) << c.name;
  }
  EXPECT_EQ(VersionChangedText("size 9 -> 8"),
            "The file changed on the server (size 9 -> 8), the download starts over from zero!");
}

TEST(FileValidators, KeptInTheTasksExtras) {
  TaskExtras extras{{"comment", "kept"}, {extra_name::kMdtm, "old"}};
  WriteValidators(Http("\"a\"", "Mon, 07 Dec 2026 10:00:00 GMT", 1234), extras);
  EXPECT_EQ(ReadValidators(extras), Http("\"a\"", "Mon, 07 Dec 2026 10:00:00 GMT", 1234));
  EXPECT_EQ(extras.at("comment"), "kept");
  EXPECT_FALSE(extras.contains(extra_name::kMdtm));  // replaced as a whole
  WriteValidators(FileValidators{}, extras);
  EXPECT_EQ(extras, (TaskExtras{{"comment", "kept"}}));
  EXPECT_EQ(ReadValidators({{extra_name::kSize, "12x"}}).size, -1);
  EXPECT_EQ(ReadValidators({{extra_name::kSize, "-5"}}).size, -1);
}

TEST(FileValidators, OnlyAStrongTagWithoutControlBytesGoesIntoIfRange) {
  EXPECT_EQ(IfRangeTag(Http("\"a\"", "")), "\"a\"");
  EXPECT_EQ(IfRangeTag(Http("W/\"a\"", "")), "");
  EXPECT_EQ(IfRangeTag(Http("\"a\"\rX-Injected: 1", "")), "");
  EXPECT_EQ(IfRangeTag(Http("", "Mon, 07 Dec 2026 10:00:00 GMT")), "");
}

}  // namespace
}  // namespace kestrix
