// The dialogs on Qt's offscreen platform: their accepting rules, what their OK writes, and
// their relabelling from a language file. Message boxes are answered by the test.

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/category_commands.h"
#include "app/category_dirs.h"
#include "app/command_line.h"
#include "app/language_file.h"
#include "app/language_keys.h"
#include "app/update_check.h"
#include "core/main_loop.h"
#include "core/registry_values.h"
#include "core/settings.h"
#include "engine/engine.h"
#include "net/proxy_list.h"
#include "platform/registry_store.h"
#include "support/peers.h"
#include "support/sandbox.h"
#include "ui/dialogs/about_dialog.h"
#include "ui/dialogs/batch_dialog.h"
#include "ui/dialogs/category_properties_dialog.h"
#include "ui/dialogs/delete_confirm_dialog.h"
#include "ui/dialogs/dialog_support.h"
#include "ui/dialogs/help_box.h"
#include "ui/dialogs/link_list_dialog.h"
#include "ui/dialogs/new_task_dialog.h"
#include "ui/dialogs/options_dialog.h"
#include "ui/dialogs/proxy_edit_dialog.h"
#include "ui/dialogs/proxy_manager_dialog.h"
#include "ui/dialogs/shutdown_dialog.h"
#include "ui/dialogs/update_dialog.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using test::Sandbox;

// Answers every message box with `answer` and keeps what was asked.
struct MessageRecorder {
  std::vector<DialogMessage> seen;
  QMessageBox::StandardButton answer = QMessageBox::Ok;

  MessageHandler Handler() {
    return [this](const DialogMessage& message) {
      seen.push_back(message);
      return answer;
    };
  }
};

std::string Text(const QString& text) {
  return text.toStdString();
}

// Every control a dialog marks has a built-in text, and the dialog a built-in caption: a
// missing key would show an empty control before any language is loaded.
void ExpectBuiltInTexts(const QDialog& dialog) {
  // Tracing the class name means a failure from this shared helper names the dialog it came from.
  SCOPED_TRACE(dialog.metaObject()->className());
  // An empty caption would mean the dialog has no built-in title to show before a language is
  // loaded.
  EXPECT_FALSE(dialog.windowTitle().isEmpty());
  int marked = 0;
  // findChildren searches recursively by default, so controls inside group boxes and tab pages are
  // checked as well as direct children.
  for (QWidget* child : dialog.findChildren<QWidget*>()) {
    // ControlId gives 0 for widgets the dialog did not mark, and those are skipped rather than
    // checked.
    const int id = ControlId(child);
    if (id == 0) continue;
    ++marked;
    EXPECT_FALSE(BuiltInControlText(id).isEmpty()) << id;
  }
  // At least one marked control is required, so a dialog that marks nothing cannot pass the check.
  EXPECT_GT(marked, 0);
}

// ---- new-task dialog -------------------------------------------------------------------------

class NewTaskDialogTest : public Sandbox {
 protected:
  // Builds a fresh context on each call. The download folder is a lambda capturing the fixture, so
  // it resolves under the sandbox directory only when the dialog asks for it. The tests below pick
  // categories 1001 and 1004 by id. Two proxies are listed: the first with a title, the second
  // without one.
  NewTaskContext Context() {
    NewTaskContext context;
    context.settings = &settings_;
    context.folders.downloadFolder = [this] { return (Dir() / "dl").string(); };
    context.categories = {{2, "Downloaded", 2}, {1001, "Software", 3}, {1004, "Music", 3}};
    ProxyRecord first;
    first.title = "office";
    first.server = "127.0.0.1";
    first.port = 3128;
    ProxyRecord second;
    second.server = "proxy.example";
    second.port = 1080;
    context.proxies = {first, second};
    return context;
  }

  // A dialog whose message boxes go to messages_.
  std::unique_ptr<NewTaskDialog> Dialog(NewTaskDialog::Mode mode = NewTaskDialog::Mode::kNew) {
    // No parent widget is given, so the unique_ptr alone owns the dialog.
    auto dialog = std::make_unique<NewTaskDialog>(Context(), nullptr, mode);
    // The handler is installed before any accept(), so every message box the dialog raises lands
    // in messages_ instead of blocking on the offscreen platform.
    dialog->SetMessageHandler(messages_.Handler());
    return dialog;
  }

  // The dialog's boxes for `address` with the defaults, then changed by `edit`.
  template <class Edit>
  std::unique_ptr<NewTaskDialog> Filled(const std::string& address, Edit edit) {
    // SetRequest comes first so that Form() already holds the defaults from the settings and the
    // address. The edit then changes a copy, and SetForm writes the whole form back. Only the
    // fields that `edit` touches differ from what the dialog chose by itself.
    auto dialog = Dialog();
    dialog->SetRequest({address, "", ""});
    NewTaskForm form = dialog->Form();
    edit(form);
    dialog->SetForm(form);
    return dialog;
  }

  Settings settings_;
  MessageRecorder messages_;
};

TEST_F(NewTaskDialogTest, RefusedAddressesShowTheirMessageAndKeepTheDialogOpen) {
  // topmost records whether the refusal box is expected to be raised above other windows.
  struct Case {
    const char* address;
    const char* name;
    const char* message;
    bool topmost;
  };
  // An address without a scheme and an empty address give the bad-address box, raised topmost. An
  // unknown scheme and an ftp folder give the not-downloadable box, which is not raised topmost.
  const Case cases[] = {
      {"www.example.com/file.zip", "file.zip", kMessageBadAddress, true},
      {"", "", kMessageBadAddress, true},
      {"gopher://example.com/file.zip", "file.zip", kMessageNotDownloadable, false},
      // An ftp address naming a folder gives no file name.
      {"ftp://example.com/pub/", "", kMessageNotDownloadable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // One recorder serves every case, so it is cleared here and each case sees only its own
    // message.
    messages_.seen.clear();
    auto dialog = Dialog();
    dialog->SetRequest({c.address, "", ""});
    NewTaskForm form = dialog->Form();
    form.name = c.name;
    dialog->SetForm(form);
    // The dialog is shown first, so isVisible() afterwards proves that the refusal kept it open; a
    // dialog never shown would be invisible either way.
    dialog->show();
    dialog->accept();
    ASSERT_EQ(messages_.seen.size(), 1u);
    EXPECT_EQ(Text(messages_.seen[0].text), ShownMessage(c.message));
    EXPECT_EQ(messages_.seen[0].topmost, c.topmost);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_NE(dialog->result(), QDialog::Accepted);
    // A refused accept builds no task, so TakeTask has nothing to hand over.
    EXPECT_EQ(dialog->TakeTask(), nullptr);
  }
}

TEST_F(NewTaskDialogTest, AcceptedDialogClosesWithTheTemplate) {
  // The leading spaces on the address, and the spaces around the referrer and the comment, are all
  // expected to be trimmed in the task.
  auto dialog = Filled("  http://example.com/dir/file.zip?x=1", [](NewTaskForm& form) {
    form.referrer = "  http://example.com/page.html ";
    form.comment = " nightly ";
    form.category = 1004;
    // The proxy index goes into task->proxy unchanged, as the expectation below shows.
    form.proxyIndex = 2;
    form.startStyle = 0;
  });
  dialog->show();
  dialog->accept();
  EXPECT_TRUE(messages_.seen.empty());
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  std::unique_ptr<Task> task = dialog->TakeTask();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->url.str(), "http://example.com/dir/file.zip?x=1");
  EXPECT_EQ(task->fileName.str(), "file.zip");
  EXPECT_EQ(task->referrer.str(), "http://example.com/page.html");
  EXPECT_EQ(task->comment.str(), "nightly");
  EXPECT_EQ(task->category, -1004);  // unfinished: stored negated
  EXPECT_EQ(task->proxy, 2);
  EXPECT_EQ(task->startStyle, 0);
  // Context() sets no category folder, so the save folder comes from its download folder, the
  // sandbox's "dl".
  EXPECT_EQ(task->saveDir.str(), (Dir() / "dl").string());
}

TEST_F(NewTaskDialogTest, TypedNameIsKeptOnlyWhenItDiffersFromTheAddressName) {
  struct Case {
    const char* address;
    const char* typed;
    const char* name;
    int keep;
  };
  // keep is 1 only when the typed name differs from the name taken from the address. The
  // comparison ignores case and uses the percent-decoded name, so "a%20b.zip" matches "a b.zip".
  // An empty typed name falls back to the address name. An address ending in "/" gives
  // "index.htm".
  const Case cases[] = {
      {"http://example.com/file.zip", "mine.zip", "mine.zip", 1},
      {"http://example.com/file.zip", "FILE.ZIP", "file.zip", 0},  // same name but for case
      {"http://example.com/file.zip", "", "file.zip", 0},
      {"http://example.com/a%20b.zip?x", "a b.zip", "a b.zip", 0},  // the decoded name
      {"http://example.com/", "", "index.htm", 0},
      {"http://example.com/", "start.html", "start.html", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " / " + c.typed);
    auto dialog = Filled(c.address, [&](NewTaskForm& form) { form.name = c.typed; });
    dialog->accept();
    std::unique_ptr<Task> task = dialog->TakeTask();
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->fileName.str(), c.name);
    EXPECT_EQ(task->keepFileName, c.keep);
  }
}

TEST_F(NewTaskDialogTest, PlayBoxCountsOnlyForStreamsAndMediaFiles) {
  struct Case {
    const char* address;
    bool ticked;
    int play;
  };
  // Media extensions (.mp3, .rmvb) count in any letter case, and so do the mms and rtsp schemes in
  // any case. A .zip does not count. An unticked box gives 0 whatever the address is.
  const Case cases[] = {
      {"http://example.com/song.mp3", true, 1},  {"http://example.com/SONG.MP3", true, 1},
      {"http://example.com/film.rmvb", true, 1}, {"http://example.com/file.zip", true, 0},
      {"mms://example.com/live", true, 1},       {"RTSP://example.com/clip.rm", true, 1},
      {"http://example.com/song.mp3", false, 0}, {"mms://example.com/live", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + (c.ticked ? " ticked" : " not ticked"));
    auto dialog = Filled(c.address, [&](NewTaskForm& form) { form.play = c.ticked; });
    dialog->accept();
    std::unique_ptr<Task> task = dialog->TakeTask();
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->playWhileDownloading, c.play);
  }
}

TEST_F(NewTaskDialogTest, ConnectionsAreCappedAt128) {
  // Both 129 and 500 are above the cap. Reading back Form() shows the limit is applied in the box
  // already, before accept, and the task's splitCount equals min(asked, 128).
  for (int asked : {1, 5, 128, 129, 500}) {
    SCOPED_TRACE(asked);
    auto dialog =
        Filled("http://example.com/file.zip", [&](NewTaskForm& form) { form.connections = asked; });
    // Checked before accept, so the cap is shown to be part of SetForm and not only of the task
    // built on OK.
    EXPECT_LE(dialog->Form().connections, 128);
    dialog->accept();
    std::unique_ptr<Task> task = dialog->TakeTask();
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->splitCount.load(), std::min(asked, 128));
  }
}

TEST_F(NewTaskDialogTest, BoxesStartFromTheSettingsAndTheAddress) {
  // The defaults are set before Dialog() is built, so the new dialog's boxes start from them.
  settings_.SetOptionNumber(Option::kDefaultSplitCount, 9);
  settings_.SetOptionNumber(Option::kDefaultStartStyle, 0);
  settings_.SetOptionNumber(Option::kDefaultDownloadCanPlay, 0);
  settings_.SetOptionString(Option::kDefaultReferrerAdress, "http://ref.example/");
  settings_.SetOptionNumber(Option::kDefaultCategory, 1001);
  auto dialog = Dialog();
  // The request fields are the address, the referrer and the comment. The address carries a user
  // and a password, which should split out into the login boxes, while the file name comes from
  // its last path part.
  dialog->SetRequest({"ftp://alice:pw@example.com/pub/x.iso", "", "from the page"});
  const NewTaskForm form = dialog->Form();
  EXPECT_EQ(form.connections, 9);
  EXPECT_EQ(form.startStyle, 0);
  EXPECT_FALSE(form.play);
  EXPECT_EQ(form.referrer, "http://ref.example/");
  EXPECT_EQ(form.category, 1001);
  EXPECT_EQ(form.name, "x.iso");
  EXPECT_EQ(form.login, 1);  // the address carries a user
  EXPECT_EQ(form.user, "alice");
  EXPECT_EQ(form.password, "pw");
  EXPECT_EQ(form.comment, "from the page");
  // No proxy was chosen in this request, so the box starts at index 0.
  EXPECT_EQ(form.proxyIndex, 0);
}

TEST_F(NewTaskDialogTest, NameAndFolderFollowUntilTheUserTypesOverThem) {
  NewTaskContext context = Context();
  context.folders.categoryFolder = [](int category) {
    return "/srv/category-" + std::to_string(category);
  };
  // Built on the stack with no message handler; nothing here accepts, so no box is raised.
  NewTaskDialog dialog(context);
  dialog.SetRequest({"http://example.com/a.zip", "", ""});
  auto* address = dialog.findChild<QLineEdit*>("address");
  auto* name = dialog.findChild<QLineEdit*>("name");
  auto* folder = dialog.findChild<QLineEdit*>("folder");
  auto* category = dialog.findChild<QComboBox*>("category");
  ASSERT_TRUE(address && name && folder && category);
  // Before any edit, the folder is categoryFolder of the category first selected, here 2.
  EXPECT_EQ(Text(folder->text()), "/srv/category-2");

  address->clear();
  // keyClicks sends real key events one character at a time, so the dialog reacts as it would to
  // the user typing: the name follows the new address.
  QTest::keyClicks(address, "http://example.com/b.iso");
  EXPECT_EQ(Text(name->text()), "b.iso");
  category->setCurrentIndex(category->findData(1004));
  EXPECT_EQ(Text(folder->text()), "/srv/category-1004");

  // Typed over: the boxes keep what the user wrote.
  name->setText("mine.iso");
  folder->setText("/home/me");
  address->clear();
  QTest::keyClicks(address, "http://example.com/c.iso");
  category->setCurrentIndex(category->findData(1001));
  EXPECT_EQ(Text(name->text()), "mine.iso");
  EXPECT_EQ(Text(folder->text()), "/home/me");
}

TEST_F(NewTaskDialogTest, SaveAsDefaultsStoresTheBoxes) {
  // With the options path in the sandbox, SaveAsDefaults writes there, and a separate Settings
  // reading the file proves the values reached the disk.
  settings_.SetOptionsPath(Path("Option.xml"));
  auto dialog = Filled("http://example.com/file.zip", [](NewTaskForm& form) {
    form.connections = 12;
    form.category = 1004;
    form.referrer = "http://ref.example/";
    form.folder = "/srv/downloads";
    form.play = false;
  });
  ASSERT_TRUE(dialog->SaveAsDefaults());
  Settings reread;
  ASSERT_TRUE(reread.LoadOptions(Path("Option.xml")));
  EXPECT_EQ(reread.GetOptionNumber(Option::kDefaultSplitCount), 12);
  EXPECT_EQ(reread.GetOptionNumber(Option::kDefaultCategory), 1004);
  EXPECT_EQ(reread.GetOptionNumber(Option::kDefaultDownloadCanPlay), 0);
  EXPECT_EQ(reread.GetOptionString(Option::kDefaultReferrerAdress), "http://ref.example/");
  // The folder box is stored as the default save path.
  EXPECT_EQ(reread.GetOptionString(Option::kDefaultSavePath), "/srv/downloads");
}

TEST_F(NewTaskDialogTest, PropertiesModeEditsATaskWithoutTheAcceptingRules) {
  Task task;
  task.url = "http://example.com/old.zip";
  task.fileName = "old.zip";
  task.saveDir = "/tmp/x";
  // A stored category is negative; the dialog is expected to show it as 1001.
  task.category = -1001;
  task.splitCount = 7;
  task.proxy = 5;  // beyond the two listed proxies: kept as it is
  auto dialog = Dialog(NewTaskDialog::Mode::kProperties);
  dialog->SetTask(task);
  EXPECT_EQ(dialog->Form().category, 1001);  // shown positive
  NewTaskForm form = dialog->Form();
  // New mode would refuse this address, but properties mode accepts it without any message.
  form.address = "not an address";
  form.name = "new.zip";
  dialog->SetForm(form);
  dialog->accept();
  EXPECT_TRUE(messages_.seen.empty());
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  // ApplyTo edits a copy. Fields the form did not change (split count, proxy) must survive. The
  // category is written back as the positive 1001, although the task held -1001 before.
  Task edited = task;
  dialog->ApplyTo(edited);
  EXPECT_EQ(edited.url.str(), "not an address");
  EXPECT_EQ(edited.fileName.str(), "new.zip");
  EXPECT_EQ(edited.splitCount.load(), 7);
  EXPECT_EQ(edited.proxy, 5);
  EXPECT_EQ(edited.category, 1001);
}

// ---- option dialog -------------------------------------------------------------------------

class OptionsDialogTest : public Sandbox {
 protected:
  void SetUp() override {
    // Sandbox::SetUp runs first so that Path() resolves inside the fresh sandbox. Then the options
    // file path and the registry file are fixed before any dialog is constructed.
    Sandbox::SetUp();
    settings_.SetOptionsPath(Path("Option.xml"));
    // Held through a pointer so it can be built only after the sandbox directory exists.
    registry_ = std::make_unique<RegistryStore>(Path("registry.txt"));
  }

  std::unique_ptr<OptionsDialog> Dialog() {
    auto dialog = std::make_unique<OptionsDialog>(settings_, *registry_, Dir());
    dialog->SetMessageHandler(messages_.Handler());
    return dialog;
  }

  Settings settings_;
  std::unique_ptr<RegistryStore> registry_;
  MessageRecorder messages_;
};

TEST_F(OptionsDialogTest, SevenPagesTitledFromTheOptionList) {
  auto dialog = Dialog();
  QTabWidget* pages = dialog->Pages();
  ASSERT_EQ(pages->count(), 7);
  // The tab titles are expected in this order.
  const char* titles[] = {"General", "Connection", "Proxy",       "Protocol",
                          "Graph",   "Monitor",    "File Manager"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Text(pages->tabText(i)), titles[i]);
}

TEST_F(OptionsDialogTest, OkStoresTheOptionsTheRegistryValuesAndTheFile) {
  // Set before the dialog is built: with limit speed type 1 the outcome carries pane text. The
  // other-line-type test shows that type 0 gives none.
  settings_.SetOptionNumber(Option::kLimitSpeedType, 1);
  auto dialog = Dialog();
  dialog->SetValue(Option::kStartMinimize, int32_t{1});
  // Both start boxes are ticked; the file later shows that minimise wins and maximise is stored as
  // 0.
  dialog->SetValue(Option::kStartMaximize, int32_t{1});
  dialog->SetValue(Option::kMaxJobs, std::string("7"));
  dialog->SetValue(Option::kNetworkType, int32_t{3});
  dialog->SetValue(Option::kNetworkBandwidth, int32_t{999});  // a table type overrides it
  dialog->SetValue(Option::kBandLimitWidth, int32_t{20480});
  // The block size is entered in kilobytes: 8 gives 8 * 1024 = 8192 bytes in the outcome.
  dialog->SetValue(Option::kBlockSize, int32_t{8});
  dialog->SetValue(Option::kForecolour, int32_t{0x123456});
  // The '&' must come out escaped as "&amp;" in the XML file and unescaped when read back.
  dialog->SetValue(Option::kMonitorFileType, std::string(".ZIP;&.EXE;"));
  dialog->SetMonitorBrowser(true);
  dialog->SetGetFileDate(false);
  VirusScanSettings scan{true, "/usr/bin/clamscan", "--quiet", "exe;zip"};
  dialog->SetVirusScan(scan);

  // The spy is attached before accept(), so it counts the single applied signal that OK emits.
  QSignalSpy applied(dialog.get(), &OptionsDialog::applied);
  dialog->accept();
  EXPECT_EQ(applied.count(), 1);
  EXPECT_EQ(dialog->result(), QDialog::Accepted);

  const OptionsOutcome& outcome = dialog->Outcome();
  EXPECT_TRUE(outcome.saved);
  EXPECT_EQ(outcome.blockSizeBytes, 8 * 1024);
  // The slider range runs from 200 to the line bandwidth: type 3 stores 37500 although 999 was
  // typed.
  EXPECT_EQ(outcome.sliderMin, 200);
  EXPECT_EQ(outcome.sliderMax, 37500);
  EXPECT_EQ(outcome.sliderPosition, 20480);
  EXPECT_TRUE(outcome.paneTextSet);
  // The limit width of 20480 is shown as 20480 / 1024 = 20.00 with two decimals.
  EXPECT_EQ(outcome.paneText, "20.00Kb/s");

  // The file holds all 66 items with the new values.
  Settings reread;
  ASSERT_TRUE(reread.LoadOptions(Path("Option.xml")));
  EXPECT_EQ(reread.GetOptionNumber(Option::kStartMinimize), 1);
  EXPECT_EQ(reread.GetOptionNumber(Option::kStartMaximize), 0);  // minimise wins
  EXPECT_EQ(reread.GetOptionString(Option::kMaxJobs), "7");
  EXPECT_EQ(reread.GetOptionNumber(Option::kNetworkType), 3);
  EXPECT_EQ(reread.GetOptionNumber(Option::kNetworkBandwidth), 37500);
  EXPECT_EQ(reread.GetOptionNumber(Option::kForecolour), 0x123456);
  EXPECT_EQ(reread.GetOptionString(Option::kMonitorFileType), ".ZIP;&.EXE;");
  const std::string file = test::ReadFile(Path("Option.xml"));
  EXPECT_NE(file.find("<Item name=\"Start Maximize\" type=\"numeric\">0</Item>"),
            std::string::npos);
  EXPECT_NE(file.find("<Item name=\"Monitor File Type\" type=\"string\">.ZIP;&amp;.EXE;</Item>"),
            std::string::npos);

  // A fresh store reads the same file, so these checks see what was written to disk, not state
  // held in registry_.
  RegistryStore reg(Path("registry.txt"));
  RegistryValues values(reg);
  // SetMonitorBrowser(true) is expected to read back as MonitorIe().
  EXPECT_TRUE(values.MonitorIe());
  EXPECT_EQ(values.FileType(), ".ZIP;&.EXE;");
  EXPECT_FALSE(values.GetFileDate());
  const VirusScanSettings stored = values.VirusScan();
  EXPECT_TRUE(stored.enabled);
  EXPECT_EQ(stored.toolsPath, "/usr/bin/clamscan");
  EXPECT_EQ(stored.args, "--quiet");
  EXPECT_EQ(stored.extNames, "exe;zip");
}

TEST_F(OptionsDialogTest, OtherLineTypeKeepsTheTypedBandwidth) {
  auto dialog = Dialog();
  // Type 10 is the "Other" line type, whose typed bandwidth is kept rather than replaced from a
  // table.
  dialog->SetValue(Option::kNetworkType, int32_t{10});
  dialog->SetValue(Option::kNetworkBandwidth, int32_t{3000000});
  // Apply() works without accept(): it writes the settings and returns the outcome. It is called
  // twice in this test, and each call applies again.
  EXPECT_EQ(dialog->Apply().sliderMax, 3000000);
  EXPECT_EQ(settings_.GetOptionNumber(Option::kNetworkBandwidth), 3000000);
  EXPECT_FALSE(dialog->Apply().paneTextSet);  // "Limit Speed Type" is 0
}

TEST_F(OptionsDialogTest, StartsFromTheFileAndCancelChangesNothing) {
  settings_.SetOptionString(Option::kMaxJobs, "4");
  // 42 has no table entry, so the dialog shows it as type 10.
  settings_.SetOptionNumber(Option::kNetworkType, 42);  // outside the table: "Other"
  const std::string before = test::ReadFile(Path("Option.xml"));
  {
    auto dialog = Dialog();
    EXPECT_EQ(std::get<std::string>(dialog->Value(Option::kMaxJobs)), "4");
    EXPECT_EQ(std::get<int32_t>(dialog->Value(Option::kNetworkType)), 10);
    dialog->SetValue(Option::kMaxJobs, std::string("9"));
    dialog->reject();
  }
  EXPECT_EQ(settings_.GetOptionString(Option::kMaxJobs), "4");
  // Rejecting leaves the file byte for byte as it was, not only the value in memory.
  EXPECT_EQ(test::ReadFile(Path("Option.xml")), before);
  // The registry is untouched as well: the browser monitor value is still unset.
  EXPECT_FALSE(RegistryValues(*registry_).MonitorIe());
}

TEST_F(OptionsDialogTest, PagesEditExactlyTheOptionsOfTheirPages) {
  auto dialog = Dialog();
  // These options are stored in the options file, but no page of the dialog edits them.
  const Option notOnPages[] = {Option::kDatabasePath,       Option::kShutDownWhenDone,
                               Option::kLimitSpeedType,     Option::kDefaultSplitCount,
                               Option::kDefaultLanguage,    Option::kDisplayGrid,
                               Option::kDeleteCompleteFile, Option::kListenPort};
  // The option's number is printed on failure, since Option has no printer of its own.
  for (Option option : notOnPages) EXPECT_FALSE(dialog->Edits(option)) << int(option);
  const Option onPages[] = {Option::kStartMinimize,
                            Option::kSaveListTimer,
                            Option::kNetworkType,
                            Option::kUserAgent,
                            Option::kStateTxtColour,
                            Option::kBlockImageFileName,
                            Option::kMonitorDownloadConfirm,
                            Option::kDeleteTaskOnFinish,
                            Option::kNoProgressTimeout};
  for (Option option : onPages) EXPECT_TRUE(dialog->Edits(option)) << int(option);
}

// ---- proxy manager -------------------------------------------------------------------------

ProxyRecord Proxy(const char* title, const char* server, int port, int type, const char* user = "",
                  const char* password = "") {
  // Every record gets protocol 3. Authentication is switched on exactly when a user is given.
  ProxyRecord record;
  record.title = title;
  record.server = server;
  record.port = port;
  record.type = type;
  // Tests the first character, so an empty user string gives auth 0.
  record.auth = *user != 0 ? 1 : 0;
  record.user = user;
  record.password = password;
  record.protocol = 3;
  return record;
}

class ProxyManagerTest : public Sandbox {
 protected:
  void SetUp() override {
    // The registry file lives in the sandbox, which exists only once Sandbox::SetUp has run.
    Sandbox::SetUp();
    registry_ = std::make_unique<RegistryStore>(Path("registry.txt"));
  }
  Settings settings_;
  std::unique_ptr<RegistryStore> registry_;
};

TEST_F(ProxyManagerTest, RowsShowTheFileInReverseAndSaveKeepsItsOrder) {
  // The file holds "a" first and "b" second.
  const std::vector<ProxyRecord> file = {Proxy("a", "one.example", 1, kProxyHttpGet),
                                         Proxy("b", "two.example", 2, kProxySocks5, "u", "p")};
  ASSERT_TRUE(WriteProxyFile(ProxyFilePath(Dir()), file));
  // Reads the proxy file from Dir() on construction.
  ProxyManagerWidget manager(Dir(), settings_, registry_.get());
  ASSERT_EQ(manager.RowCount(), 2);
  // Rows show the file in reverse, so row 0 is the file's last entry "b".
  EXPECT_EQ(Text(manager.CellText(0, ProxyManagerWidget::kTitleColumn)), "b");
  EXPECT_EQ(Text(manager.CellText(0, ProxyManagerWidget::kTypeColumn)), "SOCKS5");
  // The password is masked in the table and never shown as typed.
  EXPECT_EQ(Text(manager.CellText(0, ProxyManagerWidget::kPasswordColumn)), "******");
  EXPECT_EQ(Text(manager.CellText(1, ProxyManagerWidget::kTitleColumn)), "a");

  // A new proxy goes on top, so it is appended and the numbers of the others stay.
  manager.AddRow(Proxy("c", "three.example", 3, kProxyHttpConnect));
  // Saving writes the rows back in reverse, so the two old entries keep indices 0 and 1 and the
  // new one takes index 2.
  ASSERT_TRUE(manager.Save());
  std::vector<ProxyRecord> saved;
  ASSERT_TRUE(ReadProxyFile(ProxyFilePath(Dir()), &saved));
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0], file[0]);
  EXPECT_EQ(saved[1], file[1]);
  EXPECT_EQ(saved[2].title.str(), "c");
}

TEST_F(ProxyManagerTest, ImportReadsBackWhatExportWrote) {
  RegistryValues values(*registry_);
  struct Format {
    const char* separator;
    int order;
  };
  // Each pass sets a separator and a field order in the registry, which ExportTo and ImportFrom
  // both read through registry_.
  for (const Format format : {Format{":", 123}, Format{"|", 321}, Format{", ", 213}}) {
    SCOPED_TRACE(format.separator);
    ASSERT_TRUE(values.SetExportFlag(format.separator));
    ASSERT_TRUE(values.SetExportSort(format.order));
    const fs::path exported = Path("proxies.txt");
    std::vector<ProxyRecord> rows;
    {
      ProxyManagerWidget source(Dir(), settings_, registry_.get());
      source.AddRow(Proxy("plain", "one.example", 8080, kProxyHttpGet));
      source.AddRow(
          Proxy("with: separators|, and %", "10.0.0.2", 1080, kProxySocks4a, "us:er", "p|a, ss"));
      // An empty title must also survive the round trip.
      source.AddRow(Proxy("", "socks.example", 9050, kProxySocks5));
      // The rows are captured before the source widget is destroyed at the end of the block.
      rows = source.Rows();
      std::string error;
      ASSERT_TRUE(source.ExportTo(exported, &error)) << error;
    }
    // The "empty" directory holds no proxy file, so the target starts with zero rows.
    ProxyManagerWidget target(Path("empty"), settings_, registry_.get());
    ASSERT_EQ(target.RowCount(), 0);
    std::string error;
    ASSERT_TRUE(target.ImportFrom(exported, &error)) << error;
    // Equality of the whole vectors checks both the fields and the order of the rows.
    EXPECT_EQ(target.Rows(), rows);
    // Removed so the next format writes a fresh file rather than reading an old one.
    fs::remove(exported);
  }
}

TEST_F(ProxyManagerTest, MalformedImportAddsNothing) {
  test::WriteFile(Path("bad.txt"), "one.example:8080:HTTP\nnot a proxy line\n");
  ProxyManagerWidget manager(Dir(), settings_, registry_.get());
  std::string error;
  EXPECT_FALSE(manager.ImportFrom(Path("bad.txt"), &error));
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  EXPECT_EQ(manager.RowCount(), 0);
  // A file that does not exist also fails.
  EXPECT_FALSE(manager.ImportFrom(Path("missing.txt"), &error));
}

TEST_F(ProxyManagerTest, TestsRunOnTheirOwnThreadsAndFillTheRows) {
  test::NginxServer web;
  ASSERT_TRUE(web.Start()) << web.Error();
  test::WriteFile(web.Root() / "index.html", "<html>test site</html>\n");
  test::TinyProxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.Error();

  // A refused connect is retried until the connect time-out.
  settings_.SetOptionString(Option::kLinkTimeout, "2");
  settings_.SetOptionString(Option::kDataTimeout, "5");
  ProxyManagerWidget manager(Dir(), settings_, registry_.get());
  // Each row's test fetches from this target through that row's proxy.
  manager.SetTestTarget("127.0.0.1", web.Port());
  // FreePort gives a port nobody listens on, so every connect to it is refused.
  manager.AddRow(Proxy("dead", "127.0.0.1", test::FreePort(), kProxyHttpGet));
  manager.AddRow(Proxy("tinyproxy", "127.0.0.1", proxy.Port(), kProxyHttpGet));
  // AddRow puts each new proxy on top, so row 0 is "tunnel", row 1 "tinyproxy" and row 2 "dead".
  manager.AddRow(Proxy("tunnel", "127.0.0.1", proxy.Port(), kProxyHttpConnect));

  QSignalSpy finished(&manager, &ProxyManagerWidget::testFinished);
  // TestRow returns at once; all three tests run at the same time on their own threads.
  for (int row = 0; row < 3; ++row) manager.TestRow(row);
  EXPECT_EQ(manager.RunningTests(), 3);
  // qWaitFor processes events while it waits, so results queued from the test threads can reach
  // the rows.
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 3; }, 30000));
  EXPECT_EQ(manager.RunningTests(), 0);

  using Column = ProxyManagerWidget::Column;
  for (int row : {0, 1}) {
    // On failure, the tails of both server logs are printed to show why the row failed.
    EXPECT_EQ(Text(manager.CellText(row, Column::kValidationColumn)), "OK!")
        << row << "\n"
        << proxy.LogTail() << web.LogTail();
    const std::string used = Text(manager.CellText(row, Column::kTimeUsedColumn));
    // A time is expected as digits followed by "ms", for example "12ms".
    EXPECT_TRUE(used.size() > 2 && used.ends_with("ms")) << used;
  }
  EXPECT_EQ(Text(manager.CellText(2, Column::kValidationColumn)), "Error");
  // A failed row shows no time.
  EXPECT_EQ(Text(manager.CellText(2, Column::kTimeUsedColumn)), "");
}

TEST_F(ProxyManagerTest, ClosingStopsRunningTests) {
  // A listener that never accepts: the kernel completes the connection, and the test then
  // waits for a reply line that never comes.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one; getsockname then reads
  // back the chosen port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The listener never calls accept; the backlog lets the kernel finish the handshake by itself.
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  // Sixty-second time-outs mean only the widget's destruction can end the test within the five
  // seconds checked below.
  settings_.SetOptionString(Option::kLinkTimeout, "60");
  settings_.SetOptionString(Option::kDataTimeout, "60");
  auto manager = std::make_unique<ProxyManagerWidget>(Dir(), settings_, registry_.get());
  manager->AddRow(Proxy("silent", "127.0.0.1", ntohs(address.sin_port), kProxyHttpGet));
  manager->TestRow(0);
  // Waiting for this status shows the test thread has sent its request and is blocked waiting for
  // a reply.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return Text(manager->CellText(0, ProxyManagerWidget::kValidationColumn)) ==
               "Send Request...";
      },
      10000));
  const auto start = std::chrono::steady_clock::now();
  // Destroying the widget has to stop the blocked test thread; finishing in under 5 s shows it did
  // not wait out the 60 s time-outs.
  manager.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Closed only after the widget is gone, so the blocked read could not have ended early because
  // the socket closed.
  close(listener);
}

TEST(ProxyEditDialogTest, RecordRoundTripKeepsEveryField) {
  ProxyEditDialog dialog;
  // One dialog is reused, so SetRecord has to overwrite every field left by the previous record.
  for (const ProxyRecord& record :
       {Proxy("t", "proxy.example", 3128, kProxyHttpConnect, "alice", "secret"),
        Proxy("odd", "h", 1, 9)}) {  // an unknown kind is kept
    dialog.SetRecord(record);
    EXPECT_EQ(dialog.Record(), record);
  }
}

TEST(ProxyEditDialogTest, OkRefusesAnEntryWithoutServerOrPort) {
  const struct {
    ProxyRecord record;
    const char* message;  // "" when OK closes the dialog
  } cases[] = {
      {Proxy("no server", "", 3128, kProxyHttpGet), "Enter the proxy server's name or address."},
      {Proxy("blank server", "   ", 3128, kProxyHttpGet),
       "Enter the proxy server's name or address."},
      {Proxy("port 0", "proxy.example", 0, kProxySocks5),
       "The proxy port must be between 1 and 65535."},
      {Proxy("good", "proxy.example", 1, kProxySocks5), ""},
      {Proxy("good", "127.0.0.1", 65535, kProxyHttpConnect), ""},
  };
  for (const auto& c : cases) {
    // A new dialog for each case, so no result or message carries over between cases.
    ProxyEditDialog dialog;
    std::vector<QString> shown;
    dialog.SetMessageHandler([&shown](const DialogMessage& m) {
      shown.push_back(m.text);
      return QMessageBox::Ok;
    });
    dialog.SetRecord(c.record);
    dialog.accept();
    // An empty expected message means OK must accept with no box.
    const bool refused = *c.message != 0;
    // A refused OK sets the result to Rejected; an accepted one sets Accepted.
    EXPECT_EQ(dialog.result(), refused ? QDialog::Rejected : QDialog::Accepted) << c.message;
    ASSERT_EQ(shown.size(), refused ? 1u : 0u);
    if (refused) {
      EXPECT_EQ(shown[0].toStdString(), c.message);
    }
  }
}

// ---- link list dialog ------------------------------------------------------------------------

// Stands in for the main window: records the dialogs it is asked to show.
class FakeHandoverUi : public HandoverUi {
 public:
  void BringToFront() override {}
  // Records each request. When a form is wanted, it returns one with the request's address, folder
  // "/srv/first" and 11 connections: the settings that later files must copy.
  bool ShowNewTaskDialog(const NewTaskRequest& request, NewTaskForm* accepted) override {
    shown.push_back(request);
    if (accepted != nullptr) {
      *accepted = NewTaskForm{};
      accepted->address = request.address;
      accepted->folder = "/srv/first";
      accepted->connections = 11;
    }
    return acceptDialogs;
  }
  bool AcceptNewTask(const NewTaskRequest&) override { return false; }
  // Records each form added directly and always reports success.
  bool AddTaskFromForm(const NewTaskForm& form) override {
    added.push_back(form);
    return true;
  }
  void ShowLinkList(const LinkList&) override {}
  // Records each question and answers with answerYes.
  bool AskYesNo(const std::string& text) override {
    asked.push_back(text);
    return answerYes;
  }

  bool acceptDialogs = true;
  bool answerYes = true;
  std::vector<NewTaskRequest> shown;
  std::vector<NewTaskForm> added;
  std::vector<std::string> asked;
};

LinkList ThreeLinks() {
  // The page address is expected to become the referrer of each offered file.
  LinkList list;
  list.pageAddress = "http://example.com/index.html";
  // Each row is a description, an extension and an address.
  list.rows = {{"first file", "zip", "http://example.com/a.zip"},
               {"a page", "html", "http://example.com/b.html"},
               {"third file", "iso", "ftp://example.com/c.iso"}};
  return list;
}

TEST(LinkListDialogTest, ShowsThreeColumnsWithCheckBoxes) {
  FakeHandoverUi ui;
  LinkListDialog dialog(ThreeLinks(), ui);
  ASSERT_EQ(dialog.RowCount(), 3);
  EXPECT_EQ(Text(dialog.CellText(2, LinkListDialog::kDescriptionColumn)), "third file");
  EXPECT_EQ(Text(dialog.CellText(2, LinkListDialog::kExtensionColumn)), "iso");
  EXPECT_EQ(Text(dialog.CellText(2, LinkListDialog::kAddressColumn)), "ftp://example.com/c.iso");
  // No row starts ticked.
  EXPECT_TRUE(dialog.Ticked().empty());

  dialog.SetTicked(1, true);
  // With only row 1 ticked, inverting leaves rows 0 and 2.
  dialog.InvertSelection();
  EXPECT_EQ(dialog.Ticked(), (std::vector<std::size_t>{0, 2}));
  dialog.SelectAll();
  EXPECT_EQ(dialog.Ticked(), (std::vector<std::size_t>{0, 1, 2}));
  dialog.SelectNone();
  EXPECT_TRUE(dialog.Ticked().empty());
}

TEST(LinkListDialogTest, OkOffersTheTickedRowsAndAsksForTheSameSettings) {
  // Runs once answering Yes to the question and once answering No.
  for (bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "Yes" : "No");
    FakeHandoverUi ui;
    ui.answerYes = yes;
    LinkListDialog dialog(ThreeLinks(), ui);
    // The page row 1 is left unticked; only rows 0 and 2 are offered.
    dialog.SetTicked(0, true);
    dialog.SetTicked(2, true);
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    ASSERT_EQ(ui.asked.size(), 1u);
    EXPECT_EQ(ui.asked[0], "Use the same settings for the other files?");
    ASSERT_FALSE(ui.shown.empty());
    // The first ticked row opens the new-task dialog with its address, the page address as
    // referrer and its description as comment.
    EXPECT_EQ(ui.shown[0], (NewTaskRequest{"http://example.com/a.zip",
                                           "http://example.com/index.html", "first file"}));
    // With Yes, the second file is added straight from a form that copies the first dialog's
    // folder and connection count, with its own address, name and description.
    if (yes) {
      ASSERT_EQ(ui.shown.size(), 1u);
      ASSERT_EQ(ui.added.size(), 1u);
      EXPECT_EQ(ui.added[0].address, "ftp://example.com/c.iso");
      EXPECT_EQ(ui.added[0].name, "c.iso");
      EXPECT_EQ(ui.added[0].comment, "third file");
      EXPECT_EQ(ui.added[0].folder, "/srv/first");  // the first one's settings
      EXPECT_EQ(ui.added[0].connections, 11);
    } else {
      // With No, the second file gets a dialog of its own and nothing is added directly.
      ASSERT_EQ(ui.shown.size(), 2u);
      EXPECT_EQ(ui.shown[1].address, "ftp://example.com/c.iso");
      EXPECT_TRUE(ui.added.empty());
    }
    // Added() counts the files of both paths: two in each case.
    EXPECT_EQ(dialog.Added(), 2);
  }
}

// ---- batch dialog ----------------------------------------------------------------------------

class BatchDialogTest : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    // The database path points into the sandbox before the engine is created.
    settings_.SetOptionString(Option::kDatabasePath, Path("default.tre").string());
    EngineConfig config;
    config.profileDir = Dir() / "home";
    // startTimer is false, so the engine runs no periodic work while the tests run.
    config.startTimer = false;
    engine_ = std::make_unique<Engine>(loop_, settings_, std::move(config));
    // The engine must open before any dialog adds tasks to it.
    ASSERT_TRUE(engine_->Open());
  }
  void TearDown() override {
    // The engine is destroyed before the sandbox is torn down, since it was opened on files inside
    // the sandbox.
    engine_.reset();
    Sandbox::TearDown();
  }

  // Stands in for the user in the new-task dialog of the first address.
  ConfirmFirstTask Confirm(bool accept) {
    // Records each first address it is asked about. Returning nullptr stands for the user
    // cancelling, and that ends the batch.
    return [this, accept](const std::string& firstUrl) -> std::unique_ptr<Task> {
      confirmed_.push_back(firstUrl);
      if (!accept) return nullptr;
      NewTaskForm form;
      form.address = firstUrl;
      form.folder = Path("dl").string();
      form.connections = 7;
      form.startStyle = 0;  // added stopped: nothing goes on the wire
      form.comment = "first of the series";
      // The second argument is empty, and the result must be ok or the batch would get no
      // template.
      NewTaskResult result = TemplateFromForm(form, {});
      EXPECT_TRUE(result.ok()) << result.message;
      return std::move(result.task);
    };
  }

  std::unique_ptr<BatchDialog> Dialog(bool accept = true) {
    auto dialog = std::make_unique<BatchDialog>(*engine_, Confirm(accept));
    dialog->SetMessageHandler(messages_.Handler());
    return dialog;
  }

  static BatchPattern Numbers(const char* pattern, int first, int second, int width) {
    // A numbered batch: the (*) in the pattern is replaced by each number from firstNumber to
    // secondNumber, padded to width.
    BatchPattern batch;
    batch.pattern = pattern;
    batch.mode = BatchMode::Numbers;
    batch.firstNumber = first;
    batch.secondNumber = second;
    batch.width = width;
    return batch;
  }

  static BatchPattern Letters(const char* pattern, char first, char second) {
    BatchPattern batch;
    batch.pattern = pattern;
    batch.mode = BatchMode::Letters;
    batch.firstLetter = first;
    batch.secondLetter = second;
    return batch;
  }

  PlainMainLoop loop_;
  Settings settings_;
  std::unique_ptr<Engine> engine_;
  MessageRecorder messages_;
  std::vector<std::string> confirmed_;
};

TEST_F(BatchDialogTest, PreviewShowsTheFirstAndTheLastAddress) {
  struct Case {
    BatchPattern batch;
    const char* preview;
  };
  // Width 2 pads 9 to "09". Width 1 leaves 10 as "10", so the width is a minimum. A descending
  // range 3..1 runs in its given order. Every (*) in the pattern is replaced. An unknown scheme, a
  // pattern without (*) or an empty pattern give no preview.
  const Case cases[] = {
      {Numbers("http://example.com/file(*).zip", 9, 11, 2),
       "http://example.com/file09.zip\r\n...\r\nhttp://example.com/file11.zip"},
      {Numbers("http://example.com/file(*).zip", 8, 10, 1),
       "http://example.com/file8.zip\r\n...\r\nhttp://example.com/file10.zip"},
      {Numbers("FTP://example.com/(*)/(*).iso", 3, 1, 3),
       "FTP://example.com/003/003.iso\r\n...\r\nFTP://example.com/001/001.iso"},
      {Letters("http://example.com/part-(*).rar", 'z', 'x'),
       "http://example.com/part-z.rar\r\n...\r\nhttp://example.com/part-x.rar"},
      {Numbers("gopher://example.com/file(*).zip", 1, 2, 2), ""},
      {Numbers("http://example.com/file.zip", 1, 2, 2), ""},
      {Numbers("", 1, 2, 2), ""},
  };
  // One dialog for all cases; SetBatch replaces its whole state each time.
  auto dialog = Dialog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch.pattern);
    dialog->SetBatch(c.batch);
    EXPECT_EQ(dialog->Preview(), c.preview);
    EXPECT_EQ(dialog->Batch().pattern, c.batch.pattern);
    const bool letters = c.batch.mode == BatchMode::Letters;
    // The mode decides which group of range fields is enabled; exactly one group is enabled at a
    // time.
    EXPECT_EQ(dialog->LetterFieldsEnabled(), letters);
    EXPECT_EQ(dialog->NumberFieldsEnabled(), !letters);
  }
}

TEST_F(BatchDialogTest, EveryMarkedControlHasABuiltInText) {
  ExpectBuiltInTexts(*Dialog());
}

TEST_F(BatchDialogTest, RefusedPatternsKeepTheDialogOpen) {
  // All three patterns give the same topmost bad-address box.
  for (const char* pattern :
       {"", "http://example.com/file.zip", "gopher://example.com/file(*).zip"}) {
    SCOPED_TRACE(pattern);
    messages_.seen.clear();
    auto dialog = Dialog();
    dialog->SetBatch(Numbers(pattern, 1, 3, 1));
    dialog->show();
    dialog->accept();
    ASSERT_EQ(messages_.seen.size(), 1u);
    EXPECT_EQ(Text(messages_.seen[0].text), ShownMessage(kMessageBadAddress));
    // No language file is loaded, so the built-in text is shown.
    EXPECT_EQ(Text(messages_.seen[0].text), "Wrong download address!");  // no language loaded
    EXPECT_TRUE(messages_.seen[0].topmost);
    EXPECT_TRUE(dialog->isVisible());
  }
  // The first address is never offered for confirmation and no task reaches the engine.
  EXPECT_TRUE(confirmed_.empty());
  EXPECT_EQ(engine_->Tasks().Size(), 0);
}

TEST_F(BatchDialogTest, UnconfirmedFirstAddressEndsTheBatch) {
  // Dialog(false) makes the confirmer return nullptr for the first address.
  auto dialog = Dialog(false);
  dialog->SetBatch(Numbers("http://example.com/file(*).zip", 9, 11, 2));
  dialog->show();
  dialog->accept();
  EXPECT_EQ(confirmed_, std::vector<std::string>{"http://example.com/file09.zip"});
  // Unlike a refused pattern, a cancelled confirmation closes the dialog as rejected.
  EXPECT_TRUE(dialog->Result().cancelled);
  EXPECT_EQ(dialog->result(), QDialog::Rejected);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(engine_->Tasks().Size(), 0);
}

TEST_F(BatchDialogTest, ConfirmedSeriesBecomesTasksWithTheFirstOnesSettings) {
  auto dialog = Dialog();
  // The range is given from 11 down to 9, yet the confirmed address and the tasks start at 09. So
  // adding runs from the lowest number, unlike the order the preview shows.
  dialog->SetBatch(Numbers("http://example.com/file(*).zip", 11, 9, 2));
  dialog->accept();
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(confirmed_, std::vector<std::string>{"http://example.com/file09.zip"});
  ASSERT_EQ(engine_->Tasks().Size(), 3);
  const char* names[] = {"file09.zip", "file10.zip", "file11.zip"};
  for (int row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    const std::shared_ptr<Task> task = engine_->Tasks().At(row);
    EXPECT_EQ(task->fileName.str(), names[row]);
    EXPECT_EQ(task->url.str(), std::string("http://example.com/") + names[row]);
    // Every task copies the confirmed template's seven connections and its folder.
    EXPECT_EQ(task->splitCount.load(), 7);
    EXPECT_EQ(task->saveDir.str(), Path("dl").string());
    // Stopped because the template's start style is 0.
    EXPECT_EQ(task->state.load(), kStateStopped);
    // Only the first task keeps the template's comment; the rest get none.
    EXPECT_EQ(task->comment.str(), row == 0 ? "first of the series" : "");
  }
}

// ---- small dialogs ---------------------------------------------------------------------------

class DeleteConfirmTest : public Sandbox {
 protected:
  Settings settings_;
};

TEST_F(DeleteConfirmTest, GivesTheFlagsAndStoresItsBoxes) {
  // accept() stores the boxes through this path.
  settings_.SetOptionsPath(Path("Option.xml"));
  struct Case {
    bool unfinished;
    bool finished;
    int flags;
  };
  for (const Case c :
       {Case{false, false, 1}, Case{true, false, 5}, Case{false, true, 9}, Case{true, true, 13}}) {
    DeleteConfirmDialog dialog(settings_);
    dialog.SetBoxes(c.unfinished, c.finished);
    EXPECT_EQ(dialog.Flags(), c.flags);
    dialog.accept();
    EXPECT_EQ(settings_.GetOptionNumber(Option::kDeleteUncompleteFile), c.unfinished ? 1 : 0);
    EXPECT_EQ(settings_.GetOptionNumber(Option::kDeleteCompleteFile), c.finished ? 1 : 0);
    // The next dialog starts with the boxes as they were left.
    DeleteConfirmDialog next(settings_);
    EXPECT_EQ(next.Flags(), c.flags);
  }
  DeleteConfirmDialog cancelled(settings_);
  // The loop ended with both boxes ticked. Clearing them and rejecting must leave the stored value
  // at 1.
  cancelled.SetBoxes(false, false);
  cancelled.reject();
  EXPECT_EQ(settings_.GetOptionNumber(Option::kDeleteUncompleteFile), 1);
}

TEST(ShutdownDialogTest, CountsDownAndConfirmsByItself) {
  // The second argument is the countdown length in seconds.
  ShutdownDialog dialog(nullptr, 3);
  dialog.show();
  EXPECT_EQ(Text(dialog.CountdownText()), "Switching off in 3 seconds.");
  // Tick() is called directly, so the test does not wait on a real timer. Three ticks from 3 reach
  // zero, and that accepts and hides the dialog.
  dialog.Tick();
  dialog.Tick();
  EXPECT_EQ(dialog.SecondsLeft(), 1);
  EXPECT_TRUE(dialog.isVisible());
  dialog.Tick();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_FALSE(dialog.isVisible());

  ShutdownDialog cancelled(nullptr, 3);
  // Rejecting, even without showing the dialog, gives Rejected.
  cancelled.reject();
  EXPECT_EQ(cancelled.result(), QDialog::Rejected);
}

TEST(HelpBoxTest, ShowsTheCommandLineHelpWithAlignedColumns) {
  const std::string text = Text(CommandLineHelpMessage().text);
  // Columns must be aligned with spaces; a tab would make the alignment depend on tab width.
  EXPECT_EQ(text.find('\t'), std::string::npos);
  EXPECT_NE(text.find("kestrix [url]"), std::string::npos);
  EXPECT_EQ(text.find(".exe [url]"), std::string::npos);
  // The descriptions of the switches start in one column.
  const std::size_t url = text.find("The address to download");
  const std::size_t comment = text.find("The comment of the new task");
  const std::size_t referrer = text.find("The page on which the address was found");
  ASSERT_NE(url, std::string::npos);
  // Column of a position is its distance from the previous newline. On the first line, rfind gives
  // npos, and the unsigned wrap makes at - npos - 1 equal at: for at = 5 it gives 5.
  auto column = [&text](std::size_t at) { return at - text.rfind('\n', at) - 1; };
  EXPECT_EQ(column(url), column(comment));
  EXPECT_EQ(column(comment), column(referrer));
}

TEST(AboutDialogTest, NamesTheRelease) {
  EXPECT_EQ(Text(AboutDialog::VersionText()), "Version 1.250 (build 118)");
}

class CategoryPropertiesTest : public Sandbox {};

TEST_F(CategoryPropertiesTest, OkRenamesRecordsTheFolderAndSavesTheTree) {
  CategoryTree tree = DefaultCategoryTree();
  // 1004 is the default tree's "Music" node, as the name check below shows.
  const CategoryTree::Node music = tree.Find(1004);
  ASSERT_NE(music, CategoryTree::kNone);
  const fs::path treeFile = Path("default.tre");
  const fs::path dirsFile = Path("kxdir.xml");
  CategoryPropertiesDialog dialog(tree, music, treeFile, dirsFile);
  EXPECT_EQ(Text(dialog.Name()), "Music");
  // The count text carries a leading space.
  EXPECT_EQ(Text(dialog.Descendants()), " 0");
  MessageRecorder messages;
  dialog.SetMessageHandler(messages.Handler());
  dialog.SetName("Songs");
  // The folder does not exist yet; OK is expected to create it.
  dialog.SetFolder(QString::fromStdString(Path("songs").string()));
  dialog.accept();
  EXPECT_TRUE(messages.seen.empty());
  // The rename is applied to the tree passed in, not only to the file.
  EXPECT_EQ(tree.Text(music), "Songs");
  EXPECT_TRUE(fs::is_directory(Path("songs")));
  CategoryTree reread;
  // LoadCategoryTree returns an empty string on success.
  EXPECT_EQ(LoadCategoryTree(reread, treeFile), "");
  EXPECT_EQ(reread.Text(reread.Find(1004)), "Songs");
  // The folder is recorded in the directory file for category 1004.
  EXPECT_EQ(GetCategoryDir(tree, 1004, dirsFile), Path("songs").string());
}

class UpdateDialogTest : public Sandbox {};

TEST_F(UpdateDialogTest, WaitsThenShowsTheAnswerOfTheSite) {
  test::NginxServer web;
  ASSERT_TRUE(web.Start()) << web.Error();
  // The site answers with version 1.25, build 119, and CRLF line endings.
  test::WriteFile(web.Root() / "newver.xml", "<Kestrix Version=\"1.25\" Build=\"119\"/>\r\n");
  UpdateDialog dialog(web.Url(""));
  // The waiting text is already shown right after construction; the check runs without any further
  // call.
  EXPECT_EQ(Text(dialog.Text()), "Checking for a new version, please wait...");
  EXPECT_EQ(Text(dialog.windowTitle()), "Check new version");
  QSignalSpy answered(&dialog, &UpdateDialog::answered);
  // qWaitFor keeps the event loop running, so the answer can arrive and the dialog can update.
  ASSERT_TRUE(QTest::qWaitFor([&] { return answered.count() == 1; }, 20000));
  EXPECT_EQ(Text(dialog.Text()), "A new version is out: version 1.25, build 119. Please update.")
      << web.LogTail();
}

TEST(GuiChannelTest, WorkFromAThreadRunsOnTheGuiThreadOnlyWhileOpen) {
  QObject receiver;
  auto channel = GuiChannel::Create(&receiver);
  int ran = 0;
  bool onGuiThread = false;
  const Qt::HANDLE guiThread = QThread::currentThreadId();
  // Posting from another thread and joining it means the work is queued before the checks below
  // run.
  std::thread([&] {
    channel->Post([&] {
      ++ran;
      onGuiThread = QThread::currentThreadId() == guiThread;
    });
  }).join();
  // Work is queued for the GUI thread's event loop, which has not run yet.
  EXPECT_EQ(ran, 0);  // nothing runs before the event loop does
  ASSERT_TRUE(QTest::qWaitFor([&] { return ran == 1; }, 5000));
  EXPECT_TRUE(onGuiThread);

  // Posted before the close, run after it: dropped. Posted after it: never queued.
  std::thread([&] { channel->Post([&] { ++ran; }); }).join();
  channel->Close();
  std::thread([&] { channel->Post([&] { ++ran; }); }).join();
  // 100 ms of event processing gives any queued work a chance to run before ran is checked.
  QTest::qWait(100);
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(channel->IsOpen());
}

// ---- relabelling ---------------------------------------------------------------------------

class RelabelTest : public Sandbox {
 protected:
  void TearDown() override {
    // Clears the loaded language so later tests start from the built-in texts.
    SetCurrentLanguage(nullptr);
    Sandbox::TearDown();
  }
  Settings settings_;
};

TEST_F(RelabelTest, DialogsTakeTheirTextsFromTheLoadedLanguage) {
  // Without a language file every dialog shows its built-in texts.
  {
    DeleteConfirmDialog dialog(settings_);
    EXPECT_EQ(Text(dialog.windowTitle()), "Delete");
    EXPECT_EQ(Text(dialog.findChild<QCheckBox*>()->text()),
              "Also delete the &unfinished data files");
  }
  // The file gives the caption of this dialog under [DlgTitle] and two control texts under
  // [DlgTxt]: one for the first check box and one for the OK button.
  test::WriteFile(Path("test.ini"),
                  "[DlgTitle]\n"
                  "208=Supprimer\n"
                  "[DlgTxt]\n"
                  "1171=Effacer aussi les &donnees\n"
                  "1=D'accord\n");
  ASSERT_TRUE(LoadLanguage(Path("test.ini")));

  DeleteConfirmDialog dialog(settings_);
  EXPECT_EQ(Text(dialog.windowTitle()), "Supprimer");
  std::vector<std::string> boxes;
  // findChildren lists the boxes in creation order, so the expected vector follows the dialog's
  // layout.
  for (QCheckBox* box : dialog.findChildren<QCheckBox*>()) boxes.push_back(Text(box->text()));
  // 1172 is missing from the file: the box keeps its built-in text.
  EXPECT_EQ(boxes, (std::vector<std::string>{"Effacer aussi les &donnees",
                                             "Also delete the &finished files"}));
  bool okSeen = false;
  for (QAbstractButton* button : dialog.findChildren<QAbstractButton*>()) {
    // Finds OK by its control id rather than by text, since the text is what is being checked.
    if (ControlId(button) == control_id::kOk) {
      EXPECT_EQ(Text(button->text()), "D'accord");
      okSeen = true;
    }
  }
  EXPECT_TRUE(okSeen);

  // A dialog whose caption the file lacks is titled "Not found", as every caption lookup.
  ShutdownDialog shutdown;
  EXPECT_EQ(Text(shutdown.windowTitle()), "Not found");
}

TEST_F(RelabelTest, ShippedChineseFileRelabelsTheNewTaskDialog) {
  // The language file is found two directories above the test fixtures directory, under
  // resources/language.
  const fs::path chinese =
      fs::path(KESTRIX_TEST_FIXTURES).parent_path().parent_path() / "resources/language/kxchs.ini";
  ASSERT_TRUE(LoadLanguage(chinese));
  NewTaskContext context;
  context.settings = &settings_;
  NewTaskDialog dialog(context);
  EXPECT_EQ(Text(dialog.windowTitle()), "新建任务");
  bool found = false;
  for (QLabel* label : dialog.findChildren<QLabel*>()) {
    if (ControlId(label) == control_id::kAddressLabel) {
      EXPECT_EQ(Text(label->text()), "网址(&U)：");
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(RelabelTest, EveryMarkedControlHasABuiltInText) {
  RegistryStore registry(Path("registry.txt"));
  FakeHandoverUi ui;
  CategoryTree tree = DefaultCategoryTree();
  NewTaskContext context;
  context.settings = &settings_;
  // Each dialog is built with the least context its constructor takes, and all are checked by one
  // loop.
  std::vector<std::unique_ptr<QDialog>> dialogs;
  dialogs.push_back(std::make_unique<NewTaskDialog>(context));
  dialogs.push_back(
      std::make_unique<NewTaskDialog>(context, nullptr, NewTaskDialog::Mode::kProperties));
  dialogs.push_back(std::make_unique<OptionsDialog>(settings_, registry, Dir()));
  dialogs.push_back(std::make_unique<ProxyManagerDialog>(Dir(), settings_, &registry));
  dialogs.push_back(std::make_unique<ProxyEditDialog>());
  dialogs.push_back(std::make_unique<LinkListDialog>(ThreeLinks(), ui));
  // Category 2 is the default tree's first category that the tests elsewhere use.
  dialogs.push_back(std::make_unique<CategoryPropertiesDialog>(
      tree, tree.Find(2), Path("default.tre"), Path("kxdir.xml")));
  dialogs.push_back(std::make_unique<DeleteConfirmDialog>(settings_));
  dialogs.push_back(std::make_unique<ShutdownDialog>());
  dialogs.push_back(std::make_unique<AboutDialog>());
  // Every dialog must have a built-in caption and a built-in text for each marked control.
  for (const auto& dialog : dialogs) ExpectBuiltInTexts(*dialog);
}

}  // namespace
}  // namespace kestrix
