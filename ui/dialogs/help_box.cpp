#include "ui/dialogs/help_box.h"

#include "app/command_line.h"

namespace kestrix {

DialogMessage CommandLineHelpMessage() {
  DialogMessage message;
  message.text = ToQString(CommandLineHelpText());
  message.icon = QMessageBox::Information;
  return message;
}

void ShowCommandLineHelp(QWidget* parent) {
  ModalMessages(parent)(CommandLineHelpMessage());
}

}  // namespace kestrix
