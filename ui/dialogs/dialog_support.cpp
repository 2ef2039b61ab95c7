/*
 * Shared dialog helpers. A control's id is stored as a dynamic Qt property and looked up again
 * when a dialog is relabelled. Built-in texts come from the LanguageKeys table, and
 * current-language texts come from the loaded language file through GetLangString. ModalMessages
 * adapts a DialogMessage to a QMessageBox. GuiChannel forwards work from any thread to the
 * receiver's event loop until Close is called.
 */
#include "ui/dialogs/dialog_support.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QVariant>
#include <QWidget>

#include <string>

#include "app/language_file.h"
#include "app/language_keys.h"
#include "core/new_task.h"

namespace kestrix {
namespace {

// The dynamic property name under which SetControlId stores a widget's id.
constexpr const char* kControlIdProperty = "kestrixControlId";
constexpr const char* kTitleSection = "DlgTitle";
constexpr const char* kTextSection = "DlgTxt";

// Picks the setter by widget kind; widgets of any other kind are left unchanged.
void SetWidgetText(QWidget* widget, const QString& text) {
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
    button->setText(text);
  } else if (auto* label = qobject_cast<QLabel*>(widget)) {
    label->setText(text);
  } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
    group->setTitle(text);
  } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    edit->setText(text);
  }
}

// Linear search of the key table by section and the id in decimal; empty when nothing matches.
QString BuiltIn(std::string_view section, int id) {
  const std::string key = std::to_string(id);
  for (const LanguageKey& entry : LanguageKeys()) {
    if (section == entry.section && key == entry.key) return QString::fromUtf8(entry.builtIn);
  }
  return {};
}

}  // namespace

QString ToQString(std::string_view text) {
  // The size is passed explicitly, so the view needs no terminating NUL.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToStd(const QString& text) {
  return text.toStdString();
}

QString LangText(const LanguageKey& key) {
  return ToQString(GetLangString(key));
}

QString BuiltInControlText(int id) {
  return BuiltIn(kTextSection, id);
}

QString BuiltInDialogTitle(int dialogId) {
  return BuiltIn(kTitleSection, dialogId);
}

void LabelDialog(QWidget* dialog, int dialogId) {
  dialog->setWindowTitle(BuiltInDialogTitle(dialogId));
  RelabelDialog(dialog, dialogId);
}

QString ControlText(int id) {
  const QString builtIn = BuiltInControlText(id);
  // The built-in text is the fallback when the language file lacks the id.
  return ToQString(GetLangString(kTextSection, std::to_string(id), builtIn.toStdString()));
}

void SetControlId(QWidget* widget, int id) {
  widget->setProperty(kControlIdProperty, id);
  const QString text = BuiltInControlText(id);
  // An id with no built-in text leaves the widget's current text alone.
  if (!text.isEmpty()) SetWidgetText(widget, text);
}

int ControlId(const QWidget* widget) {
  const QVariant id = widget->property(kControlIdProperty);
  // A widget without the property reads as 0, which RelabelDialog treats as untagged.
  return id.isValid() ? id.toInt() : 0;
}

void RelabelDialog(QWidget* dialog, int dialogId) {
  // With no language file loaded, the built-in texts from LabelDialog and SetControlId stay.
  if (!LanguageLoaded()) return;
  dialog->setWindowTitle(
      ToQString(GetLangString(kTitleSection, std::to_string(dialogId), lang::kNotFound)));
  // findChildren walks the children depth first in creation order: the window order here.
  for (QWidget* child : dialog->findChildren<QWidget*>()) {
    const int id = ControlId(child);
    if (id == 0) continue;
    const std::string text = GetLangString(kTextSection, std::to_string(id), lang::kNotFound);
    // Only ids the file has replace the text; a missing key returns kNotFound and keeps the
    // current one.
    if (text != lang::kNotFound) SetWidgetText(child, ToQString(text));
  }
}

MessageHandler ModalMessages(QWidget* parent) {
  // The QPointer turns null if the parent is destroyed, so a later message opens without a parent.
  QPointer<QWidget> owner(parent);
  return [owner](const DialogMessage& message) {
    QMessageBox box(message.icon, QString::fromUtf8(kMessageCaption), message.text, message.buttons,
                    owner.data());
    // Plain text keeps message text from being read as rich text.
    box.setTextFormat(Qt::PlainText);
    if (QAbstractButton* yes = box.button(QMessageBox::Yes); yes && !message.yesText.isEmpty()) {
      yes->setText(message.yesText);
    }
    if (QAbstractButton* no = box.button(QMessageBox::No); no && !message.noText.isEmpty()) {
      no->setText(message.noText);
    }
    if (message.topmost) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // exec returns the chosen standard button as an int.
    return static_cast<QMessageBox::StandardButton>(box.exec());
  };
}

std::shared_ptr<GuiChannel> GuiChannel::Create(QObject* receiver) {
  // The constructor is private so every channel is owned by a shared_ptr, which Post's
  // shared_from_this requires.
  return std::shared_ptr<GuiChannel>(new GuiChannel(receiver));
}

void GuiChannel::Post(std::function<void()> work) {
  std::lock_guard hold(lock_);
  if (receiver_ == nullptr) return;
  // The receiver cannot go away while the lock is held (Close takes it first), and Qt drops
  // events still queued for an object when it is destroyed; the check inside covers work
  // that was queued before Close and runs in the same event-loop pass.
  QMetaObject::invokeMethod(
      receiver_,
      [self = shared_from_this(), work = std::move(work)] {
        if (self->IsOpen()) work();
      },
      Qt::QueuedConnection);
}

void GuiChannel::Close() {
  std::lock_guard hold(lock_);
  // Cleared under the lock, so a concurrent Post either queues before this or sees null and posts
  // nothing.
  receiver_ = nullptr;
}

bool GuiChannel::IsOpen() const {
  std::lock_guard hold(lock_);
  return receiver_ != nullptr;
}

}  // namespace kestrix
