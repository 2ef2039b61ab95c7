#pragma once

#include <QDialog>

#include <string>

#include "engine/batch_add.h"
#include "ui/dialogs/dialog_support.h"
#include "ui/dialogs/new_task_dialog.h"

class QLineEdit;
class QPlainTextEdit;
class QRadioButton;
class QSpinBox;

namespace kestrix {

class Engine;

// The new-task dialog in its batch mode for the first address of a series.
ConfirmFirstTask BatchConfirm(QWidget* parent, NewTaskContext context);

// A numbered or lettered series of addresses from one pattern holding "(*)". The preview shows
// the first and the last address; OK checks the pattern, has the first address confirmed in
// the new-task dialog and adds the whole series with its settings.
class BatchDialog : public QDialog {
  Q_OBJECT

 public:
  BatchDialog(Engine& engine, ConfirmFirstTask confirmFirst, QWidget* parent = nullptr);

  void SetBatch(const BatchPattern& batch);
  BatchPattern Batch() const;
  // The preview as RefreshPreview made it ("" when the pattern cannot be expanded).
  const std::string& Preview() const { return preview_; }
  // Whether the fields of the numbers or of the letters are the ones to fill in.
  bool NumberFieldsEnabled() const;
  bool LetterFieldsEnabled() const;

  // What the last OK did.
  const BatchAddResult& Result() const { return result_; }

  void SetMessageHandler(MessageHandler handler) { messages_ = std::move(handler); }

  // A refused pattern shows "下载地址错误!" and the dialog stays open; a first address that
  // was not confirmed ends the batch (the dialog closes as cancelled); otherwise the series
  // is added and the dialog closes.
  void accept() override;

 private:
  void Refresh();
  void ModeChanged();

  Engine& engine_;
  ConfirmFirstTask confirmFirst_;
  MessageHandler messages_;
  BatchAddResult result_;
  std::string preview_;
  bool filling_ = false;

  QLineEdit* pattern_ = nullptr;
  QRadioButton* numbers_ = nullptr;
  QRadioButton* letters_ = nullptr;
  QSpinBox* firstNumber_ = nullptr;
  QSpinBox* secondNumber_ = nullptr;
  QSpinBox* width_ = nullptr;
  QLineEdit* firstLetter_ = nullptr;
  QLineEdit* secondLetter_ = nullptr;
  QPlainTextEdit* previewBox_ = nullptr;
};

}  // namespace kestrix
