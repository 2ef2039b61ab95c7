/*
 * Shows desktop notifications through the freedesktop notification service on a private D-Bus
 * connection, and falls back to a tray balloon. The constructor opens the connection and
 * subscribes to the service's action and close signals. Notify sends the call without waiting;
 * when the reply arrives, its notification id is mapped to the file. ActionInvoked turns a click
 * on "Open" or "Open folder" into a signal carrying that file, and Closed forgets the id. Without
 * QtDBus, without a bus, or when the call fails, the message goes to the tray instead.
 */
#include "ui/desktop_notifier.h"

#include <QSystemTrayIcon>
#include <QVariantMap>

#ifdef KESTRIX_HAVE_QTDBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

namespace kestrix {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr char kOpenAction[] = "open";
constexpr char kFolderAction[] = "folder";
// Numbers each instance's connection name; connectToBus returns an existing connection when the
// name is already in use, so two notifiers would otherwise share one.
int connectionCount = 0;

}  // namespace

DesktopNotifier::DesktopNotifier(QSystemTrayIcon* tray, const QString& busAddress, QObject* parent)
    : QObject(parent), tray_(tray) {
#ifdef KESTRIX_HAVE_QTDBUS
  connectionName_ = QStringLiteral("kestrix-notifier-%1").arg(++connectionCount);
  QDBusConnection bus =
      busAddress.isEmpty()
          ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_)
          : QDBusConnection::connectToBus(busAddress, connectionName_);
  haveBus_ = bus.isConnected();
  if (haveBus_) {
    // The empty service name subscribes to these signals from any sender on the path and
    // interface, including ones meant for other programs' notifications.
    bus.connect(QString(), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                QStringLiteral("ActionInvoked"), this, SLOT(ActionInvoked(uint, QString)));
    bus.connect(QString(), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                QStringLiteral("NotificationClosed"), this, SLOT(Closed(uint, uint)));
  }
#else
  (void)busAddress;
#endif
}

DesktopNotifier::~DesktopNotifier() {
#ifdef KESTRIX_HAVE_QTDBUS
  // Closes this instance's named connection, so a new notifier can never pick it up again.
  QDBusConnection::disconnectFromBus(connectionName_);
#endif
}

void DesktopNotifier::Notify(const QString& title, const QString& body, const QString& file) {
#ifdef KESTRIX_HAVE_QTDBUS
  if (haveBus_) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                       QString::fromLatin1(kInterface), QStringLiteral("Notify"));
    QStringList actions;
    if (!file.isEmpty()) {
      actions << QString::fromLatin1(kOpenAction) << tr("Open")
              << QString::fromLatin1(kFolderAction) << tr("Open folder");
    }
    // Arguments of the freedesktop Notify call in order: application name, replaced id 0 for a new
    // notification, icon name, summary, body, action pairs of id and label, empty hints, and a
    // timeout of -1 that leaves expiry to the server.
    call << QStringLiteral("Kestrix") << uint(0) << QStringLiteral("kestrix") << title << body
         << actions << QVariantMap() << int(-1);
    QDBusPendingCall pending = QDBusConnection(connectionName_).asyncCall(call);
    // The watcher is parented to the notifier and freed with deleteLater once the reply has been
    // read.
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, title, body, file](QDBusPendingCallWatcher* w) {
              QDBusPendingReply<uint> reply = *w;
              w->deleteLater();
              // A failed call still reaches the user through the tray balloon.
              if (reply.isError()) {
                Fallback(title, body);
                return;
              }
              ++delivered_;
              // Only notifications with a file are tracked; Closed removes the entry again, so
              // files_ holds just the ones still open.
              if (!file.isEmpty()) files_[reply.value()] = file;
            });
    return;
  }
#endif
  (void)file;
  Fallback(title, body);
}

void DesktopNotifier::Fallback(const QString& title, const QString& body) {
  // Nothing is shown when there is no tray icon or it is hidden.
  if (tray_ && tray_->isVisible()) tray_->showMessage(title, body);
}

void DesktopNotifier::ActionInvoked(uint id, const QString& action) {
  const auto it = files_.find(id);
  // Ids not in files_, such as other programs' notifications or ones without a file, are ignored.
  if (it == files_.end()) return;
  if (action == QLatin1String(kOpenAction)) emit openRequested(it->second);
  if (action == QLatin1String(kFolderAction)) emit openFolderRequested(it->second);
}

void DesktopNotifier::Closed(uint id, uint) {
  files_.erase(id);
}

}  // namespace kestrix
