#pragma once

// Desktop notifications of finished and failed downloads: the freedesktop notification
// service over D-Bus with "Open" and "Open folder" actions, or a tray balloon where no such
// service answers.

#include <QObject>
#include <QString>

#include <functional>
#include <map>

class QSystemTrayIcon;

namespace kestrix {

class DesktopNotifier : public QObject {
  Q_OBJECT

 public:
  // `busAddress` empty: the session bus; otherwise a bus at that address (tests run their
  // own). `tray` (may be null) shows the fallback message.
  explicit DesktopNotifier(QSystemTrayIcon* tray, const QString& busAddress = {},
                           QObject* parent = nullptr);
  ~DesktopNotifier() override;

  // Shows a notification; `file` is the finished file the actions act on (empty: no actions).
  // Never blocks: the service answers later.
  void Notify(const QString& title, const QString& body, const QString& file);
  // Notifications sent whose answer came back with an id (for tests).
  int Delivered() const { return delivered_; }

 signals:
  // The user chose an action of the notification of `file`.
  void openRequested(const QString& file);
  void openFolderRequested(const QString& file);

 private slots:
  void ActionInvoked(uint id, const QString& action);
  void Closed(uint id, uint reason);

 private:
  void Fallback(const QString& title, const QString& body);

  QSystemTrayIcon* tray_;
  QString connectionName_;
  bool haveBus_ = false;
  std::map<uint, QString> files_;  // notification id -> file
  int delivered_ = 0;
};

}  // namespace kestrix
