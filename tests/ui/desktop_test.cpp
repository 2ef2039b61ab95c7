// The main window's part that meets the desktop, on Qt's offscreen platform: notifications on a
// private D-Bus session bus, opening files and folders, the database commands, stopping one
// connection, dark palettes and where the drop zone starts.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPalette>
#include <QProcess>
#include <QSignalSpy>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/database_commands.h"
#include "core/connection_record.h"
#include "core/registry_values.h"
#include "core/task.h"
#include "engine/task_database.h"
#include "ui/block_map.h"
#include "ui/commands.h"
#include "ui/desktop_notifier.h"
#include "ui/drop_zone.h"
#include "ui/icons.h"
#include "ui/main_window_fixture.h"
#include "ui/task_list_view.h"
#include "ui/task_table_model.h"
#include "ui/task_texts.h"
#include "ui/thread_view.h"

namespace kestrix {

// Stands in for the desktop's notification service on the private bus.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Call {
    QString app, summary, body;
    QStringList actions;
  };
  std::vector<Call> calls;

 public slots:
  uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap&, int) {
    calls.push_back({app, summary, body, actions});
    return static_cast<uint>(calls.size());
  }
};

namespace {

namespace fs = std::filesystem;

// Serves the event loop until `done` holds; false when it never did (the guard is generous,
// it only keeps a broken test from hanging).
bool WaitUntil(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 20000) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// A private session bus of dbus-run-session for the life of the object.
class PrivateBus {
 public:
  PrivateBus() {
    process_.start(QStringLiteral("dbus-run-session"),
                   {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat")});
    if (process_.waitForStarted() && WaitUntil([this] {
          return process_.canReadLine() || process_.state() != QProcess::Running;
        })) {
      address_ = QString::fromUtf8(process_.readLine()).trimmed();
    }
  }
  ~PrivateBus() {
    process_.closeWriteChannel();
    process_.waitForFinished(10000);
  }
  const QString& Address() const { return address_; }

 private:
  QProcess process_;
  QString address_;
};

class NotificationTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    ASSERT_FALSE(bus.Address().isEmpty()) << "dbus-run-session gave no bus";
    server = QDBusConnection::connectToBus(bus.Address(), QStringLiteral("fake-notifications"));
    ASSERT_TRUE(server.isConnected());
    ASSERT_TRUE(server.registerService(QStringLiteral("org.freedesktop.Notifications")));
    ASSERT_TRUE(server.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
                                      QDBusConnection::ExportAllSlots));
  }
  void TearDown() override {
    MainWindowTest::TearDown();
    server.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
  }

  void Invoke(uint id, const QString& action) {
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    signal << id << action;
    server.send(signal);
  }

  PrivateBus bus;
  QDBusConnection server{QString()};
  FakeNotifications fake;
};

TEST_F(NotificationTest, TheServiceGetsTheNotificationAndItsActionsComeBack) {
  DesktopNotifier notifier(nullptr, bus.Address());
  QSignalSpy open(&notifier, &DesktopNotifier::openRequested);
  QSignalSpy folder(&notifier, &DesktopNotifier::openFolderRequested);
  notifier.Notify(QStringLiteral("Download complete"), QStringLiteral("a.bin"),
                  QStringLiteral("/srv/d/a.bin"));
  ASSERT_TRUE(WaitUntil([&] { return notifier.Delivered() == 1; }));
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].app, "Kestrix");
  EXPECT_EQ(fake.calls[0].summary, "Download complete");
  EXPECT_EQ(fake.calls[0].body, "a.bin");
  EXPECT_EQ(fake.calls[0].actions, QStringList({"open", "Open", "folder", "Open folder"}));

  Invoke(1, QStringLiteral("open"));
  ASSERT_TRUE(WaitUntil([&] { return open.count() == 1; }));
  EXPECT_EQ(open.at(0).at(0).toString(), "/srv/d/a.bin");
  Invoke(1, QStringLiteral("folder"));
  ASSERT_TRUE(WaitUntil([&] { return folder.count() == 1; }));
  // An action of a notification another program sent is none of ours.
  Invoke(77, QStringLiteral("open"));
  Invoke(1, QStringLiteral("open"));
  ASSERT_TRUE(WaitUntil([&] { return open.count() == 2; }));
  EXPECT_EQ(open.at(1).at(0).toString(), "/srv/d/a.bin");
}

TEST_F(NotificationTest, FinishedAndFailedDownloadsNotifyUnlessSwitchedOff) {
  // The window's notifier uses the private bus.
  Make([this](MainWindowParts& parts) { parts.notificationBus = bus.Address(); });

  auto task = std::make_shared<Task>();
  task->id = 7;
  task->fileName = "big.iso";
  window->TaskFinished(task, "/srv/d/big.iso");
  ASSERT_TRUE(WaitUntil([&] { return fake.calls.size() == 1; }));
  EXPECT_EQ(fake.calls[0].summary, "Download complete");
  EXPECT_EQ(fake.calls[0].body, "big.iso");

  // A failure is told once, however often its row changes.
  task->state = kStateFailed;
  window->RowChanged(task);
  window->RowChanged(task);
  ASSERT_TRUE(WaitUntil([&] { return fake.calls.size() >= 2; }));
  EXPECT_EQ(fake.calls[1].summary, "Download failed");
  EXPECT_TRUE(fake.calls[1].actions.isEmpty());

  // A task that comes into the list failed (from an earlier run) is not told again.
  auto old = std::make_shared<Task>();
  old->id = 8;
  old->state = kStateFailed;
  window->TaskAdded(old, 0);
  window->RowChanged(old);

  // Switched off: nothing goes out. The next one after switching on again arrives right
  // after the previous failure's, so nothing came between them.
  registry->SetDword(RegistryStore::kProgramKey, registry::kDesktopNotifications, 0);
  window->TaskFinished(task, "/srv/d/big.iso");
  registry->SetDword(RegistryStore::kProgramKey, registry::kDesktopNotifications, 1);
  task->fileName = "last.iso";
  window->TaskFinished(task, "/srv/d/last.iso");
  ASSERT_TRUE(WaitUntil([&] { return fake.calls.size() >= 3; }));
  EXPECT_EQ(fake.calls[2].body, "last.iso");
  EXPECT_EQ(fake.calls.size(), 3u);
}

// ---- opening files and folders --------------------------------------------------------------

class DesktopWindowTest : public MainWindowTest {
 protected:
  // A finished task of "Downloaded" whose file is there, shown in that view of a new window.
  fs::path FinishedFile() {
    const fs::path folder = Path("downloads");
    fs::create_directories(folder);
    test::WriteFile(folder / "done.bin", "bytes");
    TaskRecord task;
    task.id = 4242;
    task.category = kCategoryDownloaded;
    task.state = kStateComplete;
    task.saveDir = folder.string();
    task.fileName = "done.bin";
    task.url = "http://127.0.0.1:9/done.bin";
    StoreBeforeStart(task);
    MainWindow& w = Make();
    w.SetLauncher([this](const QString& program, const QStringList& args) {
      launched.push_back(QStringList{program} + args);
      return launches;
    });
    w.TaskList().Refill(kCategoryDownloaded);
    w.TaskList().SelectRow(0);
    return folder / "done.bin";
  }

  std::vector<QStringList> launched;
  bool launches = true;
};

TEST_F(DesktopWindowTest, AFinishedFileOpensWithADoubleClickAndItsFolderWithTheCommand) {
  const fs::path file = FinishedFile();
  MainWindow& w = *window;
  ASSERT_EQ(w.TaskList().Model().rowCount(), 1);

  w.TaskList().Activate();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], QStringList({"xdg-open", QString::fromStdString(file.string())}));
  w.RunCommand(command::kOpenFolder);
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[1],
            QStringList({"xdg-open", QString::fromStdString(file.parent_path().string())}));
  EXPECT_TRUE(asked.empty());

  // Nothing to open them with: the user is told.
  launches = false;
  w.RunCommand(command::kOpenFile);
  w.RunCommand(command::kOpenFolder);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[0].find("No program could be started"), std::string::npos) << asked[0];
  EXPECT_NE(asked[1].find("No file manager"), std::string::npos) << asked[1];

  // The address goes to the clipboard.
  w.RunCommand(command::kCopyAddress);
  EXPECT_EQ(QApplication::clipboard()->text(), "http://127.0.0.1:9/done.bin");

  // In the download list a double click still edits the task, it opens nothing.
  w.TaskList().Refill(kCategoryDownloadList);
  EXPECT_FALSE(w.TaskList().FinishedView());
}

// What the start found wrong with the task database is shown, not only written to stderr.
TEST_F(DesktopWindowTest, ADamagedDatabaseIsShownAtStart) {
  test::WriteFile(Path("default.kxd"), std::string(100, '\x07'));
  Make();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("default.kxd is damaged (cut short"), std::string::npos) << asked[0];
  EXPECT_NE(asked[0].find(Path("default.kxd.damaged").string()), std::string::npos) << asked[0];
  EXPECT_EQ(window->TaskList().Model().rowCount(), 0);
}

TEST_F(DesktopWindowTest, DatabaseCommands) {
  FinishedFile();
  MainWindow& w = *window;
  QString chosen;
  w.SetFileChooser([&chosen](bool) { return chosen; });

  // Save as: the tree and a copy of the records under the new name.
  chosen = QString::fromStdString(Path("copy").string());
  w.RunCommand(command::kSaveDatabaseAs);
  EXPECT_TRUE(asked.empty()) << asked.front();
  EXPECT_TRUE(fs::exists(Path("copy.tre")));
  ASSERT_TRUE(fs::exists(Path("copy.kxd")));
  EXPECT_EQ(fs::file_size(Path("copy.kxd")),
            fs::file_size(RecordFilePathFor(engine->DatabasePath())));
  // A second save never overwrites the copied records.
  w.RunCommand(command::kSaveDatabaseAs);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("copy.kxd"), std::string::npos) << asked[0];

  // Open another: stored for the next start, and said so.
  chosen = QString::fromStdString(Path("copy.tre").string());
  w.RunCommand(command::kOpenDatabase);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], kRestartMessage);
  EXPECT_EQ(settings.GetOptionString(Option::kDatabasePath), Path("copy.tre").string());
  Settings reread;
  ASSERT_TRUE(reread.LoadOptions(Path("Option.xml")));
  EXPECT_EQ(reread.GetOptionString(Option::kDatabasePath), Path("copy.tre").string());

  // Cancelled choosers do nothing.
  chosen.clear();
  w.RunCommand(command::kOpenDatabase);
  w.RunCommand(command::kSaveDatabaseAs);
  EXPECT_EQ(asked.size(), 2u);
}

// ---- one connection -------------------------------------------------------------------------

TEST(ThreadViewMenu, StopsOneRunningConnectionButNeverTheFirst) {
  auto task = std::make_shared<Task>();
  task->id = 9;
  task->splitCount = 3;
  for (int slot : {0, 1, 2}) {
    auto c = std::make_shared<ConnectionRecord>();
    c->index = slot;
    c->task = task;
    c->running = slot != 1;  // slot 1 has ended
    task->connections[slot] = c;
  }
  ThreadView view;
  view.ShowTask(task);
  ASSERT_EQ(view.ConnectionRows(), 3);
  QSignalSpy stops(&view, &ThreadView::stopConnectionRequested);
  const bool enabled[] = {false, false, true};
  for (int row = 0; row < 3; ++row) {
    std::unique_ptr<QMenu> menu(view.ConnectionMenu(row));
    ASSERT_EQ(menu->actions().size(), 1);
    QAction* stop = menu->actions().front();
    EXPECT_EQ(stop->text(), "&Stop This Connection");
    EXPECT_EQ(stop->isEnabled(), enabled[row]) << row;
    if (stop->isEnabled()) stop->trigger();
  }
  ASSERT_EQ(stops.count(), 1);
  EXPECT_EQ(stops.at(0).at(0).toInt(), 9);
  EXPECT_EQ(stops.at(0).at(1).toInt(), 2);
  // Task and connections hold each other; the engine breaks that when a task leaves its list,
  // here the test does, or LeakSanitizer reports them.
  for (auto& c : task->connections) c.reset();
}

// ---- dark palettes --------------------------------------------------------------------------

QPalette DarkPalette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
  p.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
  p.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
  p.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
  p.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
  p.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
  return p;
}

TEST(DarkPalette, LogRowsStayReadableAndKeepTheirHue) {
  Settings settings;
  const LogColors configured = {
      {ColorFromOption(settings.GetOptionNumber(Option::kStateBackColour)),
       ColorFromOption(settings.GetOptionNumber(Option::kCommandBackColour)),
       ColorFromOption(settings.GetOptionNumber(Option::kErrorBackColour)),
       ColorFromOption(settings.GetOptionNumber(Option::kServerBackColour))},
      {ColorFromOption(settings.GetOptionNumber(Option::kStateTxtColour)),
       ColorFromOption(settings.GetOptionNumber(Option::kCommandTxtColour)),
       ColorFromOption(settings.GetOptionNumber(Option::kErrorTxtColour)),
       ColorFromOption(settings.GetOptionNumber(Option::kServerTxtColour))}};

  QPalette light;
  light.setColor(QPalette::Base, Qt::white);
  light.setColor(QPalette::Text, Qt::black);
  const LogColors same = FitLogColors(configured, light);
  EXPECT_EQ(same.back, configured.back);
  EXPECT_EQ(same.text, configured.text);

  const LogColors dark = FitLogColors(configured, DarkPalette());
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_LT(dark.back[i].lightness(), 90) << i;
    EXPECT_GT(dark.text[i].lightness() - dark.back[i].lightness(), 120) << i;
    // Rows of different kinds still differ.
    for (std::size_t k = i + 1; k < 4; ++k) {
      if (configured.back[i] != configured.back[k]) {
        EXPECT_NE(dark.back[i], dark.back[k]);
      }
    }
  }
}

TEST(DarkPalette, TheBlockMapDarkensWithTheWindow) {
  Settings settings;
  const QColor configured = ColorFromOption(settings.GetOptionNumber(Option::kBlockBackColor));
  QPalette light;
  light.setColor(QPalette::Base, Qt::white);
  light.setColor(QPalette::Text, Qt::black);
  EXPECT_EQ(FitBlockColors(configured, light).back, configured);

  // What the map draws: its background and a pending cell, on a dark window.
  BlockMapView map;
  map.Configure(4, settings.GetOptionNumber(Option::kBlockBackColor), QString());
  map.resize(200, 60);
  map.setPalette(DarkPalette());
  BlockMapSnapshot snapshot;
  snapshot.totalSize = 4096 * 10;
  snapshot.segmentCount = 1;
  snapshot.livePositions[0] = 0;
  snapshot.segmentEnds[0] = snapshot.totalSize;
  map.SetSnapshot(snapshot);
  const QImage image = map.grab().toImage();
  // Past the ten cells of the one row, and inside the second (pending) cell.
  const QPoint origin = map.viewport()->pos();
  const QColor background = image.pixelColor(origin + QPoint(150, 40));
  const QColor pending = image.pixelColor(
      origin + QPoint(kBlockCellWidth + kBlockCellWidth / 2, kBlockCellHeight / 2));
  EXPECT_LT(background.lightness(), 90) << background.name().toStdString();
  EXPECT_LT(pending.lightness(), 128) << pending.name().toStdString();
  EXPECT_NE(pending, background) << "pending cells still stand out";
}

// The average colour of the drawn (not transparent) pixels of an icon.
QColor InkOf(const QIcon& icon) {
  const QImage image = icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
  double r = 0, g = 0, b = 0, n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.alpha() < 200) continue;
      r += c.red(), g += c.green(), b += c.blue(), n += 1;
    }
  }
  if (n == 0) return {};
  return QColor(static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(b / n));
}

TEST(DarkPalette, StartAndStopIconsAreDrawnInTheTextColour) {
  // No icon theme: the drawn icons.
  const QString theme = QIcon::themeName();
  QIcon::setThemeName(QStringLiteral("kestrix-no-such-theme"));
  const QPalette saved = QApplication::palette();
  for (const QPalette& palette : {DarkPalette(), QPalette(Qt::white)}) {
    QApplication::setPalette(palette);
    const QColor text = palette.color(QPalette::Active, QPalette::ButtonText);
    for (int id : {command::kStart, command::kStop, command::kStartAll, command::kStopAll}) {
      const QColor ink = InkOf(CommandIcon(id));
      ASSERT_TRUE(ink.isValid()) << id;
      EXPECT_LT(std::abs(ink.lightness() - text.lightness()), 40)
          << id << " ink " << ink.name().toStdString() << " text " << text.name().toStdString();
    }
  }
  QApplication::setPalette(saved);
  QIcon::setThemeName(theme);
}

// ---- the drop zone's place ------------------------------------------------------------------

TEST(DropZonePlace, StoredWhileOnAScreenElseBottomRight) {
  const QList<QRect> screens = {QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
  const QRect available(0, 0, 1920, 1040);  // a panel at the bottom
  const QPoint corner(1920 - DropZone::kWidth - 16, 1040 - DropZone::kHeight - 16);
  const struct {
    std::optional<QPoint> stored;
    QPoint expected;
  } table[] = {
      {std::nullopt, corner},                  // never moved
      {QPoint(1500, 900), QPoint(1500, 900)},  // beyond the old 1010 x 750 box: kept
      {QPoint(2500, 500), QPoint(2500, 500)},  // on the second screen
      {QPoint(5000, 500), corner},             // its screen is gone
      {QPoint(1900, 10), corner},              // half off the screen
      {QPoint(-40, 10), corner},
  };
  for (const auto& c : table) {
    EXPECT_EQ(DropZoneStartPosition(c.stored, screens, available), c.expected)
        << (c.stored ? c.stored->x() : -1);
  }
  // The corner leaves the main window's menu at the top left free.
  EXPECT_GT(corner.y(), 500);
}

}  // namespace
}  // namespace kestrix

#include "desktop_test.moc"
