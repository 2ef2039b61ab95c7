/*
 * A modal countdown window that stays above other windows and accepts itself when it reaches zero.
 * A one-second QTimer calls Tick, which lowers secondsLeft_, refreshes the label and, at zero,
 * stops the timer and accepts. ConfirmShutdown runs the dialog and reports whether it ended
 * accepted, either by the countdown or by the shutdown button.
 */
#include "ui/dialogs/shutdown_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/dialogs/dialog_support.h"

namespace kestrix {

ShutdownDialog::ShutdownDialog(QWidget* parent, int seconds)
    : QDialog(parent), secondsLeft_(std::max(seconds, 0)) {
  setModal(true);
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  auto* question = Tagged(new QLabel, control_id::kShutdownQuestion);
  countdown_ = new QLabel;
  auto* buttons = new QDialogButtonBox;
  auto* now =
      Tagged(buttons->addButton(QString(), QDialogButtonBox::AcceptRole), control_id::kShutdownNow);
  auto* cancel = Tagged(buttons->addButton(QDialogButtonBox::Cancel), control_id::kCancel);
  // Enter must not switch the computer off by accident.
  now->setAutoDefault(false);
  cancel->setDefault(true);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(question);
  layout->addWidget(countdown_);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &ShutdownDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &ShutdownDialog::reject);

  LabelDialog(this, dialog_id::kShutdown);
  // Shows the starting count before the first tick.
  ShowCountdown();

  timer_ = new QTimer(this);
  timer_->setInterval(1000);
  connect(timer_, &QTimer::timeout, this, &ShutdownDialog::Tick);
  timer_->start();
}

QString ShutdownDialog::CountdownText() const {
  return ControlText(control_id::kShutdownCountdown).arg(secondsLeft_);
}

void ShutdownDialog::ShowCountdown() {
  countdown_->setText(CountdownText());
}

void ShutdownDialog::Tick() {
  // The guard keeps the count from going below 0 if Tick is called again after it reached 0.
  if (secondsLeft_ > 0) --secondsLeft_;
  ShowCountdown();
  if (secondsLeft_ == 0) {
    // Stopped first so that no later tick accepts the dialog a second time.
    timer_->stop();
    accept();
  }
}

bool ConfirmShutdown(QWidget* parent, int seconds) {
  ShutdownDialog dialog(parent, seconds);
  // True both for the shutdown button and for the countdown, since both end in accept.
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace kestrix
