/*
 * Builds the command-line help as an information message, with its columns aligned by
 * AlignHelpColumns, and shows it in a modal box in the system's fixed-width font.
 */
#include "ui/dialogs/help_box.h"

#include <QFontDatabase>
#include <QLabel>

#include "app/command_line.h"

namespace kestrix {

DialogMessage CommandLineHelpMessage() {
  DialogMessage message;
  message.text = ToQString(AlignHelpColumns(CommandLineHelpText()));
  message.icon = QMessageBox::Information;
  return message;
}

void ShowCommandLineHelp(QWidget* parent) {
  const DialogMessage message = CommandLineHelpMessage();
  QMessageBox box(message.icon, QStringLiteral("Kestrix"), message.text, QMessageBox::Ok, parent);
  // The columns of the text line up only in a fixed-width font.
  if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
    label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Plain text keeps the help's characters from being read as markup.
    label->setTextFormat(Qt::PlainText);
  }
  box.exec();
}

}  // namespace kestrix
