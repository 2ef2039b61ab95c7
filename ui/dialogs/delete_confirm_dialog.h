#pragma once

#include <QDialog>

class QCheckBox;

namespace kestrix {

class Settings;

// Asked before tasks are deleted for good: two boxes say whether the unfinished data files and
// the finished files go too. They start from "Delete uncomplete file" and "Delete complete
// file" and are stored back there on OK.
class DeleteConfirmDialog : public QDialog {
  Q_OBJECT

 public:
  explicit DeleteConfirmDialog(Settings& settings, QWidget* parent = nullptr);

  bool DeleteUnfinished() const;
  bool DeleteFinished() const;
  void SetBoxes(bool unfinished, bool finished);

  // The delete flags of the task database: 1 + 4 x (unfinished data) + 8 x (finished file).
  int Flags() const;

  void accept() override;

 private:
  Settings& settings_;
  QCheckBox* unfinished_ = nullptr;
  QCheckBox* finished_ = nullptr;
};

// Shows the dialog modally: its flags on OK, 0 when cancelled.
int AskDeleteFlags(Settings& settings, QWidget* parent);

}  // namespace kestrix
