#include "core/registry_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

using Type = RegistryStore::Type;

class RegistryValuesTest : public test::Sandbox {
 protected:
  std::filesystem::path File() const { return Path("registry.txt"); }
};

TEST(RegistryValueTable, NamesTypesAndDefaults) {
  struct Row {
    const char* key;
    const char* name;
    Type type;
    bool hasDefault;
    uint32_t dword;
    const char* text;
  };
  const char* k = "Software\\Kestrix";
  const char* v = "Software\\Kestrix\\Virus Scan";
  const std::vector<Row> expected = {
      {k, "", Type::String, false, 0, ""},
      {k, "Monitor IE", Type::Dword, true, 0, ""},
      {k, "File Type", Type::String, true, 0, kDefaultMonitorFileType},
      {k, "LeftViewWidth", Type::Dword, true, 150, ""},
      {k, "LeftViewHeight", Type::Dword, true, 300, ""},
      {k, "TopViewWidth", Type::Dword, true, 400, ""},
      {k, "TopViewHeight", Type::Dword, true, 200, ""},
      {k, "BottomViewWidth", Type::Dword, true, 400, ""},
      {k, "BottomViewHeight", Type::Dword, true, 300, ""},
      {k, "MainFormLeft", Type::Dword, true, 50, ""},
      {k, "MainFormTop", Type::Dword, true, 50, ""},
      {k, "MainFormWidth", Type::Dword, true, 700, ""},
      {k, "MainFormHeight", Type::Dword, true, 500, ""},
      {k, "DropZone Left", Type::Dword, true, 10, ""},
      {k, "DropZone Top", Type::Dword, true, 10, ""},
      {k, "SiteExplore Left", Type::Dword, false, 0, ""},
      {k, "SiteExplore Top", Type::Dword, false, 0, ""},
      {k, "SiteExplore Right", Type::Dword, false, 0, ""},
      {k, "SiteExplore Bottom", Type::Dword, false, 0, ""},
      {k, "Export Flag", Type::String, true, 0, ":"},
      {k, "Export Sort", Type::Dword, false, 0, ""},
      {k, "Get File Date", Type::Dword, true, 1, ""},
      {k, "Extra CA File", Type::String, false, 0, ""},
      {v, "Virus Tools Path", Type::String, false, 0, ""},
      {v, "Virus Scan Args", Type::String, false, 0, ""},
      {v, "Virus Scan ExtName", Type::String, false, 0, ""},
      {v, "Virus Scan Enable", Type::Dword, true, 0, ""},
  };
  auto table = RegistryValueTable();
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Row& row = expected[i];
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(table[i].key, row.key);
    EXPECT_STREQ(table[i].name, row.name);
    EXPECT_EQ(table[i].type, row.type);
    EXPECT_EQ(table[i].hasDefault, row.hasDefault);
    EXPECT_EQ(table[i].defaultDword, row.dword);
    EXPECT_STREQ(table[i].defaultText, row.text);
    EXPECT_EQ(FindRegistryValue(row.key, row.name), &table[i]);
  }
  EXPECT_EQ(FindRegistryValue("software\\kestrix", "monitor ie"), &table[1])
      << "registry names ignore case";
  EXPECT_EQ(FindRegistryValue(k, "Virus Scan Enable"), nullptr) << "lives in the sub-key";
  EXPECT_EQ(FindRegistryValue(k, "Nothing"), nullptr);
}

TEST_F(RegistryValuesTest, EmptyStoreGivesDefaults) {
  RegistryStore store(File());
  RegistryValues values(store);
  EXPECT_EQ(values.ProgramDirectory(), "");
  EXPECT_FALSE(values.MonitorIe());
  EXPECT_EQ(values.FileType(), kDefaultMonitorFileType)
      << "the browser side catches from the start";
  const WindowGeometry geometry = values.Geometry();
  EXPECT_TRUE(geometry.fromStore);
  EXPECT_EQ(geometry.panes.leftWidth, 150);
  EXPECT_EQ(geometry.panes.leftHeight, 300);
  EXPECT_EQ(geometry.panes.topWidth, 400);
  EXPECT_EQ(geometry.panes.topHeight, 200);
  EXPECT_EQ(geometry.panes.bottomWidth, 400);
  EXPECT_EQ(geometry.panes.bottomHeight, 300);
  EXPECT_EQ(geometry.window.left, 50);
  EXPECT_EQ(geometry.window.top, 50);
  EXPECT_EQ(geometry.window.width, 700);
  EXPECT_EQ(geometry.window.height, 500);
  EXPECT_EQ(values.DropZonePosition().x, 10);
  EXPECT_EQ(values.DropZonePosition().y, 10);
  EXPECT_FALSE(values.SiteExploreRect().has_value());
  EXPECT_EQ(values.ExportFlag(), ":");
  EXPECT_FALSE(values.ExportSort().has_value());
  EXPECT_TRUE(values.GetFileDate());
  const VirusScanSettings scan = values.VirusScan();
  EXPECT_FALSE(scan.enabled);
  EXPECT_EQ(scan.toolsPath, "");
  EXPECT_FALSE(std::filesystem::exists(File())) << "reading writes nothing";
}

TEST_F(RegistryValuesTest, MissingBrowserValuesAreWrittenAndStoredOnesKept) {
  {
    RegistryStore store(File());
    ASSERT_TRUE(RegistryValues(store).WriteMissingBrowserValues(".ZIP;.MKV;"));
  }
  RegistryStore store(File());
  EXPECT_EQ(store.FindDword("Software\\Kestrix", "Monitor IE"), 0u);
  EXPECT_EQ(store.FindString("Software\\Kestrix", "File Type"), ".ZIP;.MKV;");

  // The user's own choices stay as they are.
  RegistryValues values(store);
  ASSERT_TRUE(values.SetMonitorIe(true));
  ASSERT_TRUE(values.SetFileType(".ISO;"));
  ASSERT_TRUE(values.WriteMissingBrowserValues(kDefaultMonitorFileType));
  EXPECT_TRUE(RegistryValues(store).MonitorIe());
  EXPECT_EQ(RegistryValues(store).FileType(), ".ISO;");
}

TEST_F(RegistryValuesTest, WrittenValuesPersistForAnotherReader) {
  {
    RegistryStore store(File());
    RegistryValues values(store);
    ASSERT_TRUE(values.SetProgramDirectory("/opt/kestrix/bin/"));
    ASSERT_TRUE(values.SetMonitorIe(true));
    ASSERT_TRUE(values.SetFileType(".ZIP;.EXE;"));
    ASSERT_TRUE(values.SetGeometry({1, 2, 3, 4, 5, 6}, {7, 8, 900, 600}));
    ASSERT_TRUE(values.SetDropZonePosition({300, 200}));
    ASSERT_TRUE(values.SetSiteExploreRect({10, 20, 630, 480}));
    ASSERT_TRUE(values.SetExportFlag("\t"));
    ASSERT_TRUE(values.SetExportSort(312));
    ASSERT_TRUE(values.SetGetFileDate(false));
    ASSERT_TRUE(values.SetVirusScan({true, "/usr/bin/clamscan", "--no-summary", ".exe;.zip"}));
  }
  RegistryStore store(File());
  RegistryValues values(store);
  EXPECT_EQ(values.ProgramDirectory(), "/opt/kestrix/bin");
  EXPECT_EQ(store.GetString("Software\\Kestrix", "", "x"), "/opt/kestrix/bin");
  EXPECT_TRUE(values.MonitorIe());
  EXPECT_EQ(store.TypeOf("Software\\Kestrix", "Monitor IE"), Type::Dword);
  EXPECT_EQ(values.FileType(), ".ZIP;.EXE;");
  const WindowGeometry geometry = values.Geometry();
  EXPECT_EQ(geometry.panes.leftWidth, 1);
  EXPECT_EQ(geometry.panes.bottomHeight, 6);
  EXPECT_EQ(geometry.window.left, 7);
  EXPECT_EQ(geometry.window.height, 600);
  EXPECT_EQ(values.DropZonePosition().x, 300);
  EXPECT_EQ(values.DropZonePosition().y, 200);
  ASSERT_TRUE(values.SiteExploreRect().has_value());
  EXPECT_EQ(values.SiteExploreRect()->right, 630);
  EXPECT_EQ(values.ExportFlag(), "\t");
  EXPECT_EQ(values.ExportSort(), 312);
  EXPECT_FALSE(values.GetFileDate());
  const VirusScanSettings scan = values.VirusScan();
  EXPECT_TRUE(scan.enabled);
  EXPECT_EQ(scan.toolsPath, "/usr/bin/clamscan");
  EXPECT_EQ(scan.args, "--no-summary");
  EXPECT_EQ(scan.extNames, ".exe;.zip");
  EXPECT_EQ(store.TypeOf("Software\\Kestrix\\Virus Scan", "Virus Scan Enable"), Type::Dword);
  EXPECT_EQ(store.TypeOf("Software\\Kestrix\\Virus Scan", "Virus Tools Path"), Type::String);
}

TEST_F(RegistryValuesTest, OutOfRangePositions) {
  RegistryStore store(File());
  RegistryValues values(store);
  struct Case {
    int32_t left, top;
    int32_t readLeft, readTop;
  };
  const std::vector<Case> dropZone = {
      {0, 0, 10, 10},   {1, 1, 1, 1},      {1010, 750, 1010, 750}, {1011, 751, 10, 10},
      {-5, -5, 10, 10}, {500, 0, 500, 10}, {0, 300, 10, 300},
  };
  for (const Case& c : dropZone) {
    ASSERT_TRUE(values.SetDropZonePosition({c.left, c.top}));
    EXPECT_EQ(values.DropZonePosition().x, c.readLeft) << c.left;
    EXPECT_EQ(values.DropZonePosition().y, c.readTop) << c.top;
  }
  ASSERT_TRUE(values.SetGeometry({}, {-20, -1, 800, 600}));
  EXPECT_EQ(values.Geometry().window.left, 0);
  EXPECT_EQ(values.Geometry().window.top, 0);
  EXPECT_EQ(values.Geometry().window.width, 800);
}

TEST_F(RegistryValuesTest, ExportSortAcceptsOnlyTheSixOrders) {
  RegistryStore store(File());
  RegistryValues values(store);
  for (int order : {123, 132, 213, 231, 312, 321}) {
    ASSERT_TRUE(values.SetExportSort(order));
    EXPECT_EQ(values.ExportSort(), order);
  }
  for (int order : {0, 111, 124, 1230, -123}) EXPECT_FALSE(values.SetExportSort(order)) << order;
  EXPECT_EQ(values.ExportSort(), 321);
  store.SetDword("Software\\Kestrix", "Export Sort", 999);  // written by someone else
  EXPECT_FALSE(values.ExportSort().has_value());
}

TEST_F(RegistryValuesTest, SwitchesAndWrongTypes) {
  RegistryStore store(File());
  RegistryValues values(store);
  EXPECT_TRUE(values.ToggleMonitorIe());
  EXPECT_TRUE(values.MonitorIe());
  EXPECT_FALSE(values.ToggleMonitorIe());
  EXPECT_EQ(store.FindDword("Software\\Kestrix", "Monitor IE"), 0u) << "written back, not removed";
  store.SetDword("Software\\Kestrix", "Monitor IE", 7);
  EXPECT_TRUE(values.MonitorIe()) << "any non-zero value is on";

  // A value of the other type counts as missing.
  store.SetString("Software\\Kestrix", "LeftViewWidth", "wide");
  EXPECT_EQ(values.Geometry().panes.leftWidth, 150);
  store.SetDword("Software\\Kestrix", "File Type", 1);
  EXPECT_EQ(values.FileType(), kDefaultMonitorFileType);

  // The three texts of the scanner are read only while the switch is on.
  ASSERT_TRUE(values.SetVirusScan({false, "/bin/scan", "-q", ".exe"}));
  EXPECT_EQ(values.VirusScan().toolsPath, "");
  EXPECT_EQ(store.GetString("Software\\Kestrix\\Virus Scan", "Virus Tools Path", ""), "/bin/scan");
  const std::string longPath = "/" + std::string(1000, 'p');
  ASSERT_TRUE(values.SetVirusScan({true, longPath, "-q", ".exe"}));
  EXPECT_EQ(values.VirusScan().toolsPath, longPath) << "no Windows-sized cut";
}

TEST_F(RegistryValuesTest, StoreThatCannotBeOpened) {
  RegistryStore store{std::filesystem::path()};
  RegistryValues values(store);
  const WindowGeometry geometry = values.Geometry();
  EXPECT_FALSE(geometry.fromStore);
  EXPECT_EQ(geometry.panes.topWidth, 400);
  EXPECT_FALSE(values.SetMonitorIe(true));
  EXPECT_FALSE(values.MonitorIe());
  EXPECT_FALSE(values.SetGeometry({}, {}));
  EXPECT_EQ(values.ExportFlag(), ":");
}

}  // namespace
}  // namespace kestrix
