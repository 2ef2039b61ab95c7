/*
 * Tests URL catching: picking a download address from clipboard text, toggling the
 * clipboard-monitor option, resolving relative links, harvesting links from HTML and from a
 * browser drop fragment, and the browser menu names taken from the current language.
 * TestClipboardText takes the text, the File Type extension list and a callback that reports
 * whether an address is already known; one test plugs a TaskDatabase lookup into it. HarvestLinks
 * returns address/text pairs, and the tests compare their order exactly.
 */
#include "app/url_catching.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/language_file.h"
#include "core/settings.h"
#include "engine/task_database.h"
#include "support/sandbox.h"

namespace kestrix {

// Found by argument-dependent lookup, so failures print the links.
void PrintTo(const HarvestedLink& link, std::ostream* os) {
  *os << "{" << link.address << ", \"" << link.text << "\"}";
}

namespace {

namespace fs = std::filesystem;

TEST(ClipboardTest, SchemesExtensionsAndDuplicates) {
  // Extensions are separated by ';' and matched without regard to case as substrings of this list,
  // so "file.ip" passes because ".IP" occurs inside ".ZIP".
  const std::string types = ".ZIP;.EXE;.BIN;.GZ;.Z;.TAR;.MP3;.RM;.WMA;.ASF;RMVB;";
  struct Case {
    const char* what;
    std::string clipboard;
    std::string fileTypes;
    std::optional<std::string> address;
  };
  // Only the trimmed first line counts, and the scheme must open it: http, https, ftp, mms, mmst
  // and rtsp pass, mmsh does not. Only 1023 bytes of File Type are read, so 1020 ';' plus ".MP3"
  // loses its final "3" and ".mp3" no longer matches.
  const std::vector<Case> cases = {
      {"zip", "http://h.test/a.zip", types, "http://h.test/a.zip"},
      {"ends in ip: substring of .ZIP", "http://h.test/file.ip", types, "http://h.test/file.ip"},
      {"scheme and extension without case", "HTTP://h.test/A.Zip", types, "HTTP://h.test/A.Zip"},
      {"lower-case list", "http://h.test/a.zip", ".zip;", "http://h.test/a.zip"},
      {"first line, trimmed", " \thttp://h.test/a.exe \r\nsecond line", types,
       "http://h.test/a.exe"},
      {"ftp", "ftp://h.test/pub/a.tar", types, "ftp://h.test/pub/a.tar"},
      {"mms", "mms://h.test/live.asf", types, "mms://h.test/live.asf"},
      {"mmst", "mmst://h.test/live.asf", types, "mmst://h.test/live.asf"},
      {"rtsp", "rtsp://h.test/clip.rm", types, "rtsp://h.test/clip.rm"},
      {"mmsh is left to the browser", "mmsh://h.test/live.asf", types, std::nullopt},
      {"https", "https://h.test/a.zip", types, "https://h.test/a.zip"},
      {"https without case", "HTTPS://h.test/A.ZIP", types, "HTTPS://h.test/A.ZIP"},
      {"https with an IPv6 host", "https://[::1]:8443/a.zip", types, "https://[::1]:8443/a.zip"},
      {"no scheme", "h.test/a.zip", types, std::nullopt},
      {"scheme later in the text", "see http://h.test/a.zip", types, std::nullopt},
      {"unwanted extension", "http://h.test/index.html", types, std::nullopt},
      {"ends in a dot", "http://h.test/a.", types, std::nullopt},
      {"no File Type", "http://h.test/a.zip", "", std::nullopt},
      {"no dot at all: the whole text is the extension", "http://h/zip", "HTTP://H/ZIP",
       "http://h/zip"},
      {"only 1023 bytes of File Type", "http://h.test/a.mp3", std::string(1020, ';') + ".MP3",
       std::nullopt},
      {"empty clipboard", "", types, std::nullopt},
  };
  for (const Case& c : cases) {
    // The empty third argument means no known-address check.
    EXPECT_EQ(TestClipboardText(c.clipboard, c.fileTypes, {}), c.address) << c.what;
  }
}

class ClipboardDatabase : public test::Sandbox {};

// The stored address differs from the clipboard only in case and still stops the catch; the
// callback receives the trimmed address as written.
TEST_F(ClipboardDatabase, AddressOfAStoredTaskIsNotCaught) {
  TaskDatabase database;
  ASSERT_TRUE(database.Open(Path("home/default.kxd").string()));
  TaskRecord task;
  task.url = "http://h.test/Known.zip";
  task.id = 42;
  ASSERT_TRUE(database.AddTask(task));

  std::vector<std::string> asked;
  const IsKnownAddress known = [&](std::string_view address) {
    asked.emplace_back(address);
    return database.FindByAddress(address);
  };
  EXPECT_EQ(TestClipboardText("  HTTP://h.test/known.ZIP \n", ".zip", known), std::nullopt);
  EXPECT_EQ(asked, std::vector<std::string>{"HTTP://h.test/known.ZIP"});
  EXPECT_EQ(TestClipboardText("http://h.test/other.zip", ".zip", known), "http://h.test/other.zip");
  // The database is asked only about addresses that passed the other tests.
  EXPECT_EQ(TestClipboardText("http://h.test/other.html", ".zip", known), std::nullopt);
  // The .html address fails the extension test first, so the callback is still asked only twice.
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(ClipboardDatabase, ToggleMonitorClipboard) {
  Settings settings;
  // Clipboard monitoring starts on; each toggle flips the stored option and returns the new state.
  EXPECT_EQ(settings.GetOptionNumber(Option::kMonitorClipboard), 1);
  EXPECT_FALSE(ToggleMonitorClipboard(settings));
  EXPECT_EQ(settings.GetOptionNumber(Option::kMonitorClipboard), 0);
  EXPECT_TRUE(ToggleMonitorClipboard(settings));
  EXPECT_EQ(settings.GetOptionNumber(Option::kMonitorClipboard), 1);
}

TEST(ResolveRelativeAddress, Rules) {
  const std::string page = "http://h.test/a/b/c.htm";
  struct Case {
    std::string base;
    std::string link;
    std::string result;
  };
  // A leading '/' resolves from the host root, ".." never climbs above the host, single quotes
  // around the link are removed, and an empty base or link gives an empty result.
  const std::vector<Case> cases = {
      {page, "d.zip", "http://h.test/a/b/d.zip"},
      {page, "/d.zip", "http://h.test/d.zip"},
      {page, "../d.zip", "http://h.test/a/d.zip"},
      {page, "../../d.zip", "http://h.test/d.zip"},
      {page, "../../../../d.zip", "http://h.test/d.zip"},
      {page, "x/../y.zip", "http://h.test/a/x/y.zip"},
      {page, "/../y.zip", "http://h.test/../y.zip"},
      {page, "'q.zip'", "http://h.test/a/b/q.zip"},
      {"http://host", "d.zip", "http://host/d.zip"},
      {"http://host", "/d.zip", "http://host/d.zip"},
      {"http://host", "../d.zip", "http://host/d.zip"},
      {"http://h.test/dir/", "sub/e.zip", "http://h.test/dir/sub/e.zip"},
      {"https://h.test/a/b/c.htm", "d.zip", "https://h.test/a/b/d.zip"},
      {"https://h.test/a/b/c.htm", "/d.zip", "https://h.test/d.zip"},
      {"https://h.test/a/b/c.htm", "../d.zip", "https://h.test/a/d.zip"},
      {"https://host", "d.zip", "https://host/d.zip"},
      {"", "d.zip", ""},
      {page, "", ""},
      {page, "''", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveRelativeAddress(c.base, c.link), c.result) << c.base << " + " << c.link;
  }
}

TEST(HarvestLinks, SavedPage) {
  // The saved page is read from the fixture directory; the expected links come grouped as script
  // arguments, frames, anchors and images, and images carry the text "Image".
  const std::string html = test::ReadFile(fs::path(KESTRIX_TEST_FIXTURES) / "harvest_page.html");
  ASSERT_FALSE(html.empty());
  const std::string dir = "http://example.test/site/dir/";
  const std::vector<HarvestedLink> expected = {
      // script arguments
      {dir + "popup.htm", ""},
      {"http://cdn.example.test/next.php?id=2", ""},
      {"http://example.test/menu.asp", ""},
      {dir + "help.html", ""},
      // frames
      {dir + "left.html", ""},
      {"http://other.test/right.asp", ""},
      // anchors
      {dir + "files/setup.exe", "Setup program"},
      {"http://example.test/site/up/readme.txt", "Read me"},
      {"http://example.test/root.zip", "Drop"},
      {"ftp://ftp.example.test/pub/tool.tar.gz", "Tool & more"},
      {"http://example.test/get?a=1&b=2", "Query"},
      {dir + "#top", ""},
      // images
      {dir + "images/logo.gif", "Image"},
      {"http://img.test/pic.jpg", "Image"},
  };
  EXPECT_EQ(HarvestLinks(html, dir + "page.htm", "Drop"), expected);
}

TEST(HarvestLinks, HttpsAddressesAreTakenAsTheyAre) {
  const std::string page = "https://h.test/p/index.htm";
  const std::string html =
      "<script>open('https://cdn.test/next.php');</script>"
      "<frameset><frame src=\"https://f.test/left.html\"></frameset>"
      "<a href=\"https://dl.test/a.zip\">A file</a>"
      "<a href=\"b.zip\">Beside</a>"
      "<img src=\"https://img.test/x.gif\">";
  // https links are kept unchanged, and a relative link is resolved against the https page.
  EXPECT_EQ(HarvestLinks(html, page, "t"),
            (std::vector<HarvestedLink>{{"https://cdn.test/next.php", ""},
                                        {"https://f.test/left.html", ""},
                                        {"https://dl.test/a.zip", "A file"},
                                        {"https://h.test/p/b.zip", "Beside"},
                                        {"https://img.test/x.gif", "Image"}}));
  // A url= value inside a meta content attribute is harvested too.
  EXPECT_EQ(HarvestLinks("<meta content=\"0; url=https://u.test/get.zip\">", page, "t"),
            (std::vector<HarvestedLink>{{"https://u.test/get.zip", ""}}));
}

TEST(HarvestLinks, UrlValuesOnlyWhenFewLinks) {
  const std::string page = "http://h.test/p/index.htm";
  const std::string few =
      "<meta http-equiv=\"refresh\" content=\"0; URL=files/get.zip\">"
      "<a href=\"one.zip\">One file</a>";
  // The meta URL comes after the other links, and only while they are few: with one anchor it is
  // kept, but with five images added the six links leave it out.
  EXPECT_EQ(HarvestLinks(few, page, "t"),
            (std::vector<HarvestedLink>{{"http://h.test/p/one.zip", "One file"},
                                        {"http://h.test/p/files/get.zip", ""}}));

  std::string many;
  for (int i = 0; i < 5; ++i) many += "<img src=\"i" + std::to_string(i) + ".gif\">";
  const std::vector<HarvestedLink> links = HarvestLinks(many + few, page, "t");
  EXPECT_EQ(links.size(), 6u);
  for (const HarvestedLink& link : links) EXPECT_NE(link.address, "http://h.test/p/files/get.zip");

  // Short values are not links.
  EXPECT_TRUE(HarvestLinks("<x url=> <y url= z.zip>", "http://h/", "t").empty());
}

TEST(HarvestLinks, AtMostHundredScriptBlocks) {
  std::string html;
  // 101 script blocks are written, but only the first 100 are scanned, so the last link comes from
  // p99.
  for (int i = 0; i < 101; ++i) html += "<script>f('p" + std::to_string(i) + ".htm')</script>";
  const std::vector<HarvestedLink> links = HarvestLinks(html, "http://h.test/", "");
  ASSERT_EQ(links.size(), 100u);
  EXPECT_EQ(links.back().address, "http://h.test/p99.htm");
  // An unclosed block ends the scan of scripts.
  EXPECT_TRUE(HarvestLinks("<script>f('a.htm')", "http://h.test/", "").empty());
}

TEST(HarvestLinks, DropFragmentFromABrowser) {
  // The drop uses the HTML clipboard format: header lines, then a SourceURL line giving the page
  // address that relative anchors in the fragment are resolved against.
  const std::string drop =
      "Version:0.9\r\nStartHTML:00000097\r\nEndHTML:00000250\r\n"
      "SourceURL:http://shop.test/list/page.html\r\n"
      "<html><body><!--StartFragment--><a href=\"a.zip\">A</a> <a href=\"b.zip\">Bee</a> "
      "<a href=\"http://mirror.test/c.zip\">See file</a><!--EndFragment--></body></html>";
  const std::string page = HtmlFormatSourceUrl(drop);
  EXPECT_EQ(page, "http://shop.test/list/page.html");
  EXPECT_EQ(HarvestLinks(drop, page, "link"),
            (std::vector<HarvestedLink>{{"http://shop.test/list/a.zip", "link"},
                                        {"http://shop.test/list/b.zip", "Bee"},
                                        {"http://mirror.test/c.zip", "See file"}}));
  // An empty SourceURL value, or no SourceURL line at all, gives an empty address.
  EXPECT_EQ(HtmlFormatSourceUrl("SourceURL:"), "");
  EXPECT_EQ(HtmlFormatSourceUrl("Version:0.9\r\nStartHTML:1\r\n"), "");
}

TEST(BrowserMenu, NamesFromTheLanguage) {
  const BrowserMenuNames names = CurrentBrowserMenuNames();
  // Without a loaded language, both menu names are "Not found".
  EXPECT_EQ(names.oneLink, "Not found");
  EXPECT_EQ(names.allLinks, "Not found");
  auto language = std::make_shared<LanguageFile>();
  ASSERT_TRUE(language->LoadText("[IEMenu]\n1000=One\n1001=All\n"));
  SetCurrentLanguage(language);
  EXPECT_EQ(CurrentBrowserMenuNames().oneLink, "One");
  EXPECT_EQ(CurrentBrowserMenuNames().allLinks, "All");
  // This test has no fixture teardown, so it clears the global language itself.
  SetCurrentLanguage(nullptr);
}

}  // namespace
}  // namespace kestrix
