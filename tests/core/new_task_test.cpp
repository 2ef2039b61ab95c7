#include "core/new_task.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

// Folders for the tests: category 2 has "/data/done/", others none; downloads go to
// "/home/u/Downloads/".
NewTaskFolders TestFolders() {
  NewTaskFolders folders;
  folders.categoryFolder = [](int category) -> std::string {
    return category == 2 ? "/data/done/" : "";
  };
  folders.downloadFolder = [] { return std::string("/home/u/Downloads/"); };
  return folders;
}

class FromDefaults : public ::testing::Test {
 protected:
  Settings settings;  // defaults only; never saved (no path)
  NewTaskFolders folders = TestFolders();
};

TEST_F(FromDefaults, PlainHttpAddressTakesTheDefaults) {
  NewTaskResult r =
      TemplateFromDefaults("  \thttp://127.0.0.1/dir/my%20file.zip", "", settings, folders);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.message, "");
  const Task& t = *r.task;
  EXPECT_EQ(t.url.view(), "http://127.0.0.1/dir/my%20file.zip");
  EXPECT_EQ(t.fileName.view(), "my file.zip");
  EXPECT_EQ(t.category, -2);
  EXPECT_EQ(t.splitCount.load(), 5);
  EXPECT_EQ(t.startStyle, 1);
  EXPECT_EQ(t.playWhileDownloading, 1);
  EXPECT_EQ(t.saveDir.view(), "/data/done");
  EXPECT_EQ(t.referrer.view(), "");
  EXPECT_EQ(t.login, 0);
  EXPECT_EQ(t.userName.view(), "");
  EXPECT_EQ(t.keepFileName, 0);
  EXPECT_EQ(t.proxy, 0);
  EXPECT_EQ(t.contiguousBytes.load(), 0);
  EXPECT_EQ(t.reserved12, 0);
}

TEST_F(FromDefaults, SettingsAreFollowed) {
  settings.SetOptionNumber("Default category", 1005);
  settings.SetOptionNumber("Default split count", 9);
  settings.SetOptionNumber("Default start style", 0);
  settings.SetOptionNumber("Default download can play", 0);
  settings.SetOptionString("Default Referrer adress", "http://127.0.0.1/ref.html");
  NewTaskResult r =
      TemplateFromDefaults("ftp://127.0.0.1/pub/a.iso", "", settings, folders, "a comment");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.task->category, -1005);
  EXPECT_EQ(r.task->splitCount.load(), 9);
  EXPECT_EQ(r.task->startStyle, 0);
  EXPECT_EQ(r.task->playWhileDownloading, 0);
  EXPECT_EQ(r.task->referrer.view(), "http://127.0.0.1/ref.html");
  EXPECT_EQ(r.task->comment.view(), "a comment");
  // Category 1005 has no folder of its own: the download folder, without its slash.
  EXPECT_EQ(r.task->saveDir.view(), "/home/u/Downloads");
}

TEST_F(FromDefaults, GivenReferrerWinsOverTheDefault) {
  settings.SetOptionString("Default Referrer adress", "http://127.0.0.1/default.html");
  NewTaskResult r = TemplateFromDefaults("http://127.0.0.1/a.bin", "http://127.0.0.1/page.html",
                                         settings, folders);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.task->referrer.view(), "http://127.0.0.1/page.html");
}

TEST_F(FromDefaults, NegativeDefaultCategoryIsUsedByItsAbsoluteValue) {
  int asked = 0;
  folders.categoryFolder = [&](int category) {
    asked = category;
    return std::string("/cats/c") + std::to_string(category) + "/";
  };
  settings.SetOptionNumber("Default category", -1003);
  NewTaskResult r = TemplateFromDefaults("http://127.0.0.1/a.bin", "", settings, folders);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(asked, 1003);
  EXPECT_EQ(r.task->category, -1003);
  EXPECT_EQ(r.task->saveDir.view(), "/cats/c1003");
}

TEST_F(FromDefaults, SaveFolderOrder) {
  struct Case {
    std::string savePath;
    bool categoryHasFolder;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/srv/files/", true, "/srv/files"},
      {"/srv/files", true, "/srv/files"},
      {"/srv/files//", true, "/srv/files/"},  // one trailing slash only
      {"", true, "/data/done"},
      {"", false, "/home/u/Downloads"},
      {"/", true, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.savePath);
    settings.SetOptionString("Default save path", c.savePath);
    NewTaskFolders f = folders;
    if (!c.categoryHasFolder) f.categoryFolder = nullptr;
    NewTaskResult r = TemplateFromDefaults("http://127.0.0.1/a.bin", "", settings, f);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.task->saveDir.view(), c.expected);
  }
}

TEST_F(FromDefaults, LoginFromAddressOrDefaults) {
  struct Case {
    std::string address;
    int defaultLogin;
    int login;
    std::string user;
    std::string pass;
  };
  const std::vector<Case> cases = {
      {"ftp://bob:secret@127.0.0.1:2121/pub/a.iso", 0, 1, "bob", "secret"},
      {"ftp://bob@127.0.0.1/pub/a.iso", 0, 1, "bob", ""},
      {"ftp://bob:secret@127.0.0.1/pub/a.iso", 1, 1, "bob", "secret"},
      {"http://127.0.0.1/a.bin", 1, 1, "duser", "dpass"},
      {"http://127.0.0.1/a.bin", 0, 0, "", ""},
  };
  settings.SetOptionString("Default user name", "duser");
  settings.SetOptionString("Default pass word", "dpass");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " default login " + std::to_string(c.defaultLogin));
    settings.SetOptionNumber("Default login to server", c.defaultLogin);
    NewTaskResult r = TemplateFromDefaults(c.address, "", settings, folders);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.task->login, c.login);
    EXPECT_EQ(r.task->userName.view(), c.user);
    EXPECT_EQ(r.task->password.view(), c.pass);
  }
}

TEST_F(FromDefaults, NothingHappensForAnEmptyAddress) {
  for (const char* address : {"", "   ", "\t"}) {
    NewTaskResult r = TemplateFromDefaults(address, "", settings, folders);
    EXPECT_EQ(r.status, NewTaskStatus::kNothing) << address;
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(r.task, nullptr);
  }
}

TEST_F(FromDefaults, AddressesThatCannotBeDownloaded) {
  for (const char* address :
       {"gopher://127.0.0.1/a.bin", "file:///etc/passwd", "127.0.0.1/a.bin", "http://127.0.0.1/",
        "http://127.0.0.1/dir/?x=1", "ftp://127.0.0.1/%2F%3A"}) {
    SCOPED_TRACE(address);
    NewTaskResult r = TemplateFromDefaults(address, "", settings, folders);
    EXPECT_EQ(r.status, NewTaskStatus::kNotDownloadable);
    EXPECT_EQ(r.message, "This address cannot be downloaded.");
    EXPECT_EQ(r.task, nullptr);
  }
}

TEST_F(FromDefaults, AddressesUpTo16KiBAreKeptWholeAndLongerOnesRefused) {
  // Presigned and CDN addresses run to a few KiB, far past the record's 511-byte field.
  const std::string head = "http://127.0.0.1/bucket/object.bin?X-Amz-Signature=";
  for (std::size_t size : {std::size_t{600}, std::size_t{2048}, kMaxTaskTextBytes}) {
    const std::string address = head + std::string(size - head.size(), 's');
    NewTaskResult r = TemplateFromDefaults(address, "", settings, folders);
    ASSERT_TRUE(r.ok()) << size;
    EXPECT_EQ(r.task->url.view(), address);
    EXPECT_EQ(r.task->fileName.view(), "object.bin");
    NewTaskForm form = DefaultNewTaskForm(address, "", settings, folders);
    NewTaskResult fromForm = TemplateFromForm(form, folders);
    ASSERT_TRUE(fromForm.ok()) << size;
    EXPECT_EQ(fromForm.task->url.view(), address);
  }
  const std::string tooLong = head + std::string(kMaxTaskTextBytes + 1 - head.size(), 's');
  NewTaskResult r = TemplateFromDefaults(tooLong, "", settings, folders);
  EXPECT_EQ(r.status, NewTaskStatus::kNotDownloadable);
  EXPECT_EQ(r.message, kMessageNotDownloadable);
  EXPECT_EQ(TemplateFromForm(DefaultNewTaskForm(tooLong, "", settings, folders), folders).status,
            NewTaskStatus::kNotDownloadable);
}

TEST_F(FromDefaults, NameIsTrimmedAndCutBeforeTheQuery) {
  NewTaskResult r =
      TemplateFromDefaults("http://127.0.0.1/get/%20%20a%26b.zip%20?id=1", "", settings, folders);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.task->fileName.view(), "a&b.zip");
}

TEST_F(FromDefaults, DefaultFormShowsWhatTheDialogStartsWith) {
  settings.SetOptionNumber("Default split count", 7);
  NewTaskForm form = DefaultNewTaskForm(" http://127.0.0.1/x/%E4%B8%AD.txt", "", settings, folders);
  EXPECT_EQ(form.address, "http://127.0.0.1/x/%E4%B8%AD.txt");
  EXPECT_EQ(form.name, "\xE4\xB8\xAD.txt");
  EXPECT_EQ(form.folder, "/data/done");
  EXPECT_EQ(form.connections, 7);
  EXPECT_EQ(form.category, 2);
  EXPECT_EQ(form.startStyle, 1);
  EXPECT_TRUE(form.play);
  EXPECT_EQ(form.proxyIndex, 0);
}

class DownloadFolderDefault : public test::Sandbox {};

TEST_F(DownloadFolderDefault, UserDownloadFolderWhenNothingIsInjected) {
  setenv("XDG_DOWNLOAD_DIR", Path("dl").c_str(), 1);
  Settings settings;
  NewTaskResult r = TemplateFromDefaults("http://127.0.0.1/a.bin", "", settings, {});
  unsetenv("XDG_DOWNLOAD_DIR");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.task->saveDir.view(), Path("dl").string());
}

// ---- accepting the dialog ----

NewTaskForm Form(std::string address) {
  NewTaskForm form;
  form.address = std::move(address);
  form.folder = "/srv/in";
  form.connections = 5;
  form.category = 2;
  form.startStyle = 1;
  return form;
}

TEST(FromForm, NamesAServer) {
  const std::pair<const char*, bool> cases[] = {
      {"http://h", true},           {"http://h/a", true},    {"ftp://u:p@h:21/a", true},
      {"http://[::1]:8080/", true}, {"mms://h?x", true},     {"http://", false},
      {"http:///a", false},         {"ftp://u@/a", false},   {"http://:80/", false},
      {"http://[]/", false},        {"no separator", false}, {"rtsp://#f", false},
  };
  for (const auto& [address, names] : cases) EXPECT_EQ(NamesAServer(address), names) << address;
}

TEST(FromForm, AddressWithoutSchemeSeparatorOrServerIsRefused) {
  for (const char* address :
       {"", "127.0.0.1/a.bin", "http:/127.0.0.1/a.bin", "http://", "http:///a.bin",
        "ftp://user@/a.bin", "http://:80/a.bin", "https://?q=1", "http://[]/a.bin"}) {
    NewTaskResult r = TemplateFromForm(Form(address), TestFolders());
    EXPECT_EQ(r.status, NewTaskStatus::kBadAddress) << address;
    EXPECT_EQ(r.message, "下载地址错误!");
    EXPECT_EQ(r.task, nullptr);
  }
}

TEST(FromForm, BoxesAreCopiedTrimmedAndLimited) {
  NewTaskForm form = Form("  http://127.0.0.1/a.bin");
  form.referrer = "  http://127.0.0.1/page.html \t";
  form.folder = "  /srv/in/  ";
  form.connections = 200;
  form.login = 1;
  form.user = std::string(70, 'u');
  form.password = std::string(70, 'p');
  form.startStyle = 0;
  form.comment = "  note  ";
  form.proxyIndex = 3;
  form.category = 1007;
  NewTaskResult r = TemplateFromForm(form, TestFolders());
  ASSERT_TRUE(r.ok());
  const Task& t = *r.task;
  EXPECT_EQ(t.url.view(), "http://127.0.0.1/a.bin");
  EXPECT_EQ(t.referrer.view(), "http://127.0.0.1/page.html");
  EXPECT_EQ(t.saveDir.view(), "/srv/in");
  EXPECT_EQ(t.splitCount.load(), 128);
  EXPECT_EQ(t.login, 1);
  EXPECT_EQ(t.userName.view(), std::string(63, 'u'));
  EXPECT_EQ(t.password.view(), std::string(63, 'p'));
  EXPECT_EQ(t.startStyle, 0);
  EXPECT_EQ(t.comment.view(), "note");
  EXPECT_EQ(t.proxy, 3);
  EXPECT_EQ(t.category, -1007);
}

// A task holds only texts a stored record may hold: control characters leave free texts and
// names; an address, folder or name that would still hold them, or bytes that are not UTF-8,
// is refused rather than stored as a record the next start takes for damage.
TEST(FromForm, TextsAreStorable) {
  struct Case {
    const char* name;
    std::function<void(NewTaskForm&)> change;
    bool ok;
    std::string fileName, comment;
  };
  const std::vector<Case> cases = {
      {"plain", [](NewTaskForm&) {}, true, "a.bin", ""},
      {"comment with an escape", [](NewTaskForm& f) { f.comment = "one\x1b[2J two\ttabbed"; }, true,
       "a.bin", "one[2J two\ttabbed"},
      {"typed name with a bell", [](NewTaskForm& f) { f.name = "b\x07.bin"; }, true, "b.bin", ""},
      {"escape in the address's name",
       [](NewTaskForm& f) { f.address = "http://127.0.0.1/%1B]0;x.bin"; }, true, "]0;x.bin", ""},
      {"typed name not UTF-8", [](NewTaskForm& f) { f.name = "caf\xe9.bin"; }, false, "", ""},
      {"folder not UTF-8", [](NewTaskForm& f) { f.folder = "/srv/caf\xe9"; }, false, "", ""},
      {"folder with a control byte", [](NewTaskForm& f) { f.folder = "/srv/\x01"; }, false, "", ""},
      {"address with an escape",
       [](NewTaskForm& f) { f.address = "http://127.0.0.1/\x1b[2Ja.bin"; }, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewTaskForm form = Form("http://127.0.0.1/a.bin");
    c.change(form);
    NewTaskResult r = TemplateFromForm(form, TestFolders());
    ASSERT_EQ(r.ok(), c.ok) << r.message;
    if (!c.ok) {
      EXPECT_EQ(r.status, NewTaskStatus::kNotDownloadable);
      continue;
    }
    EXPECT_EQ(r.task->fileName.view(), c.fileName);
    EXPECT_EQ(r.task->comment.view(), c.comment);
  }
  Settings settings;
  NewTaskResult r = TemplateFromDefaults("http://127.0.0.1/a.bin", "", settings, TestFolders(),
                                         "from\x1b[0m a script");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.task->comment.view(), "from[0m a script");
}

TEST(FromForm, ConnectionsAtLeastOne) {
  NewTaskForm form = Form("http://127.0.0.1/a.bin");
  form.connections = 0;
  NewTaskResult r = TemplateFromForm(form, TestFolders());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.task->splitCount.load(), 1);
}

TEST(FromForm, EmptyFolderMeansTheDownloadFolder) {
  NewTaskForm form = Form("http://127.0.0.1/a.bin");
  form.folder = "   ";
  NewTaskResult r = TemplateFromForm(form, TestFolders());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.task->saveDir.view(), "/home/u/Downloads");
}

TEST(FromForm, NameRules) {
  struct Case {
    std::string address;
    std::string typed;
    NewTaskStatus status;
    std::string name;
    int keep;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1/dir/File.ZIP", "", NewTaskStatus::kCreated, "File.ZIP", 0},
      // Same name in another case: the derived one is used.
      {"http://127.0.0.1/dir/File.ZIP", "file.zip", NewTaskStatus::kCreated, "File.ZIP", 0},
      {"http://127.0.0.1/dir/File.ZIP", "other.zip", NewTaskStatus::kCreated, "other.zip", 1},
      {"http://127.0.0.1/", "", NewTaskStatus::kCreated, "index.htm", 0},
      {"http://127.0.0.1/?q=1", "", NewTaskStatus::kCreated, "index.htm", 0},
      {"https://127.0.0.1/", "", NewTaskStatus::kCreated, "index.htm", 0},
      {"https://[::1]:8443/dir/a.iso", "", NewTaskStatus::kCreated, "a.iso", 0},
      {"http://127.0.0.1/", "page.html", NewTaskStatus::kCreated, "page.html", 1},
      {"ftp://127.0.0.1/", "", NewTaskStatus::kNotDownloadable, "", 0},
      {"ftp://127.0.0.1/", "x.bin", NewTaskStatus::kCreated, "x.bin", 1},
      {"http://127.0.0.1/a%20b.txt", "", NewTaskStatus::kCreated, "a b.txt", 0},
      {"http://127.0.0.1/%D6%D0.txt", "", NewTaskStatus::kCreated, "\xE4\xB8\xAD.txt", 0},
      // A typed name cannot leave the folder.
      {"http://127.0.0.1/a.bin", "../../etc/x", NewTaskStatus::kCreated, "....etcx", 1},
      {"http://127.0.0.1/a.bin", "..", NewTaskStatus::kCreated, "a.bin", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " / " + c.typed);
    NewTaskForm form = Form(c.address);
    form.name = c.typed;
    NewTaskResult r = TemplateFromForm(form, TestFolders());
    ASSERT_EQ(r.status, c.status);
    if (c.status != NewTaskStatus::kCreated) {
      EXPECT_EQ(r.message, kMessageNotDownloadable);
      continue;
    }
    EXPECT_EQ(r.task->fileName.view(), c.name);
    EXPECT_EQ(r.task->keepFileName, c.keep);
  }
}

TEST(FromForm, PlayWhileDownloading) {
  struct Case {
    std::string address;
    std::string typed;
    bool box;
    int expected;
  };
  const std::vector<Case> cases = {
      {"mms://127.0.0.1/live", "", true, 1},    {"MMSH://127.0.0.1/live", "", true, 1},
      {"rtsp://127.0.0.1/a.rm", "", true, 1},   {"http://127.0.0.1/a.MP3", "", true, 1},
      {"http://127.0.0.1/a.rmvb", "", true, 1}, {"http://127.0.0.1/a.asf", "", true, 1},
      {"http://127.0.0.1/a.avi", "", true, 1},  {"http://127.0.0.1/a.mp4", "", true, 0},
      {"http://127.0.0.1/a.zip", "", true, 0},  {"http://127.0.0.1/a.zip", "b.wmv", true, 1},
      {"http://127.0.0.1/a.mp3", "", false, 0}, {"mms://127.0.0.1/live", "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    NewTaskForm form = Form(c.address);
    form.name = c.typed;
    form.play = c.box;
    NewTaskResult r = TemplateFromForm(form, TestFolders());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.task->playWhileDownloading, c.expected);
  }
}

TEST(FromForm, UnknownSchemeShowsTheMessage) {
  NewTaskResult r = TemplateFromForm(Form("gopher://127.0.0.1/a.bin"), TestFolders());
  EXPECT_EQ(r.status, NewTaskStatus::kNotDownloadable);
  EXPECT_EQ(r.message, "This address cannot be downloaded.");
}

TEST(FromForm, LineBreaksNeverReachTheAddress) {
  NewTaskResult r = TemplateFromForm(Form("http://127.0.0.1/a.bin\r\n"), TestFolders());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.task->url.view(), "http://127.0.0.1/a.bin");
}

TEST(DownloadCheck, Table) {
  struct Case {
    std::string address;
    std::string name;
    bool ok;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"http://h/x", "x", true, "http://h/x"},
      {"HTTP://h/x", "x", true, "HTTP://h/x"},
      {"ftp://h/x", "x", true, "ftp://h/x"},
      {"Ftp://h/x", "x", true, "Ftp://h/x"},
      {"mms://h/x", "x", true, "mms://h/x"},
      {"mmst://h/x", "x", true, "mmst://h/x"},
      {"mmsh://h/x", "x", true, "mmsh://h/x"},
      {"rtsp://h/x", "x", true, "rtsp://h/x"},
      {"RTSP://h/x", "x", true, "RTSP://h/x"},
      {"https://h/x", "x", true, "https://h/x"},
      {"HTTPS://h/x", "x", true, "HTTPS://h/x"},
      {"httpx://h/x", "x", false, "httpx://h/x"},
      {"file:///x", "x", false, "file:///x"},
      {"ftp:/h/x", "x", false, "ftp:/h/x"},
      {"mms:/", "x", false, "mms:/"},
      {"http://h/x", "", false, "http://h/x"},
      // A bare host gets the root path; an address with a path keeps its form.
      {"http://h", "h", true, "http://h/"},
      {"http://h:8080", "h8080", true, "http://h:8080/"},
      {"http://h/", "index.htm", true, "http://h/"},
      {"https://h", "h", true, "https://h/"},
      {"https://[::1]:8443", "1", true, "https://[::1]:8443/"},
      {"https://h/", "index.htm", true, "https://h/"},
      {"http://a/b", "b", true, "http://a/b"},
      {"ftp://h", "h", true, "ftp://h"},
  };
  for (const Case& c : cases) {
    std::string address = c.address;
    EXPECT_EQ(CheckDownloadable(address, c.name), c.ok) << c.address;
    EXPECT_EQ(address, c.after) << c.address;
  }
}

}  // namespace
}  // namespace kestrix
