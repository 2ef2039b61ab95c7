// Pictures of the desktop program for people to look at: the main window with running
// downloads (thread view, block map, speed graph), the drop zone, the option pages and the
// new-task dialog, in English and Chinese. Run by screenshots.sh under a virtual X server
// against a local nginx. With "--icons DIR" it writes the program icon as PNG files of the
// icon theme's sizes instead.
//
// Usage: ui_screenshots OUT_DIR BASE_URL      (BASE_URL serves /slow/a.bin ... /slow/d.bin)
//        ui_screenshots --icons DIR
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/settings.h"
#include "engine/engine.h"
#include "platform/profile_dir.h"
#include "platform/registry_store.h"
#include "ui/category_view.h"
#include "ui/dialogs/new_task_dialog.h"
#include "ui/dialogs/options_dialog.h"
#include "ui/drop_zone.h"
#include "ui/icons.h"
#include "ui/main_window.h"
#include "ui/qt_main_loop.h"
#include "ui/task_list_view.h"

using namespace kestrix;

#ifndef KESTRIX_SHOT_LIMIT
#define KESTRIX_SHOT_LIMIT 1
#endif

namespace {

void Wait(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

void Save(QWidget& widget, const QString& file) {
  QApplication::processEvents();
  widget.grab().save(file);
  std::printf("%s\n", file.toUtf8().constData());
}

int WriteIcons(const QString& dir) {
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const QString folder = QStringLiteral("%1/%2x%2/apps").arg(dir).arg(size);
    QDir().mkpath(folder);
    if (!DrawProgramIcon(size).save(folder + QStringLiteral("/kestrix.png"))) return 1;
  }
  return 0;
}

}  // namespace

// KESTRIX_SHOT_PALETTE=dark: the Fusion style with a dark palette, as a dark desktop theme
// gives it; otherwise Fusion's light one.
void ChoosePalette() {
  QApplication::setStyle(QStringLiteral("Fusion"));
  if (qgetenv("KESTRIX_SHOT_PALETTE") != "dark") {
    QApplication::setPalette(QApplication::style()->standardPalette());
    return;
  }
  QPalette p;
  const QColor window(0x2d, 0x2d, 0x30), base(0x1e, 0x1e, 0x1e), text(0xe8, 0xe8, 0xe8);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, window);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Highlight, QColor(0x2f, 0x6f, 0xd0));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
  QApplication::setPalette(p);
}

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ChoosePalette();
  if (argc == 3 && std::string(argv[1]) == "--icons") return WriteIcons(QString::fromUtf8(argv[2]));
  if (argc != 3) {
    std::fprintf(stderr, "usage: ui_screenshots OUT_DIR BASE_URL | --icons DIR\n");
    return 2;
  }
  const QString out = QString::fromUtf8(argv[1]);
  const std::string base = argv[2];
  QDir().mkpath(out);
  const std::filesystem::path profile = ProfileDirectory().path;

  Settings settings;
  settings.SetOptionsPath(profile / kOptionsFileName);
  settings.SetOptionNumber(Option::kMonitorDownloadConfirm, 0);
  settings.SetOptionString(Option::kMaxJobs, "3");
  settings.SetOptionNumber(Option::kDefaultSplitCount, 6);
  settings.SetOptionNumber(Option::kLimitSpeedType, KESTRIX_SHOT_LIMIT);
  settings.SetOptionNumber(Option::kBandLimitWidth, 3000000);
  settings.SetOptionNumber(Option::kDisplayGrid, 1);
  settings.SetOptionNumber(Option::kBlockSize, 16);
  RegistryStore registry(profile / RegistryStore::kFileName);

  QtMainLoop loop;
  EngineConfig config;
  config.profileDir = profile;
  Engine engine(loop, settings, config);
  DropZone zone;
  MainWindowParts parts;
  parts.engine = &engine;
  parts.settings = &settings;
  parts.registry = &registry;
  parts.loop = &loop;
  parts.profileDir = profile;
  parts.resourceDir = ResourceDirectory();
  parts.dropZone = &zone;
  parts.trayIcon = false;
  MainWindow window(parts);
  window.SetMessageHandler([](const DialogMessage&) { return QMessageBox::Yes; });
  window.Start();
  window.resize(1180, 740);
  window.move(20, 20);
  window.show();
  zone.move(1220, 20);
  zone.show();

  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin"}) {
    engine.AddTaskFromDefaults(base + "/slow/" + name, "", "screenshot");
  }
  engine.AddTaskFromDefaults(base + "/missing/e.bin", "", "a 404");
  window.TaskList().SelectRow(0);
  // The speed column shows a value once a sample fifteen seconds old exists.
  Wait(16500);

  window.LowerTabs().setCurrentIndex(0);
  Save(window, out + "/main_threads.png");
  // The whole screen, with the window manager's frame around the window.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    screen->grabWindow(0).save(out + "/screen.png");
  }
  window.LowerTabs().setCurrentIndex(1);
  Wait(1200);
  Save(window, out + "/main_blockmap.png");
  window.LowerTabs().setCurrentIndex(2);
  Wait(1200);
  Save(window, out + "/main_graph.png");

  // The drop zone, and the same four times as large to see its details.
  zone.grab().save(out + "/dropzone.png");
  zone.grab().scaled(zone.size() * 4).save(out + "/dropzone_x4.png");

  {
    OptionsDialog options(settings, registry, profile, &window);
    options.show();
    for (int page = 0; page < options.Pages()->count(); ++page) {
      options.Pages()->setCurrentIndex(page);
      Save(options, out + QStringLiteral("/options_%1.png").arg(page));
    }
  }
  {
    NewTaskDialog dialog(MakeNewTaskContext(settings, window.Categories().Tree(), profile),
                         &window);
    dialog.SetRequest(MakeNewTaskRequest(base + "/slow/x.iso", "http://127.0.0.1/", "comment"));
    dialog.show();
    Save(dialog, out + "/new_task.png");
  }

  // The same window in the other shipped language.
  for (const LanguageChoice& choice : window.Languages().Choices()) {
    if (choice.fileName == "kxchs.ini") window.SelectLanguage(choice.commandId);
  }
  window.LowerTabs().setCurrentIndex(0);
  Wait(1200);
  Save(window, out + "/main_chinese.png");
  window.Categories().SelectNumber(kCategoryDownloaded);
  Wait(300);
  Save(window, out + "/main_downloaded_chinese.png");

  window.QuitWithoutAsking();
  return 0;
}
