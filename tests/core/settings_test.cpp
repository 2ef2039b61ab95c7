/*
 * Tests Settings against a copy of its 67-option table: option numbers, kinds and defaults, the
 * XML file LoadOptions reads, the byte-exact layout SaveOptions writes, and single stores that
 * rewrite one item in place. Each fixture test runs in its own sandbox directory whose home
 * subdirectory holds Option.xml. The load tests cover broken, foreign and hand-edited files, the
 * type attribute choosing the setter, corrections of out-of-range values and the .bad copy of an
 * unreadable file. The rest cover unwritable paths, concurrent readers and batch stores that must
 * match single stores byte for byte.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"

namespace kestrix {
namespace {

// One option as the table should hold it. Numeric options carry their default in number and string
// options in text, and a null text marks the default built from the profile directory.
struct Row {
  const char* name;
  bool numeric;
  int32_t number;
  const char* text;
};

// The option table as the settings file and every other module know it, in number order.
const std::vector<Row> kExpected = {
    {"Start Minimize", true, 0, ""},
    {"Error Stop", true, 1, ""},
    {"Auto Save List", true, 1, ""},
    {"Save List Timer", false, 0, "20"},
    {"Save Data Per Bytes", true, 1, ""},
    {"Save Data Per Bytes Value", false, 0, "64"},
    {"Auto Backup Database", true, 1, ""},
    {"Min Segment Size", true, 200, ""},
    {"Database Path", false, 0, nullptr},  // profile directory + "default.tre"
    {"Shut Down When Done", true, 0, ""},
    {"Hung Up When Done", true, 0, ""},
    {"Link Timeout", false, 0, "90"},
    {"Data Timeout", false, 0, "90"},
    {"Retry Delay", false, 0, "5"},
    {"Max Jobs", false, 0, "3"},
    {"Max Retries", false, 0, "99"},
    {"Always Retry", true, 1, ""},
    {"Stop Retry99", true, 1, ""},
    {"Network Type", true, 7, ""},
    {"Network Bandwidth", true, 2480000, ""},
    {"Band Limit Width", true, 50000, ""},
    {"Band Limit Share", true, 8000, ""},
    {"Limit Speed Type", true, 0, ""},
    {"Send Referrer", true, 1, ""},
    {"User Agent", true, 0, ""},
    {"Ftp Anonymous Mail", false, 0, "kestrix@localhost"},
    {"Scale", true, 100, ""},
    {"Forecolour", true, 0x00FF00, ""},
    {"Backcolour", true, 0, ""},
    {"server back colour", true, 0xFFE7E7, ""},
    {"error back colour", true, 0xCEC3FF, ""},
    {"command back colour", true, 0xEFEFAD, ""},
    {"state back colour", true, 0x9CFB9C, ""},
    {"server txt colour", true, 0, ""},
    {"error txt colour", true, 0x00008C, ""},
    {"command txt colour", true, 0x8C0000, ""},
    {"state txt colour", true, 0x009200, ""},
    {"Block Size", true, 4, ""},
    {"Monitor Clipboard", true, 1, ""},
    {"Monitor File Type", false, 0,
     ".ZIP;.EXE;.BIN;.GZ;.Z;.TAR;.ARJ;.LZH;.MP3;.RAR;.RM;.WMA;.WMV;.AVI;.RMVB;.ASF;.ISO;.7Z;.XZ;."
     "ZST;"
     ".DEB;.RPM;.APPIMAGE;.MP4;.MKV;.WEBM;"},
    {"Default split count", true, 5, ""},
    {"Default download can play", true, 1, ""},
    {"Default start style", true, 1, ""},
    {"Default Referrer adress", false, 0, ""},
    {"Default login to server", true, 0, ""},
    {"Default user name", false, 0, ""},
    {"Default pass word", false, 0, ""},
    {"Default category", true, 2, ""},
    {"Default save path", false, 0, ""},
    {"Default Language", false, 0, ""},
    {"Drop Zone Display", true, 1, ""},
    {"Display in KB", true, 0, ""},
    {"Display Grid", true, 0, ""},
    {"Delete uncomplete file", true, 1, ""},
    {"Delete complete file", true, 0, ""},
    {"Drag Window Transparent", true, 1, ""},
    {"Monitor download Confirm", true, 1, ""},
    {"Default Proxy", true, 0, ""},
    {"Max Upload Speed", true, 0, ""},
    {"Listen Port", true, 19540, ""},
    {"To be the default bt tools", true, 0, ""},
    {"Start Maximize", true, 0, ""},
    {"Delete no recycle", true, 0, ""},
    {"Delete task on finish", true, 0, ""},
    {"Block back color", true, 0xC6C3C6, ""},
    {"Block Image File Name", false, 0, ""},
    {"No Progress Time-out", false, 0, "300"},
};

// Gives each test its own directory. Option.xml lives in its home subdirectory, the same file
// LoadOptions opens when called with no argument.
class SettingsTest : public test::Sandbox {
 protected:
  std::filesystem::path OptionFile() const { return Dir() / "home" / "Option.xml"; }
  std::string DatabaseDefault() const { return (Dir() / "home" / "default.tre").string(); }

  // The file SaveOptions must write for the values in `rows` (texts already encoded).
  static std::string Layout(const std::vector<std::pair<std::string, std::string>>& values) {
    // Header and footer lines end in CR LF. An item with an empty value becomes a self-closing
    // element.
    std::string text = "<Kestrix>\r\n<Settings>\r\n";
    for (std::size_t i = 0; i < kExpected.size(); ++i) {
      const std::string type = kExpected[i].numeric ? "numeric" : "string";
      const std::string& value = values[i].second;
      text += "<Item name=\"" + values[i].first + "\" type=\"" + type + "\"";
      text += value.empty() ? "/>\r\n" : ">" + value + "</Item>\r\n";
    }
    return text + "</Settings>\r\n</Kestrix>\r\n";
  }

  // Builds the name/value pairs of a freshly defaulted Settings: numbers as decimal text, texts as
  // given, and the database path resolved inside the sandbox.
  std::vector<std::pair<std::string, std::string>> DefaultValues() const {
    std::vector<std::pair<std::string, std::string>> values;
    for (const Row& row : kExpected) {
      std::string value = row.numeric ? std::to_string(row.number)
                          : row.text  ? row.text
                                      : DatabaseDefault();
      values.emplace_back(row.name, value);
    }
    return values;
  }

  // Returns kExpected.size() when the name is absent.
  static std::size_t IndexOf(const char* name) {
    for (std::size_t i = 0; i < kExpected.size(); ++i) {
      if (std::string(kExpected[i].name) == name) return i;
    }
    return kExpected.size();
  }
};

TEST_F(SettingsTest, TableNamesKindsAndDefaults) {
  ASSERT_EQ(kExpected.size(), static_cast<std::size_t>(kOptionCount));
  auto table = OptionTable();
  Settings settings;
  for (std::size_t i = 0; i < kExpected.size(); ++i) {
    const Row& row = kExpected[i];
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(table[i].name, row.name);
    EXPECT_LT(std::string(row.name).size(), 32u) << "names fit the 32-byte field";
    EXPECT_EQ(table[i].kind, row.numeric ? OptionKind::kNumeric : OptionKind::kString);
    // Option numbers start at 1. Row 0, Start Minimize, is number 1, and FindOption maps that
    // number back to the same table entry.
    EXPECT_EQ(OptionNumber(row.name), static_cast<int>(i + 1));
    EXPECT_EQ(FindOption(static_cast<int>(i + 1)), &table[i]);
    if (row.numeric) {
      EXPECT_EQ(settings.GetOptionNumber(row.name), row.number);
      // Getters do not convert between kinds: a numeric option reads as empty text and a string
      // option as number 0.
      EXPECT_EQ(settings.GetOptionString(row.name), "");
    } else {
      EXPECT_EQ(settings.GetOptionString(row.name), row.text ? row.text : DatabaseDefault());
      EXPECT_EQ(settings.GetOptionNumber(row.name), 0);
    }
    const Option option = static_cast<Option>(i + 1);
    EXPECT_EQ(settings.GetOptionString(option), settings.GetOptionString(row.name));
    EXPECT_EQ(settings.GetOptionNumber(option), settings.GetOptionNumber(row.name));
    EXPECT_EQ(settings.ChangedAt(option), 0) << "defaults are not stores";
  }
  // Names are matched exactly, so a different case or a trailing space gives 0, which is no
  // option.
  EXPECT_EQ(OptionNumber("max jobs"), 0) << "names are case-sensitive";
  EXPECT_EQ(OptionNumber("Max Jobs "), 0);
  EXPECT_EQ(OptionNumber(""), 0);
  EXPECT_EQ(FindOption(0), nullptr);
  EXPECT_EQ(FindOption(68), nullptr);
  EXPECT_EQ(settings.GetOptionString("No Such Option"), "");
  EXPECT_EQ(settings.GetOptionNumber("No Such Option"), 0);
  EXPECT_FALSE(settings.SetOptionString("No Such Option", "x"));
  // A setter given an unknown name fails and stores nothing, so Max Jobs stays at 3.
  EXPECT_FALSE(settings.SetOptionNumber("max jobs", 4));
  EXPECT_EQ(settings.GetOptionString(Option::kMaxJobs), "3");
  // The last enumerator equals the option count, which ties the enum to the table.
  EXPECT_EQ(static_cast<int>(Option::kNoProgressTimeout), kOptionCount);
  EXPECT_EQ(kLineSpeeds[7], 512000);
  EXPECT_EQ(kLineSpeeds[8], 187500);
}

// Leading white space is skipped and one sign is read. Digits stop at the first other character,
// so 3.9 gives 3. Results past the int32 range clamp to its ends, so 99999999999 gives 2147483647.
// A space between the sign and the digits yields 0.
TEST(AtoiText, Table) {
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"20", 20},
      {"  42abc", 42},
      {"-7", -7},
      {"+8", 8},
      {"", 0},
      {"abc", 0},
      {"- 5", 0},
      {"\t\n 9", 9},
      {"007", 7},
      {"2147483647", 2147483647},
      {"99999999999", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"-99999999999", -2147483647 - 1},
      {"3.9", 3},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(AtoiText(text), value) << text;
}

TEST_F(SettingsTest, MissingFileKeepsDefaults) {
  Settings settings;
  // No path is known yet, so this store changes only memory, and SetDefaultOptions then puts
  // Listen Port back to 19540.
  settings.SetOptionNumber("Listen Port", 1);  // no file named yet: memory only
  EXPECT_TRUE(settings.OptionsPath().empty());
  settings.SetDefaultOptions();
  // A failed load still records the path, and the later store uses it to create the file.
  EXPECT_FALSE(settings.LoadOptions(OptionFile()));
  EXPECT_FALSE(settings.LoadError().empty());
  EXPECT_EQ(settings.OptionsPath(), OptionFile());
  EXPECT_EQ(settings.GetOptionString("Max Jobs"), "3");
  EXPECT_EQ(settings.GetOptionAtoi("Max Jobs"), 3);
  EXPECT_EQ(settings.GetOptionNumber("Listen Port"), 19540);
  EXPECT_EQ(settings.GetOptionString("Database Path"), DatabaseDefault());
  EXPECT_FALSE(std::filesystem::exists(OptionFile())) << "loading writes nothing";

  // The first store creates a document with just that item; SaveOptions then writes all.
  ASSERT_TRUE(settings.SetOptionNumber("Scale", 150));
  EXPECT_EQ(test::ReadFile(OptionFile()),
            "<Kestrix>\r\n<Settings>\r\n<Item name=\"Scale\" type=\"numeric\">150</Item>\r\n"
            "</Settings>\r\n</Kestrix>\r\n");
  // ChangedAt turns nonzero only through a store, unlike the defaults checked in the table test.
  EXPECT_NE(settings.ChangedAt(Option::kScale), 0);
  ASSERT_TRUE(settings.SaveOptions());
  auto values = DefaultValues();
  values[IndexOf("Scale")].second = "150";
  EXPECT_EQ(test::ReadFile(OptionFile()), Layout(values));
}

TEST_F(SettingsTest, LoadFromTheProfileDirectory) {
  test::WriteFile(OptionFile(),
                  "<Kestrix><Settings><Item name=\"Max Jobs\" type=\"string\">6</Item>"
                  "</Settings></Kestrix>");
  Settings settings;
  // Called with no argument, LoadOptions reads home/Option.xml in the sandbox. The string-typed
  // item fills Max Jobs, read back as a number through GetOptionAtoi.
  ASSERT_TRUE(settings.LoadOptions());
  EXPECT_EQ(settings.OptionsPath(), OptionFile());
  EXPECT_EQ(settings.GetOptionAtoi(Option::kMaxJobs), 6);
  // A file written before an option existed leaves that option at its default.
  EXPECT_EQ(settings.GetOptionString(Option::kNoProgressTimeout), "300");
}

TEST_F(SettingsTest, SaveOptionsLayoutIsByteExact) {
  Settings settings;
  settings.SetOptionsPath(OptionFile());
  // A fresh Settings with only a path set writes every option at its default.
  ASSERT_TRUE(settings.SaveOptions());
  const std::string text = test::ReadFile(OptionFile());
  EXPECT_EQ(text, Layout(DefaultValues()));

  // Lines 1 to 71, every one ended by CR LF, no declaration, no indentation.
  std::vector<std::string> lines;
  std::size_t from = 0;
  // Splits the text on CR LF. from ends at text.size() only if the file ends with CR LF and holds
  // nothing after it.
  for (std::size_t at; (at = text.find("\r\n", from)) != std::string::npos; from = at + 2) {
    lines.push_back(text.substr(from, at - from));
  }
  EXPECT_EQ(from, text.size());
  // Two opening lines, 67 items and two closing lines make 71.
  ASSERT_EQ(lines.size(), 71u);
  EXPECT_EQ(lines[0], "<Kestrix>");
  EXPECT_EQ(lines[1], "<Settings>");
  EXPECT_EQ(lines[2], "<Item name=\"Start Minimize\" type=\"numeric\">0</Item>");
  // String options whose default is empty are written as self-closing items.
  EXPECT_EQ(lines[47], "<Item name=\"Default user name\" type=\"string\"/>");
  EXPECT_EQ(lines[67], "<Item name=\"Block Image File Name\" type=\"string\"/>");
  EXPECT_EQ(lines[68], "<Item name=\"No Progress Time-out\" type=\"string\">300</Item>");
  EXPECT_EQ(lines[69], "</Settings>");
  EXPECT_EQ(lines[70], "</Kestrix>");
  // The first LF belongs to the first CR LF, so no bare LF comes before it.
  EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
  // Of all permission bits, only owner read and owner write may be set.
  EXPECT_EQ(std::filesystem::status(OptionFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
      << "the file may hold a password";

  // A fresh store of the whole table reads back unchanged.
  Settings again;
  ASSERT_TRUE(again.LoadOptions(OptionFile()));
  EXPECT_EQ(test::ReadFile(OptionFile()), text) << "loading a clean file rewrites nothing";
  for (const Row& row : kExpected) {
    EXPECT_EQ(again.GetOptionString(row.name), settings.GetOptionString(row.name)) << row.name;
    EXPECT_EQ(again.GetOptionNumber(row.name), settings.GetOptionNumber(row.name)) << row.name;
  }
}

TEST_F(SettingsTest, SingleStoreReplacesOneItemInPlace) {
  Settings settings;
  settings.SetOptionsPath(OptionFile());
  ASSERT_TRUE(settings.SaveOptions());
  // After a full save, one store changes only the Scale item and leaves every other byte as
  // SaveOptions wrote it.
  ASSERT_TRUE(settings.SetOptionNumber(Option::kScale, 150));
  auto values = DefaultValues();
  values[IndexOf("Scale")].second = "150";
  EXPECT_EQ(test::ReadFile(OptionFile()), Layout(values));

  // A string option: the type word follows the setter, the text is encoded.
  ASSERT_TRUE(settings.SetOptionString("Monitor File Type", ".ZIP;R&D;<x>;\"q\""));
  // &, < and > are escaped in element text, while the double quote is written as it is.
  values[IndexOf("Monitor File Type")].second = ".ZIP;R&amp;D;&lt;x&gt;;\"q\"";
  EXPECT_EQ(test::ReadFile(OptionFile()), Layout(values));

  Settings reread;
  ASSERT_TRUE(reread.LoadOptions(OptionFile()));
  EXPECT_EQ(reread.GetOptionString("Monitor File Type"), ".ZIP;R&D;<x>;\"q\"");
  EXPECT_EQ(reread.GetOptionNumber("Scale"), 150);
}

TEST_F(SettingsTest, StoreKeepsForeignBytesOfAHandWrittenFile) {
  const std::string head = "<?xml version=\"1.0\"?>\n<!-- edited by hand -->\n";
  // The declaration, the XML comment, the indentation, the single-quoted attributes and the
  // unknown item are all foreign to the layout SaveOptions writes.
  test::WriteFile(OptionFile(), head +
                                    "<Kestrix>\n  <Settings>\n"
                                    "    <Item name='Max Jobs' type='string'>4</Item>\n"
                                    "    <Item name=\"Old Option\" type=\"string\">x</Item>\n"
                                    "  </Settings>\n</Kestrix>\n");
  Settings settings;
  ASSERT_TRUE(settings.LoadOptions(OptionFile()));
  ASSERT_TRUE(settings.SetOptionString("Max Jobs", "8"));
  ASSERT_TRUE(settings.SetOptionNumber("Block Size", 16));
  // The existing Max Jobs item keeps its quoting and only its text changes. Block Size, absent
  // before, is appended as a new CR LF line after the last item, ahead of the indentation of
  // </Settings>.
  EXPECT_EQ(test::ReadFile(OptionFile()),
            head +
                "<Kestrix>\n  <Settings>\n"
                "    <Item name='Max Jobs' type='string'>8</Item>\n"
                "    <Item name=\"Old Option\" type=\"string\">x</Item>\n"
                "<Item name=\"Block Size\" type=\"numeric\">16</Item>\r\n"
                "  </Settings>\n</Kestrix>\n");
}

// loaded is the expected result of LoadOptions, and maxJobs and scale are what the two options
// hold afterwards.
struct LoadCase {
  const char* what;
  std::string file;
  bool loaded;
  std::string maxJobs;  // "Max Jobs" afterwards
  int32_t scale;        // "Scale" afterwards
};

TEST_F(SettingsTest, LoadOfGoodAndBadFiles) {
  // 3 << 20 is 3145728 bytes, a text far longer than any default, which must come back whole.
  const std::string huge(3 << 20, 'x');
  // Text that does not parse makes the load fail and keeps every default. A parseable file loads
  // even when nothing in it applies: another root, no Settings element, a name in the wrong case
  // or a missing name. Items match by their name attribute whatever their tag. Numeric text goes
  // through AtoiText, so " 12px" is 12 and "abc" or an empty item is 0. The type attribute picks
  // the setter, and a repeated name keeps its last value.
  const std::vector<LoadCase> cases = {
      {"empty file", "", false, "3", 100},
      {"only white space", " \r\n\t", false, "3", 100},
      {"binary garbage", std::string("\x00\xFF\x01<\x80", 5), false, "3", 100},
      {"unclosed root", "<Kestrix><Settings><Item name=\"Max Jobs\" type=\"string\">5</Item>",
       false, "3", 100},
      {"mismatched tags", "<Kestrix><Settings></Kestrix></Settings>", false, "3", 100},
      {"truncated item", "<Kestrix><Settings><Item name=\"Max Jobs\" type=\"string\">5</It", false,
       "3", 100},
      {"other root",
       "<Options><Settings><Item name=\"Max Jobs\" type=\"string\">5</Item>"
       "</Settings></Options>",
       true, "3", 100},
      {"no Settings", "<Kestrix><Item name=\"Max Jobs\" type=\"string\">5</Item></Kestrix>", true,
       "3", 100},
      {"string item",
       "<Kestrix><Settings><Item name=\"Max Jobs\" type=\"string\">5</Item>"
       "</Settings></Kestrix>",
       true, "5", 100},
      {"name in lower case",
       "<Kestrix><Settings><Item name=\"max jobs\" type=\"string\">5</Item>"
       "</Settings></Kestrix>",
       true, "3", 100},
      {"unknown name",
       "<Kestrix><Settings><Item name=\"Frobnicate\" type=\"numeric\">5</Item>"
       "<Item name=\"Scale\" type=\"numeric\">90</Item></Settings></Kestrix>",
       true, "3", 90},
      {"any tag counts",
       "<Kestrix><Settings><Option name=\"Scale\" type=\"numeric\">70</Option>"
       "</Settings></Kestrix>",
       true, "3", 70},
      {"numeric with junk",
       "<Kestrix><Settings><Item name=\"Scale\" type=\"numeric\"> 12px</Item>"
       "</Settings></Kestrix>",
       true, "3", 12},
      {"numeric without digits",
       "<Kestrix><Settings><Item name=\"Scale\" type=\"numeric\">abc</Item></Settings></Kestrix>",
       true, "3", 0},
      {"empty numeric",
       "<Kestrix><Settings><Item name=\"Scale\" type=\"numeric\"/>"
       "</Settings></Kestrix>",
       true, "3", 0},
      {"missing name", "<Kestrix><Settings><Item type=\"numeric\">5</Item></Settings></Kestrix>",
       true, "3", 100},
      {"type decides the setter",
       "<Kestrix><Settings><Item name=\"Max Jobs\" type=\"numeric\">9</Item></Settings></Kestrix>",
       true, "3", 100},
      {"later duplicate wins",
       "<Kestrix><Settings><Item name=\"Scale\" type=\"numeric\">1</Item>"
       "<Item name=\"Scale\" type=\"numeric\">2</Item></Settings></Kestrix>",
       true, "3", 2},
  };
  // Each case starts from a fresh file and a fresh Settings. Listen Port, named in no case, must
  // stay at its default throughout.
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(OptionFile());
    test::WriteFile(OptionFile(), c.file);
    Settings settings;
    EXPECT_EQ(settings.LoadOptions(OptionFile()), c.loaded);
    // LoadError is empty exactly when the load succeeded.
    EXPECT_EQ(settings.LoadError().empty(), c.loaded);
    EXPECT_EQ(settings.GetOptionString("Max Jobs"), c.maxJobs);
    EXPECT_EQ(settings.GetOptionNumber("Scale"), c.scale);
    EXPECT_EQ(settings.GetOptionNumber("Listen Port"), 19540);
  }

  // Texts as the document gives them, in a free text option ("Max Jobs" would be corrected
  // to a number).
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"&lt;&#x4E2D;&amp;", "<\xE4\xB8\xAD&"}, {"<![CDATA[<7>]]>", "<7>"}, {huge, huge}};
  // Entity references, a numeric character reference (turned into its UTF-8 bytes) and a CDATA
  // section all come back as plain text.
  for (const auto& [xml, text] : texts) {
    SCOPED_TRACE(xml.substr(0, 40));
    test::WriteFile(OptionFile(),
                    "<Kestrix><Settings><Item name=\"Default Referrer adress\" type=\"string\">" +
                        xml + "</Item></Settings></Kestrix>");
    Settings settings;
    EXPECT_TRUE(settings.LoadOptions(OptionFile()));
    EXPECT_TRUE(settings.GetOptionString("Default Referrer adress") == text);
  }
}

TEST_F(SettingsTest, TypeAttributeDecidesTheSetter) {
  test::WriteFile(OptionFile(),
                  "<Kestrix><Settings>\r\n"
                  "<Item name=\"Max Jobs\" type=\"numeric\">9</Item>\r\n"
                  "<Item name=\"Scale\" type=\"string\">42</Item>\r\n"
                  "</Settings></Kestrix>");
  Settings settings;
  ASSERT_TRUE(settings.LoadOptions(OptionFile()));
  // Max Jobs typed numeric lands in its number slot as 9, while its string value stays at the
  // default 3. Scale typed string is the mirror case.
  EXPECT_EQ(settings.GetOptionString("Max Jobs"), "3");
  EXPECT_EQ(settings.GetOptionNumber("Max Jobs"), 9);
  EXPECT_EQ(settings.GetOptionNumber("Scale"), 100);
  EXPECT_EQ(settings.GetOptionString("Scale"), "42");
  // A later SaveOptions writes each option by its own kind again.
  ASSERT_TRUE(settings.SaveOptions());
  const std::string text = test::ReadFile(OptionFile());
  // So the cross-kind values 9 and 42 are dropped from the file, and each option's own-kind value
  // is written.
  EXPECT_NE(text.find("<Item name=\"Max Jobs\" type=\"string\">3</Item>\r\n"), std::string::npos);
  EXPECT_NE(text.find("<Item name=\"Scale\" type=\"numeric\">100</Item>\r\n"), std::string::npos);
}

TEST_F(SettingsTest, OutOfRangeValuesAreCorrectedOnLoadAndReportedOnce) {
  struct Case {
    const char* name;
    const char* stored;
    const char* loaded;  // nullptr: as stored, no correction
  };
  // Max Jobs, Link Timeout and Data Timeout must be at least 1. Retry Delay, Max Retries and No
  // Progress Time-out must be at least 0. An empty Max Jobs reads as 0 and is raised to 1.
  const Case cases[] = {
      {"Max Jobs", "0", "1"},
      {"Max Jobs", "-4", "1"},
      {"Max Jobs", "", "1"},
      {"Max Jobs", "2", nullptr},
      {"Link Timeout", "0", "1"},
      {"Data Timeout", "-1", "1"},
      {"Data Timeout", "1", nullptr},
      {"Retry Delay", "-5", "0"},
      {"Retry Delay", "0", nullptr},
      {"Max Retries", "-1", "0"},
      {"No Progress Time-out", "-3", "0"},
      {"No Progress Time-out", "0", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.stored);
    test::WriteFile(OptionFile(), std::string("<Kestrix><Settings>\r\n<Item name=\"") + c.name +
                                      "\" type=\"string\">" + c.stored +
                                      "</Item>\r\n</Settings></Kestrix>");
    Settings settings;
    // Each correction is also printed to stderr, one line per note.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(settings.LoadOptions(OptionFile()));
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(settings.GetOptionString(c.name), c.loaded ? c.loaded : c.stored);
    const std::vector<std::string> notes = settings.Corrections();
    if (!c.loaded) {
      EXPECT_TRUE(notes.empty());
      EXPECT_EQ(trace, "");
      continue;
    }
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find(c.name), std::string::npos) << notes[0];
    // The stderr trace is exactly the one note followed by a newline.
    EXPECT_EQ(trace, notes[0] + "\n");
    // The sane value was stored back: the next start finds nothing to correct.
    Settings again;
    ASSERT_TRUE(again.LoadOptions(OptionFile()));
    EXPECT_EQ(again.GetOptionString(c.name), c.loaded);
    EXPECT_TRUE(again.Corrections().empty());
  }
}

TEST_F(SettingsTest, UnknownTypeIsReadAsStringWithATrace) {
  test::WriteFile(OptionFile(),
                  "<Kestrix>\r\n<Settings>\r\n"
                  "<Item name=\"Max Jobs\" type=\"bool\">7</Item>\r\n"
                  "<Item name=\"Retry Delay\">2</Item>\r\n"
                  "</Settings>\r\n</Kestrix>\r\n");
  Settings settings;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(settings.LoadOptions(OptionFile()));
  const std::string trace = testing::internal::GetCapturedStderr();
  // One trace line per item in file order. A missing type attribute shows as empty quotes.
  EXPECT_EQ(trace,
            "Unknown option type 'bool' for item 'Max Jobs', assuming string\n"
            "Unknown option type '' for item 'Retry Delay', assuming string\n");
  EXPECT_EQ(settings.GetOptionString("Max Jobs"), "7");
  EXPECT_EQ(settings.GetOptionString("Retry Delay"), "2");
  // The stores of the load rewrote the items with the type word of their setter.
  EXPECT_EQ(test::ReadFile(OptionFile()),
            "<Kestrix>\r\n<Settings>\r\n"
            "<Item name=\"Max Jobs\" type=\"string\">7</Item>\r\n"
            "<Item name=\"Retry Delay\" type=\"string\">2</Item>\r\n"
            "</Settings>\r\n</Kestrix>\r\n");
}

TEST_F(SettingsTest, MalformedFileIsKeptAsideBeforeTheFirstStore) {
  const std::string broken = "<Kestrix><Settings><Item name=\"Max Jobs\" type=\"string\">5";
  test::WriteFile(OptionFile(), broken);
  Settings settings;
  // The unreadable file is copied to Option.xml.bad during the load, and the parser's message is
  // kept in LoadError.
  EXPECT_FALSE(settings.LoadOptions(OptionFile()));
  EXPECT_NE(settings.LoadError().find("End tag of Item element not found"), std::string::npos)
      << settings.LoadError();
  std::filesystem::path aside = OptionFile();
  aside += ".bad";
  EXPECT_EQ(test::ReadFile(aside), broken);
  ASSERT_TRUE(settings.SetOptionString("Max Jobs", "4"));
  // The first store replaces the broken file with a new document holding only that item, and the
  // .bad copy stays as it was.
  EXPECT_EQ(test::ReadFile(OptionFile()),
            "<Kestrix>\r\n<Settings>\r\n<Item name=\"Max Jobs\" type=\"string\">4</Item>\r\n"
            "</Settings>\r\n</Kestrix>\r\n");
  EXPECT_EQ(test::ReadFile(aside), broken);
}

TEST_F(SettingsTest, OtherRootGetsAKestrixRootForStores) {
  test::WriteFile(OptionFile(), "<Options/>\r\n");
  Settings settings;
  ASSERT_TRUE(settings.LoadOptions(OptionFile()));
  EXPECT_EQ(test::ReadFile(OptionFile()), "<Options/>\r\n") << "nothing stored yet";
  // The store appends a Kestrix root after the foreign content. The reread below finds Scale under
  // that root, since items under another root are not read.
  ASSERT_TRUE(settings.SetOptionNumber("Scale", 5));
  EXPECT_EQ(test::ReadFile(OptionFile()),
            "<Options/>\r\n<Kestrix>\r\n<Settings>\r\n"
            "<Item name=\"Scale\" type=\"numeric\">5</Item>\r\n</Settings>\r\n</Kestrix>\r\n");
  Settings reread;
  ASSERT_TRUE(reread.LoadOptions(OptionFile()));
  EXPECT_EQ(reread.GetOptionNumber("Scale"), 5);
}

TEST_F(SettingsTest, UnwritableFileKeepsTheValueInMemory) {
  // The parent directory does not exist, and neither a store nor a save creates it.
  const std::filesystem::path file = Dir() / "missing-dir" / "Option.xml";
  Settings settings;
  EXPECT_FALSE(settings.LoadOptions(file));
  // The store reports that the write failed, yet 33 is kept in memory.
  EXPECT_FALSE(settings.SetOptionNumber("Scale", 33));
  EXPECT_EQ(settings.GetOptionNumber("Scale"), 33);
  EXPECT_FALSE(settings.SaveOptions());
  EXPECT_FALSE(std::filesystem::exists(file));

  EXPECT_FALSE(settings.LoadOptions(Dir())) << "a directory is not a settings file";
}

TEST_F(SettingsTest, DefaultsAgainOverlaidWithTheFile) {
  Settings settings;
  ASSERT_FALSE(settings.LoadOptions(OptionFile()));
  ASSERT_TRUE(settings.SetOptionString("Max Jobs", "7"));
  ASSERT_TRUE(settings.SetOptionNumber("Scale", 1));
  // Resetting to defaults changes memory only, and the next load lays the file's values over them
  // again.
  settings.SetDefaultOptions();
  EXPECT_EQ(settings.GetOptionString("Max Jobs"), "3");
  EXPECT_NE(test::ReadFile(OptionFile()).find("type=\"numeric\">1<"), std::string::npos)
      << "resetting to defaults does not touch the file";
  ASSERT_TRUE(settings.LoadOptions(OptionFile()));
  EXPECT_EQ(settings.GetOptionString("Max Jobs"), "7");
  EXPECT_EQ(settings.GetOptionNumber("Scale"), 1);
}

TEST_F(SettingsTest, ConcurrentReadersSeeWholeValues) {
  Settings settings;
  settings.SetOptionsPath(OptionFile());
  const std::string a(5000, 'a'), b(7000, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  // Three readers fetch the long text and a number while the main thread alternates 5000 a's and
  // 7000 b's. Any other nonempty value means a reader saw a half-written string.
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        std::string v = settings.GetOptionString("Default save path");
        if (!v.empty() && v != a && v != b) ++torn;
        settings.GetOptionNumber(Option::kScale);
        std::this_thread::yield();
      }
    });
  }
  // The last write, i = 19, is odd, so the file must end with the a's and Scale 19.
  for (int i = 0; i < 20; ++i) {
    settings.SetOptionString("Default save path", i % 2 ? a : b);
    settings.SetOptionNumber("Scale", i);
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn, 0);
  Settings reread;
  ASSERT_TRUE(reread.LoadOptions(OptionFile()));
  EXPECT_EQ(reread.GetOptionString("Default save path"), a);
  EXPECT_EQ(reread.GetOptionNumber("Scale"), 19);
}

TEST_F(SettingsTest, BatchStoreWritesWhatSingleStoresWrite) {
  // Each update carries either a string or an int32 in a variant, and that alternative picks the
  // setter, just as the single stores below do.
  const std::vector<Settings::Update> updates = {
      {Option::kMaxJobs, std::string("5")},
      {Option::kScale, int32_t{150}},
      {Option::kDefaultUserName, std::string("a&b")},
      {Option::kStartMaximize, int32_t{1}},
  };
  Settings single, batch;
  single.SetOptionsPath(Dir() / "single.xml");
  batch.SetOptionsPath(Dir() / "batch.xml");
  ASSERT_TRUE(single.SaveOptions());
  ASSERT_TRUE(batch.SaveOptions());
  for (const Settings::Update& u : updates) {
    if (const auto* text = std::get_if<std::string>(&u.value)) {
      single.SetOptionString(u.option, *text);
    } else {
      single.SetOptionNumber(u.option, std::get<int32_t>(u.value));
    }
  }
  // One batch call must leave the same bytes as the four single stores.
  ASSERT_TRUE(batch.SetOptions(updates));
  EXPECT_EQ(test::ReadFile(Dir() / "batch.xml"), test::ReadFile(Dir() / "single.xml"));
  EXPECT_EQ(batch.GetOptionString("Default user name"), "a&b");

  const std::vector<Settings::Update> bad = {{Option::kScale, int32_t{1}},
                                             {static_cast<Option>(kOptionCount + 1), int32_t{1}}};
  // A batch holding an option number past the table fails as a whole, so even the valid Scale
  // update before it is not applied.
  EXPECT_FALSE(batch.SetOptions(bad));
  EXPECT_EQ(batch.GetOptionNumber(Option::kScale), 150) << "nothing stored";
}

TEST(SettingsGlobal, OneInstance) {
  // Global hands back the same instance on every call.
  EXPECT_EQ(&Settings::Global(), &Settings::Global());
}

}  // namespace
}  // namespace kestrix
