#pragma once

#include <QDialog>

class QLabel;
class QTimer;

namespace kestrix {

// Asked when all work is done and "Shut Down When Done" is set. Nobody may be at the computer
// then, so the dialog counts down and confirms by itself when the count reaches 0; the user
// can confirm at once or cancel.
class ShutdownDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kDefaultSeconds = 60;

  explicit ShutdownDialog(QWidget* parent = nullptr, int seconds = kDefaultSeconds);

  int SecondsLeft() const { return secondsLeft_; }
  QString CountdownText() const;

  // One second passed (the dialog's timer calls it).
  void Tick();

 private:
  void ShowCountdown();

  int secondsLeft_;
  QLabel* countdown_ = nullptr;
  QTimer* timer_ = nullptr;
};

// Shows the dialog modally; true when the system is to be switched off.
bool ConfirmShutdown(QWidget* parent, int seconds = ShutdownDialog::kDefaultSeconds);

}  // namespace kestrix
