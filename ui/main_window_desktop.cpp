// The main window's part that reaches outside the program: the file manager, the desktop's
// programs for finished files, notifications, and the database files.
#include <QFileDialog>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#ifdef KESTRIX_HAVE_QTDBUS
#include <QDBusConnection>
#include <QDBusMessage>
#endif

#include <filesystem>

#include "app/category_commands.h"
#include "app/database_commands.h"
#include "core/registry_values.h"
#include "core/settings.h"
#include "core/task.h"
#include "engine/engine.h"
#include "platform/registry_store.h"
#include "ui/category_view.h"
#include "ui/desktop_notifier.h"
#include "ui/main_window.h"

namespace kestrix {
namespace {

// The desktop's generic opener. Both files and folders go through it, each passed as one argument.
constexpr char kOpener[] = "xdg-open";

// Returns false without trying when the program is not found on the PATH, so the caller can tell
// the user. Otherwise it returns what QProcess::startDetached reports.
bool StartDetached(const QString& program, const QStringList& args) {
  // A missing opener is told to the user; QProcess would only fail quietly.
  if (QStandardPaths::findExecutable(program).isEmpty()) return false;
  return QProcess::startDetached(program, args);
}

// A launcher set by tests replaces the real start, so no process runs and the launcher's bool is
// taken as the start's result.
bool Launch(const MainWindow::Launcher& launcher, const QString& program, const QStringList& args) {
  return launcher ? launcher(program, args) : StartDetached(program, args);
}

}  // namespace

// First asks the FileManager1 D-Bus service to show the file selected in its folder. Any reply
// that is not a normal reply (no service, an error, or no answer within 3000 ms) falls back to
// opening just the folder with xdg-open. With a launcher set, the D-Bus step is skipped, so tests
// see only launcher calls.
void MainWindow::OpenFolder(const std::string& folder, const std::string& file) {
  const QString path = ToQString((std::filesystem::path(folder) / file).string());
#ifdef KESTRIX_HAVE_QTDBUS
  if (!launcher_) {
    // The file manager shows the folder with the file selected.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URIs and a startup id; the empty string sends no startup id.
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // Blocks the GUI thread for at most three seconds while the file manager answers.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
    if (reply.type() == QDBusMessage::ReplyMessage) return;
  }
#endif
  // Without a file manager service: open the folder; the path is one argument, never a shell
  // command.
  if (!Launch(launcher_, QString::fromLatin1(kOpener), {ToQString(folder)})) {
    Report(tr("No file manager could be started to show %1. Open the folder yourself, or "
              "install a file manager (xdg-open is used).")
               .arg(ToQString(folder)));
  }
}

// Checks existence first, so a moved or deleted file gets its own message rather than a failed
// opener. An error from exists also counts as missing.
void MainWindow::OpenFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    Report(tr("The file %1 is not there any more.").arg(ToQString(path)));
    return;
  }
  if (!Launch(launcher_, QString::fromLatin1(kOpener), {ToQString(path)})) {
    Report(tr("No program could be started to open %1 (xdg-open is used).").arg(ToQString(path)));
  }
}

void MainWindow::NotifyEnded(const Task& task, const std::string& path, bool failed) {
  // The value defaults to 1 when unset, so notifications are on unless 0 is stored.
  if (registryStore_.GetDword(RegistryStore::kProgramKey, registry::kDesktopNotifications, 1) ==
      0) {
    return;
  }
  const QString name = ToQString(task.fileName.str());
  const std::string reason = ExtraText(task.extras, extra_name::kFailureReason);
  if (failed) {
    // An empty failure reason gives the shorter text without a colon.
    const QString text = reason.empty()
                             ? tr("%1 could not be downloaded.").arg(name)
                             : tr("%1 could not be downloaded: %2").arg(name, ToQString(reason));
    // Only the success notification carries the file's path.
    notifier_->Notify(tr("Download failed"), text, {});
  } else {
    notifier_->Notify(tr("Download complete"), name, ToQString(path));
  }
}

void MainWindow::ShowOpenDatabase() {
  const QString chosen = chooser_
                             ? chooser_(false)
                             : QFileDialog::getOpenFileName(this, QString(), QString(),
                                                            QStringLiteral("Data File(*.tre)"));
  if (chosen.isEmpty()) return;
  // Whatever text OpenOtherDatabase returns is passed to Report.
  Report(ToQString(OpenOtherDatabase(settings_, ToStd(chosen))));
}

void MainWindow::ShowSaveDatabaseAs() {
  const QString chosen = chooser_
                             ? chooser_(true)
                             : QFileDialog::getSaveFileName(this, QString(), QString(),
                                                            QStringLiteral("Data File(*.tre)"));
  if (chosen.isEmpty()) return;
  // Writes the current category tree with the engine's database to the chosen name. Only a
  // non-empty error is reported, so a success is silent.
  const DatabaseSaveAs result =
      SaveDatabaseAs(categories_->Tree(), engine_.DatabasePath(), ToStd(chosen));
  if (!result.error.empty()) Report(ToQString(result.error));
}

}  // namespace kestrix
