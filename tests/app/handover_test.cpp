/*
 * Tests the hand-over path between the browser side and the running program: the file of lines it
 * leaves, the link list read from such a file, and the handler that turns each message into a
 * new-task request. RecordingUi replaces the dialogs: it records every call and answers from
 * fields a test sets beforehand. HandoverTest gives each test a sandbox directory, a registry file
 * inside it, fresh Settings and a RecordingUi. A typical test puts the hand-over file, sets
 * "Monitor IE" and the confirm option, calls a handler message, and then checks both the return
 * value (1 taken, 0 not) and what the UI recorded.
 */
#include "app/handover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "core/registry_values.h"
#include "core/settings.h"
#include "core/task.h"
#include "engine/task_database.h"
#include "platform/registry_store.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// Dialogs that answer as the test says and remember what they were asked.
class RecordingUi : public HandoverUi {
 public:
  // Counts BringToFront calls, so a test can tell whether a handler raised the window; the
  // handlers only do so on some paths.
  int fronts = 0;
  // Every request passed to the dialog is recorded, including ones the user cancels.
  std::vector<NewTaskRequest> shown;
  std::vector<NewTaskRequest> accepted;
  // Forms arrive here only through AddTaskFromForm, which is the "same settings for the others"
  // path of the link list.
  std::vector<NewTaskForm> added;
  std::vector<LinkList> lists;
  std::vector<std::string> questions;
  bool userAccepts = true;  // the shown dialog's answer
  bool answerYes = true;    // the question's answer
  // The boxes as the user leaves them when accepting a shown dialog.
  std::string userFolder = "/home/u/chosen";
  // The link-list tests expect this folder and connection count to be copied to every other ticked
  // file when the answer is yes.
  int userConnections = 9;

  void BringToFront() override { ++fronts; }
  // Fills the form only when the caller passes one, and copies address, referrer and comment from
  // the request so the form matches what was asked for.
  bool ShowNewTaskDialog(const NewTaskRequest& request, NewTaskForm* form) override {
    shown.push_back(request);
    // Returning before the form is touched leaves a cancelled form exactly as the caller passed
    // it.
    if (!userAccepts) return false;
    if (form) {
      form->address = request.address;
      form->referrer = request.referrer;
      form->comment = request.comment;
      form->folder = userFolder;
      // The link-list tests show the other files' names come from their addresses, not from this
      // typed name.
      form->name = "typed by the user";
      form->connections = userConnections;
    }
    return true;
  }
  bool AcceptNewTask(const NewTaskRequest& request) override {
    accepted.push_back(request);
    return true;
  }
  bool AddTaskFromForm(const NewTaskForm& form) override {
    added.push_back(form);
    return true;
  }
  void ShowLinkList(const LinkList& list) override { lists.push_back(list); }
  // The text is kept so a test can check that the question is asked exactly once, or not at all.
  bool AskYesNo(const std::string& text) override {
    questions.push_back(text);
    return answerYes;
  }
};

class HandoverTest : public test::Sandbox {
 protected:
  void SetUp() override {
    test::Sandbox::SetUp();
    // Each test gets its own registry file, so "Monitor IE" starts out missing until SetMonitorIe
    // writes it.
    registry_ = std::make_unique<RegistryStore>(Path("registry.txt"));
  }

  // The tests expect the hand-over functions to read and write this path inside the sandbox.
  fs::path HandoverFile() const { return Dir() / "run" / "kestrix" / kHandoverFileName; }
  void PutHandoverFile(const std::string& bytes) {
    fs::create_directories(HandoverFile().parent_path());
    // The directory is limited to its owner before the file is written; the symbolic-link test
    // prepares it the same way.
    fs::permissions(HandoverFile().parent_path(), fs::perms::owner_all);
    WriteFile(HandoverFile(), bytes);
  }
  void SetMonitorIe(uint32_t value) {
    // Tests write 0 to turn the value off and 1 to turn it on.
    registry_->SetDword(RegistryStore::kProgramKey, registry::kMonitorIe, value);
  }
  // The bool is stored as 0 or 1 in the numeric option.
  void SetConfirm(bool on) { settings_.SetOptionNumber(Option::kMonitorDownloadConfirm, on); }

  Settings settings_;
  std::unique_ptr<RegistryStore> registry_;
  RecordingUi ui_;
};

// ---- the file ---------------------------------------------------------------------------

TEST(HandoverLines, SplittingRules) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // 500 bytes past the limit: the expected result keeps the first kHandoverLineMax bytes and drops
  // the rest of that line, while the next line still comes through.
  const std::string longLine(kHandoverLineMax + 500, 'a');
  // Exactly at the limit and followed by CRLF: the CR does not count against the limit and is
  // still stripped, giving {fits, "next"}.
  const std::string fits(kHandoverLineMax, 'b');
  // A three-byte character across the cut is left out whole.
  const std::string wide = std::string(kHandoverLineMax - 1, 'c') + "\xe4\xb8\x8b" + "tail";
  // Rules shown by the cases: empty text gives no lines; a final line end adds no empty line; LF
  // and CRLF both end a line; a lone CR stays inside its line; a last line without an end is kept;
  // empty lines keep their places.
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\nc\n", {"a", "b", "c"}},
      {"a\r\nb\r\nc\r\n", {"a", "b", "c"}},
      {"a\nb", {"a", "b"}},
      {"\n\nx", {"", "", "x"}},
      {"a\rb\r\n", {"a\rb"}},
      {longLine + "\nnext\n", {std::string(kHandoverLineMax, 'a'), "next"}},
      {fits + "\r\nnext", {fits, "next"}},
      {wide + "\n", {std::string(kHandoverLineMax - 1, 'c')}},
  };
  // Only the first 40 bytes are printed on failure, which keeps the report short for the long
  // cases.
  for (const Case& c : cases) {
    EXPECT_EQ(SplitHandoverLines(c.text), c.lines) << c.text.substr(0, 40);
  }
  // The second argument caps the line count: four lines capped at 3 give the first three.
  EXPECT_EQ(SplitHandoverLines("1\n2\n3\n4\n", 3), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(HandoverTest, TheFileReadsAsTheTextSplits) {
  std::string text = "page\r\n" + std::string(kHandoverLineMax + 5000, 'x') + "\n" +
                     std::string(kHandoverLineMax, 'y') + "\r\nshort\nlast without line end";
  // Long enough that lines straddle the reader's buffer.
  for (int i = 0; i < 400; ++i) text += "\nline " + std::to_string(i) + std::string(i * 7, 'z');
  PutHandoverFile(text);
  auto lines = ReadHandoverFile();
  ASSERT_TRUE(lines.has_value());
  // Reading from the file must agree with splitting the same text in memory, cuts and line ends
  // included.
  EXPECT_EQ(*lines, SplitHandoverLines(text));
  // The cap applies when reading the file too.
  auto three = ReadHandoverFile(3);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(*three, SplitHandoverLines(text, 3));
}

// Written in the order referrer, address, comment, one per line. CR and LF are removed from within
// a value, so "the \r\nlink text" becomes "the link text".
TEST_F(HandoverTest, SingleAddressLayoutWrittenAndRead) {
  std::string error;
  ASSERT_TRUE(WriteHandoverAddress(
      {"http://127.0.0.1/page.html", "http://127.0.0.1/a.zip", "the \r\nlink text"}, &error))
      << error;
  // Every line ends in LF; breaks inside a value cannot shift the lines.
  EXPECT_EQ(ReadFile(HandoverFile()),
            "http://127.0.0.1/page.html\nhttp://127.0.0.1/a.zip\nthe link text\n");
  // The file must be readable and writable by its owner alone (0600).
  EXPECT_EQ(fs::status(HandoverFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto lines = ReadHandoverFile();
  ASSERT_TRUE(lines.has_value());
  // The first, second and third lines map back to the same three fields.
  EXPECT_EQ(
      HandoverAddressFromLines(*lines),
      (HandoverAddress{"http://127.0.0.1/page.html", "http://127.0.0.1/a.zip", "the link text"}));

  // Empty values keep their lines; a later hand-over overwrites the whole file.
  ASSERT_TRUE(WriteHandoverAddress({"", "ftp://127.0.0.1/b", ""}));
  // Each empty value still writes its LF, so the address stays on the second line; the old file's
  // content is gone.
  EXPECT_EQ(ReadFile(HandoverFile()), "\nftp://127.0.0.1/b\n\n");
  // Missing lines read as empty.
  EXPECT_EQ(HandoverAddressFromLines(std::vector<std::string>{"r"}),
            (HandoverAddress{"r", "", ""}));
}

TEST_F(HandoverTest, ALinkInPlaceOfTheFileIsNeitherReadNorWritten) {
  const fs::path secret = Path("secret.txt");
  WriteFile(secret, "not for you\n");
  fs::create_directories(HandoverFile().parent_path());
  fs::permissions(HandoverFile().parent_path(), fs::perms::owner_all);
  // The hand-over path is made a symbolic link pointing at another file.
  fs::create_symlink(secret, HandoverFile());
  std::string error;
  // SIZE_MAX reads without a line cap; the error text must name the link as the reason.
  EXPECT_FALSE(ReadHandoverFile(SIZE_MAX, &error).has_value());
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  // Writing is refused as well, and the check after it shows the link's target was not
  // overwritten.
  EXPECT_FALSE(WriteHandoverAddress({"r", "http://h/x", "c"}, &error));
  EXPECT_EQ(ReadFile(secret), "not for you\n");
}

// ---- the link list ----------------------------------------------------------------------

TEST(LinkList, ExtensionColumn) {
  struct Case {
    const char* address;
    const char* extension;
  };
  // The cases show the extension is taken after the last dot and cut at the first '?' or '&'. A
  // dot that starts or ends the name gives none, as does a name with no dot. "get.php?f=a.rar"
  // gives "rar" because the last dot lies inside the query.
  const std::vector<Case> cases = {
      {"http://h/dir/file.zip", "zip"},
      {"http://h/dir/file.tar.gz", "gz"},
      {"http://h/dir/file.zip?x=1", "zip"},
      {"http://h/get.php?f=a.rar", "rar"},
      {"http://h/a.cgi&b=c?d", "cgi"},
      {"http://h/a.exe&x", "exe"},
      {"http://h/dir/", ""},
      {"http://h/dir/README", ""},
      {"http://h/.hidden", ""},
      {"http://h/a.", ""},
      {"http://host.example.org", "org"},
  };
  for (const Case& c : cases) EXPECT_EQ(LinkExtension(c.address), c.extension) << c.address;
}

TEST(LinkList, ReadingRules) {
  // The first line is the page address, then the lines come in pairs of address and link text.
  // Pairs whose address fails (javascript:, "://no-scheme") are skipped together with their text.
  const std::vector<std::string> lines = {
      "http://127.0.0.1/page.html",
      "http://127.0.0.1/a.zip",
      "first",
      "javascript:void(0)",
      "skipped with its text",
      "://no-scheme",
      "skipped too",
      "http://127.0.0.1/a.zip",
      "first",  // the same row again: not added
      "http://127.0.0.1/a.zip",
      "other text",  // same address, another text: added
      "ftp://127.0.0.1/b.iso\r",
      "with\rbreaks",              // breaks removed from every column
      "http://127.0.0.1/odd.mp3",  // odd last line: empty text
  };
  LinkList list = ReadLinkList(lines);
  EXPECT_EQ(list.pageAddress, "http://127.0.0.1/page.html");
  // Rows are expected in the reverse order of reading: the last pair comes first.
  const std::vector<LinkListRow> expected = {
      {"", "mp3", "http://127.0.0.1/odd.mp3"},
      {"withbreaks", "iso", "ftp://127.0.0.1/b.iso"},
      {"other text", "zip", "http://127.0.0.1/a.zip"},
      {"first", "zip", "http://127.0.0.1/a.zip"},
  };
  EXPECT_EQ(list.rows, expected);

  // The page address only: an empty list.
  LinkList pageOnly = ReadLinkList(std::vector<std::string>{"http://127.0.0.1/"});
  EXPECT_EQ(pageOnly.pageAddress, "http://127.0.0.1/");
  EXPECT_TRUE(pageOnly.rows.empty());
  EXPECT_TRUE(ReadLinkList(std::vector<std::string>{}).rows.empty());
}

LinkList ThreeLinks() {
  LinkList list;
  list.pageAddress = "http://127.0.0.1/page.html";
  // Row 1 has no download scheme and row 2 holds ':' and '|', so one test covers both a skipped
  // row and name cleaning.
  list.rows = {
      {"one", "zip", "http://127.0.0.1/dir/one.zip?from=page"},
      {"no address", "", "mailto:someone"},
      {"two", "iso", "ftp://127.0.0.1/a:b|c.iso"},
      {"three", "mp3", "http://127.0.0.1/three.mp3"},
  };
  return list;
}

TEST(LinkListSelection, YesAddsTheOthersWithTheFirstOnesSettings) {
  RecordingUi ui;
  const LinkList list = ThreeLinks();
  // 99 is past the end and is ignored, and row 1 (mailto) is not added. That leaves three rows:
  // one through the dialog and two through forms, which matches the returned 3.
  const std::vector<std::size_t> ticked = {0, 1, 2, 3, 99};
  EXPECT_EQ(AddLinkListSelection(list, ticked, ui), 3);

  ASSERT_EQ(ui.shown.size(), 1u);
  EXPECT_EQ(ui.shown[0], (NewTaskRequest{"http://127.0.0.1/dir/one.zip?from=page",
                                         "http://127.0.0.1/page.html", "one"}));
  // The question comes once, after the first dialog is accepted, and its yes sends the rest
  // through AddTaskFromForm.
  EXPECT_EQ(ui.questions, std::vector<std::string>{"Use the same settings for the other files?"});
  ASSERT_EQ(ui.added.size(), 2u);
  EXPECT_EQ(ui.added[0].address, "ftp://127.0.0.1/a:b|c.iso");
  // The file name comes from the address, without the characters a name cannot hold.
  EXPECT_EQ(ui.added[0].name, "abc.iso");
  EXPECT_EQ(ui.added[0].comment, "two");
  EXPECT_EQ(ui.added[0].referrer, "http://127.0.0.1/page.html");
  // Folder and connections are taken from the form the first dialog filled.
  EXPECT_EQ(ui.added[0].folder, "/home/u/chosen");
  EXPECT_EQ(ui.added[0].connections, 9);
  EXPECT_EQ(ui.added[1].address, "http://127.0.0.1/three.mp3");
  EXPECT_EQ(ui.added[1].name, "three.mp3");
}

// Answering no makes every remaining ticked row go through its own dialog, and each accepted
// dialog counts toward the result.
TEST(LinkListSelection, NoShowsTheDialogForEachRow) {
  RecordingUi ui;
  ui.answerYes = false;
  const std::vector<std::size_t> ticked = {3, 0};  // list order is the order of the ticks given
  EXPECT_EQ(AddLinkListSelection(ThreeLinks(), ticked, ui), 2);
  ASSERT_EQ(ui.shown.size(), 2u);
  EXPECT_EQ(ui.shown[0].address, "http://127.0.0.1/three.mp3");
  EXPECT_EQ(ui.shown[1].address, "http://127.0.0.1/dir/one.zip?from=page");
  EXPECT_EQ(ui.questions.size(), 1u);
  EXPECT_TRUE(ui.added.empty());
}

// When the first dialog is cancelled, the next ticked row still gets a dialog of its own (shown
// grows to 2). No question is asked and nothing counts.
TEST(LinkListSelection, ACancelledFirstDialogAsksNothing) {
  RecordingUi ui;
  ui.userAccepts = false;
  const std::vector<std::size_t> ticked = {0, 2};
  EXPECT_EQ(AddLinkListSelection(ThreeLinks(), ticked, ui), 0);
  EXPECT_EQ(ui.shown.size(), 2u);
  EXPECT_TRUE(ui.questions.empty());
}

// ---- the handlers -----------------------------------------------------------------------

TEST(HandoverRules, SchemeTest) {
  // Accepted schemes are http, https, ftp, mms, mmsh, mmst and rtsp in any letter case, and each
  // must be followed by "://".
  for (const char* taken : {"http://h/a", "HTTP://h/a", "mmsh://h/a", "MmSt://h/a", "rtsp://h/a",
                            "ftp://h/a", "FTP://h/a", "mms://h/a", "https://h/a", "HTTPS://h"}) {
    EXPECT_TRUE(PassesSchemeTest(taken)) << taken;
  }
  // A leading space, a single slash, ftps, file and an empty string all fail.
  for (const char* dropped : {"", "httpsx://h/a", "file:///etc/passwd", "ftps://h/a", " http://h",
                              "http:/h/a", "mms:/h", "javascript:alert(1)", "addurl"}) {
    EXPECT_FALSE(PassesSchemeTest(dropped)) << dropped;
  }
}

TEST(HandoverRules, NewTaskRequestCleanUp) {
  // CR and LF are removed from the address but its spaces stay. Referrer and comment are trimmed
  // of all surrounding white space.
  EXPECT_EQ(MakeNewTaskRequest(" http://h/a\r\n ", "\t http://h/ \r\n", "  a comment \n"),
            (NewTaskRequest{" http://h/a ", "http://h/", "a comment"}));
}

TEST_F(HandoverTest, AddUrlShowsOrAcceptsAsConfirmSays) {
  // nullptr means no known-address check, so nothing is dropped as a duplicate.
  HandoverHandler handler(settings_, *registry_, nullptr, ui_);
  // No file: nothing at all.
  EXPECT_EQ(handler.AddUrlMessage(), 0);
  EXPECT_EQ(ui_.fronts, 0);
  EXPECT_TRUE(ui_.shown.empty() && ui_.accepted.empty());

  PutHandoverFile(" http://127.0.0.1/page \r\nhttp://127.0.0.1/a.zip\r\n  link text \r\n");
  const NewTaskRequest expected{"http://127.0.0.1/a.zip", "http://127.0.0.1/page", "link text"};
  SetConfirm(true);
  // Confirm on: the dialog is shown and the window raised, and the dialog's answer becomes the
  // result.
  EXPECT_EQ(handler.AddUrlMessage(), 1);
  EXPECT_EQ(ui_.fronts, 1);
  EXPECT_EQ(ui_.shown, std::vector<NewTaskRequest>{expected});

  ui_.userAccepts = false;
  // A cancelled dialog returns 0 and raises the window a second time, so fronts is 2 before the
  // accept below.
  EXPECT_EQ(handler.AddUrlMessage(), 0);

  SetConfirm(false);
  EXPECT_EQ(handler.AddUrlMessage(), 1);
  EXPECT_EQ(ui_.accepted, std::vector<NewTaskRequest>{expected});
  EXPECT_EQ(ui_.fronts, 2);  // accepted at once: the window stays where it is
  // "Monitor IE" plays no part for a menu page's address.
  EXPECT_FALSE(registry_->Has(RegistryStore::kProgramKey, registry::kMonitorIe));
}

TEST_F(HandoverTest, HookLinkOnlyWhileMonitorIeIsOn) {
  // Hook links are accepted only when the registry value exists and is nonzero.
  HandoverHandler handler(settings_, *registry_, nullptr, ui_);
  SetConfirm(false);
  PutHandoverFile("http://127.0.0.1/page\nhttp://127.0.0.1/a.zip\n\n");
  EXPECT_EQ(handler.HookLinkMessage(), 0);  // missing
  SetMonitorIe(0);
  EXPECT_EQ(handler.HookLinkMessage(), 0);
  EXPECT_TRUE(ui_.accepted.empty());
  SetMonitorIe(1);
  EXPECT_EQ(handler.HookLinkMessage(), 1);
  ASSERT_EQ(ui_.accepted.size(), 1u);
  EXPECT_EQ(ui_.accepted[0],
            (NewTaskRequest{"http://127.0.0.1/a.zip", "http://127.0.0.1/page", ""}));

  // Confirm on: the dialog decides, and the sender hears its answer.
  SetConfirm(true);
  ui_.userAccepts = false;
  EXPECT_EQ(handler.HookLinkMessage(), 0);
  ui_.userAccepts = true;
  EXPECT_EQ(handler.HookLinkMessage(), 1);
  // Each of the two dialogs raised the window; the earlier direct accept did not.
  EXPECT_EQ(ui_.shown.size(), 2u);
  EXPECT_EQ(ui_.fronts, 2);
}

TEST_F(HandoverTest, HookLinkSchemeTestOnTheTrimmedAddress) {
  HandoverHandler handler(settings_, *registry_, nullptr, ui_);
  SetConfirm(false);
  SetMonitorIe(1);
  struct Case {
    const char* addressLine;
    int result;
    const char* address;
  };
  // Presigned addresses of a few KiB, up to the longest a task keeps, come through whole.
  const std::string presigned = "https://127.0.0.1/a.zip?X-Amz-Signature=" + std::string(2000, 's');
  // The prefix is 28 bytes, so this address is exactly kMaxTaskTextBytes long. The presigned one
  // is 40 + 2000 = 2040 bytes.
  const std::string longest =
      "https://127.0.0.1/a.zip?sig=" + std::string(kMaxTaskTextBytes - 28, 's');
  const std::vector<Case> cases = {
      {"  MMS://127.0.0.1/live  ", 1, "MMS://127.0.0.1/live"},
      {"https://127.0.0.1/a.zip", 1, "https://127.0.0.1/a.zip"},
      {"abcde://127.0.0.1/a.zip", 0, nullptr},
      {"", 0, nullptr},
      {presigned.c_str(), 1, presigned.c_str()},
      {longest.c_str(), 1, longest.c_str()},
  };
  for (const Case& c : cases) {
    // Cleared for each case so that only this case's acceptance is checked.
    ui_.accepted.clear();
    // The address line sits between CRLF lines, as a browser side might write them.
    PutHandoverFile(std::string("ref\r\n") + c.addressLine + "\r\ncomment\r\n");
    EXPECT_EQ(handler.HookLinkMessage(), c.result) << c.addressLine;
    if (c.address) {
      ASSERT_EQ(ui_.accepted.size(), 1u);
      EXPECT_EQ(ui_.accepted[0].address, c.address);
    } else {
      EXPECT_TRUE(ui_.accepted.empty()) << c.addressLine;
    }
  }
  // No file.
  fs::remove(HandoverFile());
  // With no file, the handler takes nothing even though "Monitor IE" is on.
  EXPECT_EQ(handler.HookLinkMessage(), 0);
}

TEST_F(HandoverTest, HookLinkDropsAnAddressTheDatabaseHolds) {
  TaskDatabase database;
  ASSERT_TRUE(database.Open(Path("default.kxd").string()));
  TaskRecord known;
  known.id = 7;
  known.url = "http://127.0.0.1/Dup.zip";
  ASSERT_TRUE(database.AddTask(known));

  // KnownInDatabase makes the handler drop any address the open database already holds.
  HandoverHandler handler(settings_, *registry_, KnownInDatabase(database), ui_);
  SetConfirm(false);
  SetMonitorIe(1);
  PutHandoverFile("\n  HTTP://127.0.0.1/DUP.ZIP \n\n");
  EXPECT_EQ(handler.HookLinkMessage(), 0);
  PutHandoverFile("\nhttp://127.0.0.1/other.zip\n\n");
  EXPECT_EQ(handler.HookLinkMessage(), 1);
  // Long addresses are compared whole: one that differs from a known one only past the
  // record's field is another address.
  const std::string longKnown = "http://127.0.0.1/get?sig=" + std::string(1500, 'k');
  known.id = 8;
  known.url = longKnown;
  ASSERT_TRUE(database.AddTask(known));
  PutHandoverFile("\n" + longKnown + "\n\n");
  EXPECT_EQ(handler.HookLinkMessage(), 0);
  PutHandoverFile("\n" + longKnown + "x\n\n");
  EXPECT_EQ(handler.HookLinkMessage(), 1);

  // A closed database knows nothing.
  database.Close();
  PutHandoverFile("\nhttp://127.0.0.1/Dup.zip\n\n");
  EXPECT_EQ(handler.HookLinkMessage(), 1);
}

TEST_F(HandoverTest, CommandLineMessage) {
  HandoverHandler handler(settings_, *registry_, nullptr, ui_);
  // A null request takes nothing.
  EXPECT_EQ(handler.CommandLineMessage(nullptr), 0);

  // The first edge case of a start: no dialog, comment in lower case.
  std::vector<std::string> args = {"ftp://127.0.0.1/pub/a.iso", "-c:Mirror", "-ne"};
  CommandLineRequest request = ParseCommandLine(args);
  SetConfirm(true);
  // "-ne" skips the dialog even with confirm on, and the comment is stored in lower case.
  EXPECT_EQ(handler.CommandLineMessage(&request), 1);
  EXPECT_TRUE(ui_.shown.empty());
  EXPECT_EQ(ui_.accepted,
            (std::vector<NewTaskRequest>{{"ftp://127.0.0.1/pub/a.iso", "", "mirror"}}));

  // Setting the field directly makes the handler show the dialog; when it is cancelled the result
  // is 0 and the window is raised.
  request.showDialog = true;
  ui_.userAccepts = false;
  EXPECT_EQ(handler.CommandLineMessage(&request), 0);
  EXPECT_EQ(ui_.shown.size(), 1u);
  EXPECT_EQ(ui_.fronts, 1);

  // "Monitor IE" is no matter here; the scheme test is: https passes, another scheme and an
  // empty address do not.
  CommandLineRequest https;
  https.url = "https://127.0.0.1/a";
  https.showDialog = false;
  EXPECT_EQ(handler.CommandLineMessage(&https), 1);
  CommandLineRequest other;
  other.url = "gopher://127.0.0.1/a";
  // Both are refused before any dialog: shown stays at 1.
  EXPECT_EQ(handler.CommandLineMessage(&other), 0);
  CommandLineRequest empty;
  EXPECT_EQ(handler.CommandLineMessage(&empty), 0);
  ASSERT_EQ(ui_.accepted.size(), 2u);
  EXPECT_EQ(ui_.accepted[1].address, "https://127.0.0.1/a");
  EXPECT_EQ(ui_.shown.size(), 1u);
}

TEST_F(HandoverTest, AddListShowsTheListOfTheFile) {
  HandoverHandler handler(settings_, *registry_, nullptr, ui_);
  PutHandoverFile("http://127.0.0.1/page\r\nhttp://127.0.0.1/a.zip\r\nA\r\n");
  // The list is read from the file and shown, and the window is raised.
  EXPECT_EQ(handler.AddListMessage(), 1);
  EXPECT_EQ(ui_.fronts, 1);
  ASSERT_EQ(ui_.lists.size(), 1u);
  EXPECT_EQ(ui_.lists[0].pageAddress, "http://127.0.0.1/page");
  EXPECT_EQ(ui_.lists[0].rows, (std::vector<LinkListRow>{{"A", "zip", "http://127.0.0.1/a.zip"}}));
}

TEST_F(HandoverTest, FramesReachTheirHandlers) {
  HandoverHandler handler(settings_, *registry_, nullptr, ui_);
  SetConfirm(false);
  CommandLineRequest request;
  request.url = "http://127.0.0.1/x.bin";
  // A frame built by EncodeCommandLineRequest is handled, while an undecodable payload returns 0
  // with nothing accepted.
  EXPECT_EQ(handler.Handle(kCommandLineMessage, EncodeCommandLineRequest(request)), 1);
  EXPECT_EQ(handler.Handle(kCommandLineMessage, "garbage"), 0);
  EXPECT_EQ(ui_.accepted.size(), 1u);
  EXPECT_EQ(handler.Handle(kActivateMessage, {}), 1);
  EXPECT_EQ(ui_.fronts, 1);
  // An unknown message number returns 0.
  EXPECT_EQ(handler.Handle(6030, {}), 0);
  PutHandoverFile("r\nhttp://127.0.0.1/y.bin\nc\n");
  EXPECT_EQ(handler.Handle(kAddUrlMessage, {}), 1);
  // No "Monitor IE" value exists in this test's registry, so the hook link is refused while
  // add-url and add-list go through.
  EXPECT_EQ(handler.Handle(kHookLinkMessage, {}), 0);  // "Monitor IE" is off
  EXPECT_EQ(handler.Handle(kAddListMessage, {}), 1);
  EXPECT_EQ(ui_.accepted.size(), 2u);
  EXPECT_EQ(ui_.lists.size(), 1u);
}

TEST_F(HandoverTest, OwnCommandLineDispatch) {
  PlainMainLoop loop;
  HandoverHandler handler(settings_, *registry_, nullptr, ui_);
  SetConfirm(false);
  SetMonitorIe(1);
  PutHandoverFile("r\nhttp://127.0.0.1/from-file.bin\nc\n");

  // The three words post their message; nothing runs before the loop does.
  for (const char* word : {"addurl", "hooklink", "addlist"}) {
    CommandLineRequest request;
    request.url = word;
    // Each word queues its message on the loop and returns 0.
    EXPECT_EQ(DispatchOwnCommandLine(request, handler, loop), 0);
  }
  EXPECT_TRUE(ui_.accepted.empty());
  // The queued messages run in order: addurl and hooklink each accept the file's address, and
  // addlist shows one list.
  loop.processPending(std::chrono::milliseconds(50));
  ASSERT_EQ(ui_.accepted.size(), 2u);
  EXPECT_EQ(ui_.accepted[0].address, "http://127.0.0.1/from-file.bin");
  EXPECT_EQ(ui_.lists.size(), 1u);

  // An address of the command line is handled at once.
  CommandLineRequest own;
  own.url = "http://127.0.0.1/own.bin";
  // A real address is handled during the call and returns 1.
  EXPECT_EQ(DispatchOwnCommandLine(own, handler, loop), 1);
  EXPECT_EQ(ui_.accepted.size(), 3u);
  // https is an address like http.
  own.url = "https://127.0.0.1/own.bin";
  EXPECT_EQ(DispatchOwnCommandLine(own, handler, loop), 1);
  // "://" at position 5 of another scheme: nothing.
  own.url = "abcde://127.0.0.1/own.bin";
  EXPECT_EQ(DispatchOwnCommandLine(own, handler, loop), 0);
  // Nothing was queued for the addresses: after the loop runs, the count is still four (the http
  // and https own addresses added one each).
  loop.processPending(std::chrono::milliseconds(20));
  ASSERT_EQ(ui_.accepted.size(), 4u);
  EXPECT_EQ(ui_.accepted[3].address, "https://127.0.0.1/own.bin");
}

}  // namespace
}  // namespace kestrix
