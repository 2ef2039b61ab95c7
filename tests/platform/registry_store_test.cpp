/*
 * Tests RegistryStore, a file-backed store of named strings and 32-bit numbers grouped under
 * backslash-separated keys. The file is text, with [key] headers and name=sz: or name=dword:0x
 * lines. Values set in one store are read back by another on the same file. Names and keys match
 * regardless of ASCII case, and a value has one type at a time; asking for the other type gives
 * the caller's default. Parse and Serialize are tested directly: corrupt lines are dropped on
 * reading and vanish on the next write, and any parsed result survives a write and a second read
 * unchanged.
 */
#include "platform/registry_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/atomic_file.h"
#include "platform_env.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr const char* kMain = RegistryStore::kProgramKey;
constexpr const char* kScan = RegistryStore::kVirusScanKey;

class Registry : public test::Sandbox {
 protected:
  fs::path File() const { return Path("registry.txt"); }
};

TEST_F(Registry, ValuesSurviveIntoAnotherStoreOnTheSameFile) {
  {
    RegistryStore writer(File());
    // An empty name is the key's default value, written as @ in the file.
    EXPECT_TRUE(writer.SetString(kMain, "", "/usr/bin"));
    EXPECT_TRUE(writer.SetDword(kMain, "Monitor IE", 1));
    EXPECT_TRUE(writer.SetString(kMain, "File Type", ".zip;.exe"));
    // A negative number is stored as its 32-bit two's-complement pattern, 0xffffffec for -20, and
    // comes back as -20 when cast to int32_t.
    EXPECT_TRUE(writer.SetDword(kMain, "MainFormLeft", static_cast<uint32_t>(-20)));
    EXPECT_TRUE(writer.SetDword(kScan, "Virus Scan Enable", 0));
    EXPECT_TRUE(writer.SetString(kScan, "Virus Tools Path", "/usr/bin/clamscan"));
  }
  RegistryStore reader(File());
  EXPECT_EQ(reader.GetString(kMain, "", "?"), "/usr/bin");
  EXPECT_EQ(reader.GetDword(kMain, "Monitor IE", 7), 1u);
  EXPECT_EQ(reader.GetString(kMain, "File Type", ""), ".zip;.exe");
  EXPECT_EQ(static_cast<int32_t>(reader.GetDword(kMain, "MainFormLeft", 50)), -20);
  EXPECT_EQ(reader.GetDword(kScan, "Virus Scan Enable", 9), 0u);
  EXPECT_EQ(reader.GetString(kScan, "Virus Tools Path", ""), "/usr/bin/clamscan");
  // The same name in the other key is another value.
  EXPECT_FALSE(reader.Has(kScan, "Monitor IE"));
  // Missing values and values of the other type give the default.
  EXPECT_EQ(reader.GetDword(kMain, "LeftViewWidth", 150), 150u);
  EXPECT_EQ(reader.GetString(kMain, "Export Flag", ":"), ":");
  EXPECT_EQ(reader.GetDword(kMain, "File Type", 5), 5u);
  EXPECT_EQ(reader.GetString(kMain, "Monitor IE", "d"), "d");
  EXPECT_EQ(reader.TypeOf(kMain, "Monitor IE"), RegistryStore::Type::Dword);
  EXPECT_EQ(reader.TypeOf(kMain, "File Type"), RegistryStore::Type::String);
  EXPECT_EQ(reader.TypeOf(kMain, "nothing"), std::nullopt);
  // A key that was never written also gives the default.
  EXPECT_EQ(reader.GetDword("Software\\Other", "Monitor IE", 3), 3u);
}

TEST_F(Registry, FileFormatIsPlainTextOthersCanRead) {
  RegistryStore store(File());
  store.SetString(kMain, "", "/opt/kestrix/bin");
  store.SetDword(kMain, "Monitor IE", 1);
  // A dword is written as 0x and eight lowercase hex digits, for example 1 as 0x00000001.
  store.SetDword(kMain, "DropZone Left", 0xABCDEF01);
  store.SetString(kScan, "Virus Scan Args", "--a\\b\nc");
  const std::string text = test::ReadFile(File());
  const std::string body =
      "[Software\\Kestrix]\n"
      "@=sz:/opt/kestrix/bin\n"
      "Monitor IE=dword:0x00000001\n"
      "DropZone Left=dword:0xabcdef01\n"
      "[Software\\Kestrix\\Virus Scan]\n"
      "Virus Scan Args=sz:--a\\\\b\\nc\n";
  ASSERT_GE(text.size(), body.size());
  EXPECT_EQ(text.substr(text.size() - body.size()), body) << text;
  // Everything before the keys is comment.
  std::string head = text.substr(0, text.size() - body.size());
  // Each pass checks that the line starts with ';' and then drops it up to and including its
  // newline.
  while (!head.empty()) {
    EXPECT_EQ(head[0], ';') << head;
    head.erase(0, head.find('\n') + 1);
  }
  struct stat st {};
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // AtomicTempPath is where a write is staged before it replaces the file; it must be gone once
  // the writes are done.
  EXPECT_FALSE(fs::exists(AtomicTempPath(File())));
}

TEST_F(Registry, AwkwardNamesAndTextsRoundTrip) {
  // These texts look like file syntax (headers, =sz:, comments, escape sequences) or contain line
  // breaks, trailing backslashes, an embedded NUL or bytes that are not UTF-8. All of them must
  // come back byte for byte. The NUL text is built with an explicit length of 10 so that it keeps
  // the bytes after the NUL.
  const std::vector<std::string> texts = {
      "",
      "line one\nline two",
      "cr\r\nlf",
      "back\\slash\\",
      "\\n is not a newline",
      "=sz:not a value",
      "[Software\\Kestrix]",
      "; not a comment",
      "  spaces kept  ",
      "下载目录 Größe ünïcödé",
      std::string("nul\0inside", 10),
      "\xff\xfe not utf-8",
  };
  // Both the empty name and a literal @ are present, so the file format must keep the default
  // value apart from a value named @.
  const std::vector<std::string> names = {
      "",      "@",          "@x",          "a=b",    "[Section]",  ";semi",
      "#hash", "Monitor IE", "multi\nline", "tail\\", "ÜTF-8 名前",
  };
  {
    RegistryStore store(File());
    for (size_t i = 0; i < texts.size(); ++i)
      ASSERT_TRUE(store.SetString(kMain, "t" + std::to_string(i), texts[i]));
    for (size_t i = 0; i < names.size(); ++i)
      ASSERT_TRUE(store.SetDword(kScan, names[i], static_cast<uint32_t>(i + 100)));
  }
  RegistryStore store(File());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(store.FindString(kMain, "t" + std::to_string(i)), texts[i]);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(store.FindDword(kScan, names[i]), i + 100);
  }
  // Nothing but the two keys appeared: no text was taken for a header.
  const auto keys = RegistryStore::Parse(test::ReadFile(File()));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].values.size(), texts.size());
  EXPECT_EQ(keys[1].values.size(), names.size());
}

TEST_F(Registry, KeysAndNamesIgnoreAsciiCase) {
  RegistryStore store(File());
  // The value is stored under the spelling of its first write, and later reads and writes in any
  // case reach it.
  store.SetDword("software\\KESTRIX", "monitor ie", 1);
  EXPECT_EQ(store.GetDword(kMain, "Monitor IE", 0), 1u);
  store.SetDword(kMain, "MONITOR IE", 0);
  const auto keys = RegistryStore::Parse(test::ReadFile(File()));
  ASSERT_EQ(keys.size(), 1u);
  ASSERT_EQ(keys[0].values.size(), 1u) << "one value, whatever the case of its name";
  EXPECT_EQ(keys[0].path, "software\\KESTRIX") << "the first spelling is kept";
  EXPECT_EQ(store.GetDword(kMain, "monitor ie", 1), 0u);
}

TEST_F(Registry, SetReplacesTheTypeAndDeleteRemoves) {
  RegistryStore store(File());
  // Setting a value of the other type replaces the value instead of adding a second entry.
  store.SetString(kMain, "Export Sort", "123");
  store.SetDword(kMain, "Export Sort", 231);
  EXPECT_EQ(store.TypeOf(kMain, "Export Sort"), RegistryStore::Type::Dword);
  EXPECT_EQ(store.GetString(kMain, "Export Sort", "none"), "none");
  RegistryStore other(File());
  EXPECT_TRUE(other.Has(kMain, "Export Sort"));
  // DeleteValue is true only when something was removed, so the second call and an unknown key
  // both give false.
  EXPECT_TRUE(store.DeleteValue(kMain, "export sort"));
  EXPECT_FALSE(store.DeleteValue(kMain, "Export Sort"));
  EXPECT_FALSE(store.DeleteValue("Software\\Nowhere", "Export Sort"));
  EXPECT_FALSE(store.Has(kMain, "Export Sort"));
  EXPECT_FALSE(other.Has(kMain, "Export Sort")) << "the other store sees the file change";
}

TEST_F(Registry, KeyPathWithALineBreakIsRefused) {
  RegistryStore store(File());
  // Keys containing a line break or a NUL are refused outright, and the file is not even created.
  EXPECT_FALSE(store.SetDword("Software\\Kestrix\n[Evil]", "x", 1));
  EXPECT_FALSE(store.SetString(std::string("Soft\0ware", 9), "x", "y"));
  EXPECT_FALSE(store.Has("Software\\Kestrix\n[Evil]", "x"));
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(Registry, CorruptLinesAreSkippedAndGoneAfterTheNextWrite) {
  // Kept: Monitor IE despite CR LF, File Type, Get File Date with an upper-case 0X, Virus Scan
  // Enable written without 0x, and the later of the two Virus Scan ExtName lines. Dropped: a value
  // before any key, a line without =, bad hex, hex wider than 32 bits, an empty dword, an unknown
  // type, an sz ending in a lone backslash, an empty name, and everything under the header lacking
  // its closing bracket.
  test::WriteFile(File(),
                  "orphan=dword:0x00000001\n"  // a value before any key
                  "[Software\\Kestrix]\r\n"    // CR LF from an editor
                  "Monitor IE=dword:0x00000001\r\n"
                  "no equals sign\n"
                  "Bad Hex=dword:0xZZ\n"
                  "Too Big=dword:0x123456789\n"
                  "Empty Dword=dword:\n"
                  "Wrong Type=qword:0x1\n"
                  "Dangling=sz:ends in \\\n"
                  "=sz:no name\n"
                  "\x01\x02\xff\xfe\x00garbage\n"
                  "File Type=sz:.zip\n"
                  "[Software\\Kestrix\\Virus Scan\n"  // broken header: its values are lost
                  "Lost=dword:0x2\n"
                  "[Software\\Kestrix\\Virus Scan]\n"
                  "Virus Scan Enable=dword:1\n"  // hex digits without 0x
                  "Virus Scan ExtName=sz:exe zip\n"
                  "Virus Scan ExtName=sz:later wins\n"
                  "[Software\\Kestrix]\n"  // the key again: joins the first
                  "Get File Date=dword:0X0000000A\n"s);
  RegistryStore store(File());
  EXPECT_EQ(store.GetDword(kMain, "Monitor IE", 0), 1u);
  EXPECT_EQ(store.GetString(kMain, "File Type", ""), ".zip");
  EXPECT_EQ(store.GetDword(kMain, "Get File Date", 0), 10u);
  EXPECT_EQ(store.GetDword(kScan, "Virus Scan Enable", 0), 1u);
  EXPECT_EQ(store.GetString(kScan, "Virus Scan ExtName", ""), "later wins");
  for (const char* name :
       {"orphan", "Bad Hex", "Too Big", "Empty Dword", "Wrong Type", "Dangling", "", "Lost"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(store.Has(kMain, name));
    EXPECT_FALSE(store.Has(kScan, name));
  }
  // The write rewrites the whole file from what was parsed, so the dropped lines disappear and
  // both [Software\Kestrix] sections merge. That leaves 4 values there (Monitor IE, File Type, Get
  // File Date, LeftViewWidth) and 2 under Virus Scan.
  ASSERT_TRUE(store.SetDword(kMain, "LeftViewWidth", 150));
  const auto keys = RegistryStore::Parse(test::ReadFile(File()));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].values.size(), 4u);
  EXPECT_EQ(keys[1].values.size(), 2u);
  RegistryStore again(File());
  EXPECT_EQ(again.GetDword(kMain, "Monitor IE", 0), 1u);
  EXPECT_EQ(again.GetDword(kMain, "LeftViewWidth", 0), 150u);
}

TEST_F(Registry, ParseNeverCrashesOnArbitraryBytes) {
  std::string noise;
  uint32_t seed = 12345;
  for (int i = 0; i < 200000; ++i) {
    // A fixed seed and a linear congruential step give the same 200000 characters on every run.
    // The characters are drawn from the format's own symbols so that headers, values and escapes
    // turn up often. sizeof alphabet - 1 leaves out the terminating NUL.
    seed = seed * 1103515245u + 12345u;
    const char alphabet[] = "[]=\\\n\r@;#dword:0xsz:ab\xff";
    noise += alphabet[(seed >> 16) % (sizeof alphabet - 1)];
  }
  const auto keys = RegistryStore::Parse(noise);
  // Whatever was read, writing it and reading it again gives the same values.
  const auto again = RegistryStore::Parse(RegistryStore::Serialize(keys));
  ASSERT_EQ(again.size(), keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    ASSERT_EQ(again[k].values.size(), keys[k].values.size());
    for (size_t v = 0; v < keys[k].values.size(); ++v) {
      EXPECT_EQ(again[k].values[v].name, keys[k].values[v].name);
      EXPECT_EQ(again[k].values[v].type, keys[k].values[v].type);
      EXPECT_EQ(again[k].values[v].dword, keys[k].values[v].dword);
      EXPECT_EQ(again[k].values[v].text, keys[k].values[v].text);
    }
  }
}

TEST_F(Registry, TwoStoresOnOneFileKeepEachOthersValues) {
  RegistryStore program(File());
  RegistryStore host(File());  // loaded while the file was still empty
  ASSERT_TRUE(program.SetString(kMain, "", "/usr/bin"));
  // host had loaded the empty file, yet its write keeps program's value, so a write works from the
  // file's current contents and not only from the store's last load.
  ASSERT_TRUE(host.SetDword(kMain, "Monitor IE", 1));
  ASSERT_TRUE(program.SetString(kMain, "File Type", ".iso"));
  for (RegistryStore* store : {&program, &host}) {
    EXPECT_EQ(store->GetString(kMain, "", ""), "/usr/bin");
    EXPECT_EQ(store->GetDword(kMain, "Monitor IE", 0), 1u);
    EXPECT_EQ(store->GetString(kMain, "File Type", ""), ".iso");
  }
  // A writer that replaces the file by other means is noticed on the next read.
  ASSERT_TRUE(WriteFileAtomically(File(), "[Software\\Kestrix]\nMonitor IE=dword:0x0\n"));
  EXPECT_EQ(program.GetDword(kMain, "Monitor IE", 1), 0u);
  EXPECT_FALSE(program.Has(kMain, "File Type"));
}

// Four threads over two stores write 25 values each, and all 100 must be in the file afterwards.
// No write may overwrite another from a stale copy, whether or not the threads share a store.
TEST_F(Registry, ConcurrentWritersThroughTwoStoresLoseNothing) {
  RegistryStore first(File());
  RegistryStore second(File());
  constexpr int kThreads = 4;
  constexpr int kValues = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads use second and even ones use first, so each store is shared by two threads.
      RegistryStore& store = t % 2 ? second : first;
      for (int i = 0; i < kValues; ++i) {
        const std::string name = "v" + std::to_string(t) + "-" + std::to_string(i);
        store.SetDword(kMain, name, static_cast<uint32_t>(t * 1000 + i));
        store.GetDword(kMain, name, 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  // check is a new store, so it sees only what reached the file.
  RegistryStore check(File());
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kValues; ++i) {
      const std::string name = "v" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_EQ(check.FindDword(kMain, name), static_cast<uint32_t>(t * 1000 + i)) << name;
    }
}

TEST_F(Registry, FailedWriteIsReportedAndTheValueStaysInMemory) {
  // The parent folder does not exist. Usable is still true, only the write fails, and reads return
  // the new value from memory.
  RegistryStore store(Path("missing-folder") / "registry.txt");
  EXPECT_TRUE(store.Usable());
  EXPECT_FALSE(store.SetDword(kMain, "MainFormTop", 80));
  EXPECT_EQ(store.GetDword(kMain, "MainFormTop", 50), 80u);
}

TEST_F(Registry, DefaultStoreLivesInTheProfileDirectory) {
  {
    std::string error;
    auto store = RegistryStore::Default(&error);
    ASSERT_TRUE(store->Usable()) << error;
    // Default places registry.txt in the profile directory, which under this fixture resolves to
    // Path("home").
    EXPECT_EQ(store->File(), Path("home") / "registry.txt");
    EXPECT_TRUE(store->SetDword(kMain, "Get File Date", 1));
    EXPECT_TRUE(fs::exists(Path("home") / "registry.txt"));
  }
  // A refused profile directory is a key that cannot be opened: defaults, failed writes.
  fs::create_directories(Path("real"));
  fs::create_directory_symlink(Path("real"), Path("link"));
  test::ScopedEnv home("KESTRIX_HOME", Path("link").string());
  std::string error;
  auto store = RegistryStore::Default(&error);
  EXPECT_FALSE(store->Usable());
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  EXPECT_EQ(store->GetDword(kMain, "LeftViewHeight", 300), 300u);
  EXPECT_FALSE(store->SetDword(kMain, "LeftViewHeight", 1));
  // Load fails as well, and nothing is written into the link's target.
  EXPECT_FALSE(store->Load());
  EXPECT_TRUE(fs::is_empty(Path("real")));
}

TEST_F(Registry, LoadReportsAnUnreadableFileAndKeepsTheValues) {
  RegistryStore store(File());
  store.SetDword(kMain, "TopViewWidth", 400);
  fs::remove(File());
  fs::create_directory(File());  // now the path cannot be read as a file
  EXPECT_FALSE(store.Load());
  // The failed Load leaves the values in memory untouched.
  EXPECT_EQ(store.GetDword(kMain, "TopViewWidth", 0), 400u);
  fs::remove(File());
  EXPECT_TRUE(store.Load()) << "a missing file is an empty store";
  // The successful Load replaces the values in memory, so the value kept through the failed Load
  // is now gone.
  EXPECT_FALSE(store.Has(kMain, "TopViewWidth"));
}

}  // namespace
}  // namespace kestrix
