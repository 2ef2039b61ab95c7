#pragma once

#include <QDialog>

namespace kestrix {

// The program's name, release and what it does.
class AboutDialog : public QDialog {
  Q_OBJECT

 public:
  explicit AboutDialog(QWidget* parent = nullptr);

  // "Version 1.250 (build 118)" in the current language.
  static QString VersionText();
};

}  // namespace kestrix
