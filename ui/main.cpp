// kestrix: the desktop program. Everything happens in kestrix_ui; this file only puts the
// pieces together in the order a start needs them.
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/browser_registration.h"
#include "app/category_tree.h"
#include "app/command_line.h"
#include "app/handover.h"
#include "app/update_check.h"
#include "app/virus_scan.h"
#include "core/registry_values.h"
#include "core/settings.h"
#include "engine/engine.h"
#include "platform/profile_dir.h"
#include "platform/registry_store.h"
#include "ui/dialogs/dialog_support.h"
#include "ui/dialogs/help_box.h"
#include "ui/drop_zone.h"
#include "ui/main_window.h"
#include "ui/qt_main_loop.h"

namespace {

int signalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  // Only the write happens here; the main loop does the rest.
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrix;
  // Needs no display: it runs before the application object.
  if (argc == 2) {
    if (const std::optional<int> code = RunBrowserRegistrationCommand(argv[1])) return *code;
  }
  // Answered before the window system is touched, so that they work in any terminal.
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help") {
      const std::string help = AlignHelpColumns(CommandLineHelpText());
      std::fputs(help.c_str(), stdout);
      return 0;
    }
    if (argument == "--version") {
      std::printf("kestrix %s\n", OwnVersionText().c_str());
      return 0;
    }
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kestrix"));
  QApplication::setDesktopFileName(QStringLiteral("kestrix"));
  QApplication::setQuitOnLastWindowClosed(false);

  const CommandLineRequest request = ParseCommandLine(argc, argv);
  if (request.helpRequested) ShowCommandLineHelp(nullptr);

  InstanceStartOptions options;
  options.program = "kestrix";
  InstanceStart start = StartInstance(request, options);
  if (start.role == InstanceRole::kHandedOver) {
    if (start.exitCode != 0) std::fprintf(stderr, "kestrix: %s\n", start.message.c_str());
    return start.exitCode;
  }
  if (start.role == InstanceRole::kRefused) {
    std::fprintf(stderr, "kestrix: %s\n", start.message.c_str());
    QMessageBox::critical(nullptr, QStringLiteral("Kestrix"), ToQString(start.message));
    return start.exitCode != 0 ? start.exitCode : 1;
  }

  Settings& settings = Settings::Global();
  settings.SetDefaultOptions();
  const std::filesystem::path optionsFile = start.profileDir / kOptionsFileName;
  if (!settings.LoadOptions(optionsFile)) {
    settings.SetOptionsPath(optionsFile);
    // A first start writes the defaults, so the file is there to edit.
    std::error_code ec;
    if (!std::filesystem::exists(optionsFile, ec)) settings.SaveOptions();
  }
  std::unique_ptr<RegistryStore> registry = RegistryStore::Default();
  RegistryValues registryValues(*registry);
  // Until the window was once shown and closed (its place is stored then), the user has yet
  // to see it: a first start shows it whatever "Start minimized" says.
  const bool firstStart = !registryValues.Geometry().fromStore;
  // The browser side reads these without the options dialog ever having been confirmed.
  registryValues.WriteMissingBrowserValues(settings.GetOptionString(Option::kMonitorFileType));

  QtMainLoop loop;
  MainWindow* window = nullptr;
  EngineConfig config;
  config.profileDir = start.profileDir;
  config.treeIsSound = &CategoryTreeFileIsSound;
  config.folders.categoryFolder = [&window](int category) {
    return window ? window->CategoryFolder(category) : std::string();
  };
  RegistryStore* scanRegistry = registry.get();
  config.virusScan = [scanRegistry](const std::string& folder, const std::string& name) {
    ScanFinishedFile(*scanRegistry, folder, name);
  };
  Engine engine(loop, settings, config);

  DropZone dropZone;
  {
    const auto left = registry->FindDword(RegistryStore::kProgramKey, registry::kDropZoneLeft);
    const auto top = registry->FindDword(RegistryStore::kProgramKey, registry::kDropZoneTop);
    std::optional<QPoint> stored;
    if (left && top) stored = QPoint(static_cast<int32_t>(*left), static_cast<int32_t>(*top));
    QList<QRect> screens;
    for (QScreen* screen : QGuiApplication::screens()) screens << screen->geometry();
    const QRect available = QGuiApplication::primaryScreen()
                                ? QGuiApplication::primaryScreen()->availableGeometry()
                                : QRect(0, 0, 1024, 768);
    dropZone.move(DropZoneStartPosition(stored, screens, available));
  }

  MainWindowParts parts;
  parts.engine = &engine;
  parts.settings = &settings;
  parts.registry = registry.get();
  parts.loop = &loop;
  parts.profileDir = start.profileDir;
  parts.resourceDir = ResourceDirectory();
  parts.dropZone = &dropZone;
  MainWindow main(parts);
  window = &main;
  main.Start();

  const bool dropZoneShown = settings.GetOptionNumber(Option::kDropZoneDisplay) != 0;
  // "Start minimized" hides the window in the tray; a first start, or a desktop without a
  // tray (a 36 x 32 drop zone is easily missed), shows it.
  if (settings.GetOptionNumber(Option::kStartMinimize) == 1 && !firstStart &&
      QSystemTrayIcon::isSystemTrayAvailable()) {
    // Hidden in the tray.
  } else if (settings.GetOptionNumber(Option::kStartMaximize) != 0) {
    main.showMaximized();
  } else {
    main.show();
  }
  if (dropZoneShown) dropZone.show();

  InstanceHost host(loop, main.Handover());
  std::string error;
  if (!host.Start(start.socketPath, &error)) {
    std::fprintf(stderr, "kestrix: %s\n", error.c_str());
  }

  // SIGTERM and SIGINT close the program as its exit command does, without a question.
  if (::pipe(signalPipe) == 0) {
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &main);
    QObject::connect(notifier, &QSocketNotifier::activated, &main, [&main] {
      char byte;
      [[maybe_unused]] ssize_t n = ::read(signalPipe[0], &byte, 1);
      main.QuitWithoutAsking();
    });
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
  }
  QObject::connect(&app, &QApplication::aboutToQuit, &main, [&main] { main.QuitWithoutAsking(); });

  // The program's own command line, once the event loop runs.
  QTimer::singleShot(0, &main, [&] { DispatchOwnCommandLine(request, main.Handover(), loop); });

  const int code = app.exec();
  host.Stop();
  const QPoint position = dropZone.pos();
  registryValues.SetDropZonePosition({position.x(), position.y()});
  return code;
}
