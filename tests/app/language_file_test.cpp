/*
 * Tests the language-file parser and the process-wide language built on top of it. Table-driven
 * snippets are fed to LoadText and queried with Find, which returns an empty optional when a key
 * is absent. Later tests cover file loading and its size limit, and the global
 * LoadLanguage/GetLangString pair; the fixture clears the global language after each test so the
 * next one starts from built-in texts. Then come listing .ini files as numbered menu choices,
 * choosing the first choice from a stored name or the locale, and LanguageMenu selection, which
 * loads the file and saves the choice to Settings. Last, the shipped files are checked against the
 * LanguageKeys table.
 */
#include "app/language_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/language_keys.h"
#include "app/language_list.h"
#include "core/settings.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Goes up two levels from the fixture directory named by the KESTRIX_TEST_FIXTURES macro and down
// into resources/language, where the shipped files are read from.
fs::path ShippedLanguages() {
  return fs::path(KESTRIX_TEST_FIXTURES).parent_path().parent_path() / "resources" / "language";
}

// One expected lookup: std::nullopt means the key must be absent, while an empty string means the
// key is present with an empty value.
struct Lookup {
  const char* section;
  const char* key;
  std::optional<std::string> value;
};

// One parse scenario: what labels the case in failure messages, text is handed whole to LoadText,
// and every lookup is checked against the result.
struct ParseCase {
  const char* what;
  std::string text;
  std::vector<Lookup> lookups;
};

TEST(LanguageFileParsing, Rules) {
  // The 39/40 pairs sit on each side of the length limit for headers and keys: 39 characters are
  // accepted and 40 are dropped, as the header and key-limit cases show.
  const std::string longName(40, 'S');
  const std::string name39(39, 'S');
  const std::string key40(40, 'k');
  const std::string key39(39, 'k');
  // Cases built with the s suffix keep their embedded NUL byte, which converting a plain char
  // literal to std::string would cut off.
  const std::vector<ParseCase> cases = {
      {"comment inside a value", "[Menu]\nM1000=&File ; remark\n", {{"Menu", "M1000", "&File"}}},
      {"entry before any header",
       "top=1\n[Menu]\nM2=b\n",
       {{"", "top", "1"}, {"Menu", "top", std::nullopt}, {"Menu", "M2", "b"}}},
      {"only the first of two sections is searched",
       "[A]\nk=1\n[A]\nk2=2\n",
       {{"A", "k", "1"}, {"A", "k2", std::nullopt}}},
      {"first key wins", "[A]\nk=1\nk=2\n", {{"A", "k", "1"}}},
      {"header of 40 characters is ignored",
       "[A]\nk=1\n[" + longName + "]\nj=2\n",
       {{"A", "j", "2"}, {longName.c_str(), "j", std::nullopt}}},
      {"header of 39 characters counts",
       "[A]\n[" + name39 + "]\nj=2\n",
       {{"A", "j", std::nullopt}, {name39.c_str(), "j", "2"}}},
      {"empty header and header without ] are ignored",
       "[A]\n[]\nx=1\n[B\ny=2\n",
       {{"A", "x", "1"}, {"A", "y", "2"}}},
      {"two = split at the first", "[A]\nk=a=b\n", {{"A", "k", "a=b"}}},
      {"last line without line feed is not read",
       "[A]\nk=1\nj=2",
       {{"A", "k", "1"}, {"A", "j", std::nullopt}}},
      {"CR LF lines", "[A]\r\nk=v\r\n", {{"A", "k", "v"}}},
      {"blanks around keys and values", "  [A]\n\t k \t=  v w  \n", {{"A", "k", "v w"}}},
      {"comment lines",
       "[A]\n;k=1\n=k\nj=2\n",
       {{"A", ";k", std::nullopt}, {"A", "", std::nullopt}, {"A", "j", "2"}}},
      {"key length limit",
       "[A]\n" + key40 + "=x\n" + key39 + "=y\n",
       {{"A", key40.c_str(), std::nullopt}, {"A", key39.c_str(), "y"}}},
      {"empty values", "[A]\nk=\nj=;note\n", {{"A", "k", ""}, {"A", "j", ""}}},
      {"line without =",
       "[A]\nnothing here\nk=1\n",
       {{"A", "nothing here", std::nullopt}, {"A", "k", "1"}}},
      {"names are case-sensitive",
       "[Menu]\nKey=1\n",
       {{"menu", "Key", std::nullopt}, {"Menu", "key", std::nullopt}, {"Menu", "Key", "1"}}},
      {"a NUL byte ends the reading",
       "[A]\nk=1\nj=2\0\nm=3\n"s,
       {{"A", "k", "1"}, {"A", "j", std::nullopt}, {"A", "m", std::nullopt}}},
      {"UTF-8 values", "[TreeText]\n1=正在下载\n", {{"TreeText", "1", "正在下载"}}},
  };
  // Each case gets a fresh LanguageFile, so entries never carry over between cases, and LoadText
  // must succeed even for the malformed texts.
  for (const ParseCase& c : cases) {
    LanguageFile file;
    ASSERT_TRUE(file.LoadText(c.text)) << c.what;
    for (const Lookup& l : c.lookups) {
      EXPECT_EQ(file.Find(l.section, l.key), l.value) << c.what << ": " << l.key;
    }
  }
}

TEST(LanguageFileParsing, LongLineEndsTheReading) {
  // A line of 1023 characters is read; one of 1024 stops everything after it.
  const std::string value1023 = std::string(1023 - 2, 'v');
  LanguageFile file;
  // The line "k=" plus 1021 'v' is 1023 characters and is kept; "x" plus 1023 'y' is 1024
  // characters, so j before it survives and m after it is never reached.
  ASSERT_TRUE(
      file.LoadText("[A]\nk=" + value1023 + "\nj=1\nx" + std::string(1023, 'y') + "\nm=2\n"));
  EXPECT_EQ(file.Find("A", "k"), value1023);
  EXPECT_EQ(file.Find("A", "j"), "1");
  EXPECT_EQ(file.Find("A", "m"), std::nullopt);
}

class LanguageFiles : public test::Sandbox {
 protected:
  // Clears the process-wide language before the base teardown, so a language loaded by one test
  // does not change GetLangString results in the next.
  void TearDown() override {
    SetCurrentLanguage(nullptr);
    test::Sandbox::TearDown();
  }
};

TEST_F(LanguageFiles, SizeLimitsKeepThePreviousContent) {
  LanguageFile file;
  ASSERT_TRUE(file.LoadText("[A]\nk=old\n"));

  // An empty file, a missing file and a directory all fail to load.
  const fs::path empty = Path("empty.ini");
  test::WriteFile(empty, "");
  EXPECT_FALSE(file.Load(empty));
  EXPECT_FALSE(file.Load(Path("missing.ini")));
  EXPECT_FALSE(file.Load(Dir()));

  std::string big = "[A]\nk=new\n";
  // Pads with line feeds to exactly kMaxFileBytes; the file written with one more byte is rejected
  // and Find still sees "old", while the exact size loads and replaces it.
  big += std::string(LanguageFile::kMaxFileBytes - big.size(), '\n');
  const fs::path limit = Path("limit.ini");
  test::WriteFile(limit, big + "\n");
  EXPECT_FALSE(file.Load(limit));
  EXPECT_EQ(file.Find("A", "k"), "old");

  test::WriteFile(limit, big);
  EXPECT_TRUE(file.Load(limit));
  EXPECT_EQ(file.Find("A", "k"), "new");
}

TEST_F(LanguageFiles, ProcessWideLookUp) {
  // With no file loaded, the explicit fallback is returned, and a key constant gives its built-in
  // English text.
  EXPECT_FALSE(LanguageLoaded());
  EXPECT_EQ(GetLangString("Message String", "18", "built in"), "built in");
  EXPECT_EQ(GetLangString(lang::kMsgDeleteCategory),
            "Delete the category and all its sub-categories?");

  const fs::path file = Path("de.ini");
  test::WriteFile(file, "[Message String]\n18=Kategorie löschen?\n");
  // The loaded file defines Message String/18, which is the entry kMsgDeleteCategory resolves to.
  ASSERT_TRUE(LoadLanguage(file));
  EXPECT_TRUE(LanguageLoaded());
  EXPECT_EQ(GetLangString(lang::kMsgDeleteCategory), "Kategorie löschen?");
  // A key missing from the loaded file still falls back to the given default.
  EXPECT_EQ(GetLangString("Message String", "21", "default"), "default");

  // A failed load keeps the model.
  EXPECT_FALSE(LoadLanguage(Path("none.ini")));
  EXPECT_EQ(GetLangString(lang::kMsgDeleteCategory), "Kategorie löschen?");
}

TEST_F(LanguageFiles, ProfileStringReader) {
  const fs::path file = Path("x.ini");
  // The section and key are matched without regard to case or surrounding blanks, CR LF endings
  // are accepted, and the double quotes around the value are removed; the Language entry under
  // [Other] is not taken.
  test::WriteFile(file, "[Other]\nLanguage=Wrong\n[ info ]\r\n language = \"Deutsch\" \r\n");
  EXPECT_EQ(ReadProfileString(file, "Info", "Language", "Not found"), "Deutsch");
  EXPECT_EQ(ReadProfileString(file, "Info", "Missing", "Not found"), "Not found");
  EXPECT_EQ(ReadProfileString(Path("none.ini"), "Info", "Language", "Not found"), "Not found");
  test::WriteFile(file, "[Info]\nLanguage=" + std::string(300, 'n') + "; not a comment\n");
  // The value is cut to 259 characters; the semicolon text lies past that cut, so the result is
  // 259 'n's either way.
  EXPECT_EQ(ReadProfileString(file, "Info", "Language", "Not found"), std::string(259, 'n'));
}

TEST_F(LanguageFiles, ListIsSortedAndNumberedFrom11000) {
  const fs::path dir = Path("language");
  fs::create_directories(dir / "folder.ini");
  test::WriteFile(dir / "zz.ini", "[Info]\nLanguage=Zed\n");
  test::WriteFile(dir / "aa.INI", "[Info]\nLanguage=Aa\n");
  test::WriteFile(dir / "mm.ini", "[Menu]\nM1000=x\n");
  test::WriteFile(dir / "readme.txt", "[Info]\nLanguage=No\n");
  const std::vector<LanguageChoice> choices = ListLanguageFiles(dir);
  ASSERT_EQ(choices.size(), 3u);
  EXPECT_EQ(choices[0].fileName, "aa.INI");
  EXPECT_EQ(choices[0].displayName, "Aa");
  EXPECT_EQ(choices[0].commandId, 11000);
  EXPECT_EQ(choices[1].fileName, "mm.ini");
  EXPECT_EQ(choices[1].displayName, "Not found");
  EXPECT_EQ(choices[2].fileName, "zz.ini");
  EXPECT_EQ(choices[2].commandId, 11002);
  EXPECT_TRUE(ListLanguageFiles(Path("nothing")).empty());
}

// An exact match of the stored name gives that choice's id. Without a match, 11001 is returned
// when there are two or three choices and 11000 when there is one; an empty list gives -1.
TEST(LanguageSelection, InitialCommand) {
  const std::vector<LanguageChoice> two = {{"kxchs.ini", "", 11000}, {"kxeng.ini", "", 11001}};
  const std::vector<LanguageChoice> three = {
      {"a.ini", "", 11000}, {"b.ini", "", 11001}, {"c.ini", "", 11002}};
  const std::vector<LanguageChoice> one = {{"kxchs.ini", "", 11000}};
  EXPECT_EQ(InitialLanguageCommand(two, "kxchs.ini"), 11000);
  EXPECT_EQ(InitialLanguageCommand(two, "kxeng.ini"), 11001);
  EXPECT_EQ(InitialLanguageCommand(three, "c.ini"), 11002);
  EXPECT_EQ(InitialLanguageCommand(three, "C.INI"), 11001);  // exact comparison
  EXPECT_EQ(InitialLanguageCommand(three, "gone.ini"), 11001);
  EXPECT_EQ(InitialLanguageCommand(one, "kxeng.ini"), 11000);
  EXPECT_EQ(InitialLanguageCommand({}, "kxeng.ini"), -1);
}

// Every locale here starting with "zh" maps to kxchs.ini; the rest, including C, POSIX and an
// empty locale, map to kxeng.ini.
TEST(LanguageSelection, UnpickedLanguageFollowsTheLocale) {
  const struct {
    const char* locale;
    const char* file;
  } table[] = {{"zh_CN.UTF-8", "kxchs.ini"},
               {"zh_TW", "kxchs.ini"},
               {"zh", "kxchs.ini"},
               {"en_US.UTF-8", "kxeng.ini"},
               {"de_DE", "kxeng.ini"},
               {"C", "kxeng.ini"},
               {"", "kxeng.ini"},
               {"POSIX", "kxeng.ini"}};
  for (const auto& c : table) EXPECT_EQ(LanguageFileForLocale(c.locale), c.file) << c.locale;

  // LC_ALL wins over LC_MESSAGES, which wins over LANG; an empty one does not count.
  const std::vector<LanguageChoice> two = {{"kxchs.ini", "", 11000}, {"kxeng.ini", "", 11001}};
  struct Env {
    const char* all;
    const char* messages;
    const char* lang;
    int id;
  };
  const Env envs[] = {{"en_GB.UTF-8", "zh_CN", "zh_CN", 11001},
                      {"", "zh_CN.UTF-8", "en_US", 11000},
                      {"", "", "zh_CN.UTF-8", 11000},
                      {"", "", "en_US.UTF-8", 11001},
                      {nullptr, nullptr, nullptr, 11001}};
  for (const Env& e : envs) {
    // A null value unsets the variable, so the last row tests absent variables rather than empty
    // ones.
    auto put = [](const char* name, const char* value) {
      value ? setenv(name, value, 1) : unsetenv(name);
    };
    put("LC_ALL", e.all);
    put("LC_MESSAGES", e.messages);
    put("LANG", e.lang);
    EXPECT_EQ(InitialLanguageCommand(two, ""), e.id) << (e.lang ? e.lang : "unset");
    // A file the user picked stays, whatever the locale.
    EXPECT_EQ(InitialLanguageCommand(two, "kxchs.ini"), 11000);
  }
  // Leaves all three variables unset, so later tests in the process do not inherit the last row's
  // locale.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  unsetenv("LANG");
}

TEST_F(LanguageFiles, SelectingLoadsAndStoresTheChoice) {
  const fs::path dir = Path("language");
  fs::create_directories(dir);
  test::WriteFile(dir / "one.ini", "[Info]\nLanguage=One\n[TreeText]\n1=Eins\n");
  test::WriteFile(dir / "two.ini", "[Info]\nLanguage=Two\n[TreeText]\n1=Zwei\n");
  Settings settings;
  settings.SetOptionsPath(Path("home/Option.xml"));

  LanguageMenu menu;
  // gone.ini is not in the directory, so the fallback id 11001, two.ini, becomes current.
  menu.Build(dir, "gone.ini");
  EXPECT_EQ(menu.CurrentId(), 11001);
  ASSERT_NE(menu.Current(), nullptr);
  EXPECT_EQ(menu.Current()->fileName, "two.ini");

  // Start-up issues the current selection: loaded, nothing stored.
  LanguageMenu::Outcome outcome = menu.Select(menu.CurrentId(), settings);
  EXPECT_TRUE(outcome.acted);
  EXPECT_FALSE(outcome.changed);
  EXPECT_TRUE(outcome.loaded);
  EXPECT_EQ(GetLangString(lang::kTreeDownloadList), "Zwei");
  // Reissuing the current id is not a change, so nothing is written to the settings.
  EXPECT_EQ(settings.GetOptionString(Option::kDefaultLanguage), "");

  // Picking the other id loads one.ini and stores its file name as the "Default Language" option,
  // which is written through to the options file.
  outcome = menu.Select(11000, settings);
  EXPECT_TRUE(outcome.changed);
  EXPECT_EQ(menu.CurrentId(), 11000);
  EXPECT_EQ(GetLangString(lang::kTreeDownloadList), "Eins");
  EXPECT_EQ(settings.GetOptionString(Option::kDefaultLanguage), "one.ini");
  EXPECT_NE(test::ReadFile(Path("home/Option.xml"))
                .find("<Item name=\"Default Language\" type=\"string\">one.ini</Item>"),
            std::string::npos);

  // Ids outside the built range are not acted on and leave the current selection as it was.
  EXPECT_FALSE(menu.Select(11002, settings).acted);
  EXPECT_FALSE(menu.Select(10999, settings).acted);
  EXPECT_EQ(menu.CurrentId(), 11000);

  // Building from a missing directory gives an empty menu that acts on no id.
  LanguageMenu none;
  none.Build(Path("nothing"), "kxeng.ini");
  EXPECT_TRUE(none.Empty());
  EXPECT_FALSE(none.Select(11001, settings).acted);
}

// The printf conversions of a text ("%s", "%d", ...), in order.
std::vector<std::string> Conversions(const std::string& text) {
  std::vector<std::string> out;
  // Each '%' takes the next character as its pair, and the pair is skipped as a whole, so "%d%% of
  // %s" gives "%d", "%%", "%s"; a '%' in the last position is ignored.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    out.push_back(text.substr(i, 2));
    ++i;
  }
  return out;
}

TEST(LanguageKeyTable, KeysAreUnique) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const LanguageKey& key : LanguageKeys()) {
    // insert reports false for a section/key pair already seen, naming the duplicate.
    EXPECT_TRUE(seen.insert({key.section, key.key}).second) << key.section << "/" << key.key;
  }
}

TEST(ShippedLanguageFiles, EveryKeyIsPresentInEveryFile) {
  const std::vector<LanguageChoice> choices = ListLanguageFiles(ShippedLanguages());
  std::set<std::string> names;
  for (const LanguageChoice& choice : choices) names.insert(choice.fileName);
  // Compared as sets, so this check does not depend on listing order.
  EXPECT_EQ(names, (std::set<std::string>{"kxchs.ini", "kxeng.ini"}));

  for (const LanguageChoice& choice : choices) {
    LanguageFile file;
    ASSERT_TRUE(file.Load(ShippedLanguages() / choice.fileName)) << choice.fileName;
    for (const LanguageKey& key : LanguageKeys()) {
      const std::optional<std::string> value = file.Find(key.section, key.key);
      ASSERT_TRUE(value.has_value()) << choice.fileName << ": " << key.section << "/" << key.key;
      EXPECT_FALSE(value->empty()) << choice.fileName << ": " << key.section << "/" << key.key;
      // A translation that drops or swaps a conversion would break the formatting call.
      EXPECT_EQ(Conversions(*value), Conversions(key.builtIn))
          << choice.fileName << ": " << key.section << "/" << key.key;
    }
  }
}

TEST(ShippedLanguageFiles, DisplayNamesAndEnglishTexts) {
  const std::vector<LanguageChoice> choices = ListLanguageFiles(ShippedLanguages());
  // Sorting by file name puts kxchs.ini first, so it has id 11000 and kxeng.ini has 11001.
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0].displayName, "简体中文");
  EXPECT_EQ(choices[1].displayName, "English");
  // "Default Language" defaults to the English file, which is then selected.
  EXPECT_EQ(InitialLanguageCommand(choices, "kxeng.ini"), 11001);

  LanguageFile english;
  ASSERT_TRUE(english.Load(ShippedLanguages() / "kxeng.ini"));
  // Every Message String entry in the English file must equal its built-in text exactly.
  for (const LanguageKey& key : LanguageKeys()) {
    if (std::string(key.section) != "Message String") continue;
    EXPECT_EQ(english.Find(key.section, key.key), key.builtIn) << key.key;
  }
}

}  // namespace
}  // namespace kestrix
