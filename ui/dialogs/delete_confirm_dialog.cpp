/*
 * Asks, before tasks are deleted for good, whether their unfinished and finished files go too. The
 * two boxes start from two settings options, where any nonzero value counts as checked. On OK,
 * both boxes are written back as 0 or 1. AskDeleteFlags runs the dialog modally and turns the
 * boxes into the task database's delete flags.
 */
#include "ui/dialogs/delete_confirm_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/settings.h"
#include "ui/dialogs/dialog_support.h"

namespace kestrix {

DeleteConfirmDialog::DeleteConfirmDialog(Settings& settings, QWidget* parent)
    : QDialog(parent), settings_(settings) {
  setModal(true);
  auto* question = Tagged(new QLabel, control_id::kDeleteQuestion);
  unfinished_ = Tagged(new QCheckBox, control_id::kDeleteUnfinished);
  finished_ = Tagged(new QCheckBox, control_id::kDeleteFinished);
  auto* buttons = new QDialogButtonBox;
  Tagged(buttons->addButton(QDialogButtonBox::Ok), control_id::kOk);
  Tagged(buttons->addButton(QDialogButtonBox::Cancel), control_id::kCancel);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(question);
  layout->addWidget(unfinished_);
  layout->addWidget(finished_);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &DeleteConfirmDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &DeleteConfirmDialog::reject);

  LabelDialog(this, dialog_id::kDeleteConfirm);
  SetBoxes(settings_.GetOptionNumber(Option::kDeleteUncompleteFile) != 0,
           settings_.GetOptionNumber(Option::kDeleteCompleteFile) != 0);
}

bool DeleteConfirmDialog::DeleteUnfinished() const {
  return unfinished_->isChecked();
}

bool DeleteConfirmDialog::DeleteFinished() const {
  return finished_->isChecked();
}

void DeleteConfirmDialog::SetBoxes(bool unfinished, bool finished) {
  unfinished_->setChecked(unfinished);
  finished_->setChecked(finished);
}

int DeleteConfirmDialog::Flags() const {
  // Examples: only finished checked gives 1 + 8 = 9; both give 13; neither gives 1. An accepted
  // dialog is therefore never 0, which keeps it apart from a cancel in AskDeleteFlags.
  return 1 + (DeleteUnfinished() ? 4 : 0) + (DeleteFinished() ? 8 : 0);
}

void DeleteConfirmDialog::accept() {
  // Both options go in one SetOptions call, as 0 or 1 whatever value they held before.
  const Settings::Update updates[] = {
      {Option::kDeleteUncompleteFile, int32_t{DeleteUnfinished() ? 1 : 0}},
      {Option::kDeleteCompleteFile, int32_t{DeleteFinished() ? 1 : 0}},
  };
  // A settings file that cannot be written keeps the values in memory; the delete goes on.
  settings_.SetOptions(updates);
  QDialog::accept();
}

int AskDeleteFlags(Settings& settings, QWidget* parent) {
  DeleteConfirmDialog dialog(settings, parent);
  // The flags are read from the dialog after exec returns, while the stack object still exists.
  return dialog.exec() == QDialog::Accepted ? dialog.Flags() : 0;
}

}  // namespace kestrix
