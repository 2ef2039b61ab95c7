// The media file fixer's dialog on the offscreen platform, with files made by ffmpeg.

#include "ui/dialogs/fix_dialog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/media_samples.h"
#include "ui/commands.h"

namespace kestrix {
namespace {

// Fixture for the fixer dialog. Every dialog under test is built with a recorded message handler
// and a source picker that returns a fixed path, so tests can run without user input and without
// real message boxes.
class FixDialogTest : public test::Sandbox {
 protected:
  // Each message is stored in seen, then passed to onMessage if one is set, and answered with the
  // current answer. The hook runs before the answer is returned, so a test can act while the
  // dialog waits on its question.
  MessageHandler Recorder() {
    return [this](const DialogMessage& message) {
      seen.push_back(message);
      if (onMessage) onMessage(message);
      return answer;
    };
  }
  // The parent widget is ignored. An empty QString plays the part of a choice the user cancelled.
  FixDialog::SourcePicker Picks(QString path) {
    return [path](QWidget*) { return path; };
  }
  // Turns a sandbox file name into the absolute path that the dialog's text boxes hold.
  QString Q(const std::string& name) { return QString::fromStdString(Path(name).string()); }

  std::vector<DialogMessage> seen;
  // Ok by default; the close test switches it to No and then Yes.
  QMessageBox::StandardButton answer = QMessageBox::Ok;
  std::function<void(const DialogMessage&)> onMessage;
};

// The examples show the proposal rule: "movie.rm" becomes "movie_fix.rm", and "song.wma" becomes
// "song_fix.wma", but "movie.media" gets "_FIX" appended after its whole name.
TEST_F(FixDialogTest, ChoosingASourceProposesTheDestination) {
  struct Case {
    const char* picked;
    const char* proposed;
  } cases[] = {{"/m/movie.rm", "/m/movie_fix.rm"},
               {"/m/movie.media", "/m/movie.media_FIX"},
               {"/m/song.wma", "/m/song_fix.wma"}};
  for (const Case& c : cases) {
    FixDialog dialog(Recorder(), Picks(c.picked));
    QTest::mouseClick(dialog.findChild<QPushButton*>("browse"), Qt::LeftButton);
    EXPECT_EQ(dialog.Source()->text().toStdString(), c.picked);
    EXPECT_EQ(dialog.Destination()->text().toStdString(), c.proposed);
  }
  // An empty pick must leave both the existing destination and the rest of the dialog unchanged.
  FixDialog dialog(Recorder(), Picks(QString()));
  dialog.Destination()->setText("kept");
  QTest::mouseClick(dialog.findChild<QPushButton*>("browse"), Qt::LeftButton);
  EXPECT_EQ(dialog.Destination()->text().toStdString(), "kept")
      << "a cancelled choice changes nothing";
  EXPECT_EQ(dialog.windowTitle().toStdString(), "Fix Streaming Media File");
}

TEST_F(FixDialogTest, RepairsADamagedFileAndSaysSo) {
  std::string rm = test::OriginalMedia(".rm");
  // Keeps the first two thirds of the sample, so a 3000-byte file becomes a 2000-byte damaged one.
  test::WriteFile(Path("movie.rm"), rm.substr(0, rm.size() * 2 / 3));
  FixDialog dialog(Recorder(), Picks(Q("movie.rm")));
  QTest::mouseClick(dialog.findChild<QPushButton*>("browse"), Qt::LeftButton);
  // The spy is attached before Start is pressed, so a fast repair cannot end unseen.
  QSignalSpy ended(&dialog, &FixDialog::repairEnded);
  QTest::mouseClick(dialog.StartButton(), Qt::LeftButton);
  // Checked right after the click, before any event loop runs, so the button is disabled as soon
  // as the repair starts.
  EXPECT_FALSE(dialog.StartButton()->isEnabled()) << "one repair at a time";
  // qWaitFor keeps the event loop running for up to 60 seconds until the end signal has arrived.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() == 1; }, 60000));
  EXPECT_TRUE(dialog.StartButton()->isEnabled());
  EXPECT_EQ(dialog.Progress()->value(), 100);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text.toStdString(),
            "The RealMedia file was repaired.\n\n" + Path("movie_fix.rm").string());
  std::string errors;
  EXPECT_TRUE(test::DecodesCleanly(Path("movie_fix.rm"), &errors)) << errors;

  // A file that is no RealMedia file: its message, and the dialog stays usable.
  test::WriteFile(Path("other.rm"), "not a media file at all");
  dialog.Source()->setText(Q("other.rm"));
  dialog.Destination()->setText(Q("other_fix.rm"));
  QTest::mouseClick(dialog.StartButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() == 2; }, 60000));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].text.toStdString(),
            "This file is not a RealMedia file.\n\n" + Path("other.rm").string());
  // A source that is rejected must not leave a destination file behind.
  EXPECT_FALSE(std::filesystem::exists(Path("other_fix.rm")));
}

// Only labels with an '&' mnemonic are checked. Exactly two must exist, and each must have the
// source or the destination box as its buddy.
TEST_F(FixDialogTest, LabelsMarkTheirKeysOnTheirBoxes) {
  FixDialog dialog(Recorder(), Picks(QString()));
  int withBuddy = 0;
  for (QLabel* label : dialog.findChildren<QLabel*>()) {
    if (!label->text().contains(QLatin1Char('&'))) continue;
    EXPECT_TRUE(label->buddy() == dialog.Source() || label->buddy() == dialog.Destination())
        << label->text().toStdString() << " would show its \"&\"";
    ++withBuddy;
  }
  EXPECT_EQ(withBuddy, 2);
}

// An empty "Save as" takes the proposed name; a repair that fails leaves no file behind, and
// an ASF repair says that it repaired an ASF file.
TEST_F(FixDialogTest, EmptySaveAsTakesTheProposalAndAFailureLeavesNoFile) {
  const std::string& asf = test::OriginalMedia(".asf");
  // A truncated ASF stream under a .wmv name. Its message still names Windows Media.
  test::WriteFile(Path("clip.wmv"), asf.substr(0, asf.size() * 3 / 4));
  test::WriteFile(Path("text.asf"), "not a media file at all");
  FixDialog dialog(Recorder(), Picks(QString()));
  QSignalSpy ended(&dialog, &FixDialog::repairEnded);
  dialog.Source()->setText(Q("clip.wmv"));
  dialog.Destination()->clear();
  QTest::mouseClick(dialog.StartButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() == 1; }, 60000));
  EXPECT_EQ(dialog.Destination()->text(), Q("clip_fix.wmv"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text.toStdString(),
            "The Windows Media file was repaired.\n\n" + Path("clip_fix.wmv").string());
  std::string errors;
  EXPECT_TRUE(test::DecodesCleanly(Path("clip_fix.wmv"), &errors)) << errors;

  dialog.Source()->setText(Q("text.asf"));
  dialog.Destination()->clear();
  QTest::mouseClick(dialog.StartButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() == 2; }, 60000));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].text.toStdString(),
            "The media header of the file is damaged.\n\n" + Path("text.asf").string());
  EXPECT_FALSE(std::filesystem::exists(Path("text_fix.asf")));

  // A failure does not spoil a file that had the name before.
  test::WriteFile(Path("kept.asf"), "the user's own file");
  dialog.Destination()->setText(Q("kept.asf"));
  QTest::mouseClick(dialog.StartButton(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ended.count() == 3; }, 60000));
  EXPECT_EQ(test::ReadFile(Path("kept.asf")), "the user's own file");
  std::vector<std::string> names;
  // Listing the sandbox shows the failures left no partial or temporary file. Exactly these four
  // regular files may remain.
  for (const auto& entry : std::filesystem::directory_iterator(Dir())) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"clip.wmv", "clip_fix.wmv", "kept.asf", "text.asf"}));
}

TEST_F(FixDialogTest, SameFileOrUnknownEndingStartsNothing) {
  test::WriteFile(Path("movie.rm"), test::OriginalMedia(".rm"));
  FixDialog dialog(Recorder(), Picks(QString()));
  dialog.Source()->setText(Q("movie.rm"));
  // The names differ only in letter case, yet the dialog treats them as the same file. It refuses
  // at once, so the message is checked without waiting.
  dialog.Destination()->setText(Q("MOVIE.RM"));
  QTest::mouseClick(dialog.StartButton(), Qt::LeftButton);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text.toStdString(), "The source and the destination must be different files.");
  EXPECT_FALSE(dialog.Running());

  // The .avi ending is not one the fixer handles. Nothing starts, and no message is added, so seen
  // stays at one.
  test::WriteFile(Path("movie.avi"), "x");
  dialog.Source()->setText(Q("movie.avi"));
  dialog.Destination()->setText(Q("movie_fix.avi"));
  QTest::mouseClick(dialog.StartButton(), Qt::LeftButton);
  EXPECT_FALSE(dialog.Running());
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(Path("movie_fix.avi")));
}

// The destination is a pipe that nobody reads yet, so the repair is certainly still running
// while the dialog is closed.
TEST_F(FixDialogTest, ClosingWhileRunningAsksAndCancels) {
  test::WriteFile(Path("movie.rm"), test::OriginalMedia(".rm"));
  // Opening a FIFO for writing blocks until a reader opens it, so the repair cannot finish on its
  // own.
  ASSERT_EQ(mkfifo(Path("out.rm").c_str(), 0600), 0);
  FixDialog dialog(Recorder(), Picks(QString()));
  dialog.show();
  dialog.Source()->setText(Q("movie.rm"));
  dialog.Destination()->setText(Q("out.rm"));
  QTest::mouseClick(dialog.StartButton(), Qt::LeftButton);
  ASSERT_TRUE(dialog.Running());

  // With No, reject must leave the dialog visible and the repair running.
  answer = QMessageBox::No;
  dialog.reject();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text.toStdString(), "A streaming media file is being repaired. Exit anyway?");
  EXPECT_EQ(seen[0].buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(dialog.Running());

  // Yes: a reader takes what the cancelled repair still writes, and the dialog closes.
  std::thread reader;
  answer = QMessageBox::Yes;
  // The reader is started from inside the confirmation. The blocked writer can then get its data
  // out and the cancelled repair can end before the dialog closes.
  onMessage = [&](const DialogMessage&) {
    reader = std::thread([path = Path("out.rm")] {
      // open blocks until the repair has the pipe open for writing. The thread reads until end of
      // file, and a failed open skips the loop.
      int fd = ::open(path.c_str(), O_RDONLY);
      char buffer[65536];
      while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
      }
      if (fd >= 0) ::close(fd);
    });
  };
  dialog.reject();
  // The join comes after reject has returned. The test expects the repair to have stopped by then
  // and the outcome to be marked cancelled.
  reader.join();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_FALSE(dialog.Running());
  EXPECT_TRUE(dialog.LastOutcome().cancelled);
}

// Walks the flat menu table and tracks nesting depth. A popup met at depth 0 decides whether the
// entries below it belong to "&Tools".
TEST(FixMenu, TheToolsMenuOpensTheFixer) {
  bool inTools = false, found = false;
  int depth = 0;
  for (const MenuEntry& e : MainMenuTable()) {
    if (e.kind == MenuEntry::kPopup || e.kind == MenuEntry::kLanguagePopup ||
        e.kind == MenuEntry::kMoveToPopup) {
      if (depth == 0) inTools = std::string(e.text) == "&Tools";
      // Only plain popups raise the depth, so each kEnd is counted against a plain popup.
      if (e.kind == MenuEntry::kPopup) ++depth;
    } else if (e.kind == MenuEntry::kEnd) {
      --depth;
    } else if (e.kind == MenuEntry::kCommand && e.commandId == command::kFixMedia) {
      // Each fix-media command overwrites found, so the last one in the table decides the result.
      found = inTools;
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kestrix
