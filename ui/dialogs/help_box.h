#pragma once

#include "ui/dialogs/dialog_support.h"

class QWidget;

namespace kestrix {

// The box of the "-?" switch: the command-line help in a message box titled "Kestrix", its
// tabs expanded and shown in a fixed-width font so that the columns line up.
DialogMessage CommandLineHelpMessage();
void ShowCommandLineHelp(QWidget* parent = nullptr);

}  // namespace kestrix
