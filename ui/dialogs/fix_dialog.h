#pragma once

#include <QDialog>

#include <functional>
#include <memory>
#include <string>

#include "streaming/media_fixer.h"
#include "ui/dialogs/dialog_support.h"

class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace kestrix {

// The file filter of the source picker and its default extension.
inline constexpr const char* kFixSourceFilter =
    "RealMedia(*.rm,*.rmvb) (*.rm *.rmvb);;MicrosftMedia(*.asf,*.wmv,*.wma) (*.asf *.wmv *.wma)";
inline constexpr const char* kFixDefaultSuffix = "rm";

// Dialog 211: repairs a saved RealMedia or ASF stream file into a new one. Choosing the source
// proposes the destination; Start runs the repair on its own thread while a timer moves the
// progress bar; closing the dialog during a repair asks first and cancels it.
class FixDialog : public QDialog {
  Q_OBJECT

 public:
  // Asks for a source file (the filter and default extension above); empty when cancelled.
  using SourcePicker = std::function<QString(QWidget* parent)>;

  FixDialog(MessageHandler messages, SourcePicker picker, QWidget* parent = nullptr);
  ~FixDialog() override;

  QLineEdit* Source() const { return source_; }
  QLineEdit* Destination() const { return destination_; }
  QPushButton* StartButton() const { return start_; }
  QProgressBar* Progress() const { return progress_; }
  bool Running() const;
  // The outcome of the last repair that ended.
  const FixOutcome& LastOutcome() const { return outcome_; }

  // The picker that shows the platform's file dialog.
  static SourcePicker FileDialogPicker();

 signals:
  void repairEnded();

 public slots:
  void reject() override;

 private:
  void ChooseSource();
  void StartRepair();
  void Poll();
  void closeEvent(QCloseEvent* event) override;
  bool MayClose();

  MessageHandler messages_;
  SourcePicker picker_;
  QLineEdit* source_ = nullptr;
  QLineEdit* destination_ = nullptr;
  QPushButton* start_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QTimer* timer_ = nullptr;
  std::unique_ptr<MediaFixer> fixer_;
  FixOutcome outcome_;
  // What the running (or last) repair works on.
  FixKind kind_ = FixKind::kNone;
  std::string sourcePath_;
  std::string destinationPath_;
};

}  // namespace kestrix
