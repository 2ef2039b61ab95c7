/*
 * Runs a media repair from a modal dialog. The user picks a source through the injected picker,
 * which also fills in a proposed destination, and Start builds a MediaFixer and starts it on the
 * kind and paths taken from the boxes. A QTimer then calls Poll every period, copying the fixer's
 * progress into the bar until the fixer stops. Poll then collects the outcome, reports it through
 * the message handler and emits repairEnded. The Close button and the window frame both go through
 * MayClose, which asks before cancelling a running repair and then waits for it to stop.
 */
#include "ui/dialogs/fix_dialog.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/language_keys.h"
#include "app/media_fix_texts.h"

namespace kestrix {

namespace {
// Poll interval in milliseconds: while a repair runs, the bar is refreshed about ten times a
// second.
constexpr int kProgressPeriodMs = 100;
}  // namespace

FixDialog::FixDialog(MessageHandler messages, SourcePicker picker, QWidget* parent)
    : QDialog(parent), messages_(std::move(messages)), picker_(std::move(picker)) {
  setModal(true);
  source_ = new QLineEdit;
  source_->setObjectName(QStringLiteral("source"));
  source_->setMinimumWidth(360);
  destination_ = new QLineEdit;
  destination_->setObjectName(QStringLiteral("destination"));
  auto* browse = Tagged(new QPushButton, control_id::kFixBrowse);
  browse->setObjectName(QStringLiteral("browse"));
  progress_ = new QProgressBar;
  // Progress is a percentage from 0 to 100; Poll sets the bar to 100 once the repair has stopped.
  progress_->setRange(0, 100);
  progress_->setValue(0);
  start_ = Tagged(new QPushButton, control_id::kFixStart);
  start_->setObjectName(QStringLiteral("start"));
  // Enter starts the repair. StartRepair disables this button while a fixer runs, so the repair
  // cannot be started twice from the button.
  start_->setDefault(true);

  // The labels' "&" marks their keys: with a buddy they show it underlined instead of as "&".
  auto* sourceLabel = Tagged(new QLabel, control_id::kFixSourceLabel);
  sourceLabel->setBuddy(source_);
  auto* destinationLabel = Tagged(new QLabel, control_id::kFixDestinationLabel);
  destinationLabel->setBuddy(destination_);
  auto* grid = new QGridLayout;
  grid->addWidget(sourceLabel, 0, 0);
  grid->addWidget(source_, 0, 1);
  grid->addWidget(browse, 0, 2);
  grid->addWidget(destinationLabel, 1, 0);
  grid->addWidget(destination_, 1, 1, 1, 2);
  grid->addWidget(progress_, 2, 0, 1, 3);
  auto* buttons = new QDialogButtonBox;
  buttons->addButton(start_, QDialogButtonBox::ActionRole);
  // The Close button has the reject role, so both it and Escape end in reject(), which asks
  // MayClose first.
  Tagged(buttons->addButton(QDialogButtonBox::Close), control_id::kCancel);
  connect(buttons, &QDialogButtonBox::rejected, this, &FixDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addWidget(buttons);

  connect(browse, &QPushButton::clicked, this, &FixDialog::ChooseSource);
  connect(start_, &QPushButton::clicked, this, &FixDialog::StartRepair);
  // The timer runs only from StartRepair until Poll sees the repair end, or until MayClose cancels
  // the repair.
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, &FixDialog::Poll);
  LabelDialog(this, dialog_id::kFixMedia);
}

FixDialog::~FixDialog() {
  // Cancelling here, before the fixer_ member is destroyed, keeps closing the dialog from waiting
  // for a whole repair to finish.
  if (fixer_) fixer_->Cancel();  // the fixer's destructor waits for its thread
}

bool FixDialog::Running() const {
  // The fixer_ object is kept after a repair ends, so the null test matters only before the first
  // repair.
  return fixer_ && fixer_->Running();
}

FixDialog::SourcePicker FixDialog::FileDialogPicker() {
  return [](QWidget* parent) {
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(QString::fromLatin1(kFixSourceFilter));
    dialog.setDefaultSuffix(QString::fromLatin1(kFixDefaultSuffix));
    // Cancelling, or accepting with no file selected, gives an empty string, which ChooseSource
    // treats as no choice.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    return dialog.selectedFiles().first();
  };
}

void FixDialog::ChooseSource() {
  const QString path = picker_(this);
  if (path.isEmpty()) return;
  source_->setText(path);
  // Each successful pick overwrites the destination with a name proposed from the new source, even
  // if the user had typed one.
  destination_->setText(ToQString(ProposeFixDestination(ToStd(path))));
}

void FixDialog::StartRepair() {
  // A second start during a repair is ignored, so fixer_ is never replaced while its thread is
  // working.
  if (Running()) return;
  const std::string source = ToStd(source_->text().trimmed());
  // An empty "Save as" takes the name Browse would have proposed.
  if (destination_->text().trimmed().isEmpty() && !source.empty()) {
    destination_->setText(ToQString(ProposeFixDestination(source)));
  }
  const std::string destination = ToStd(destination_->text().trimmed());
  // A destination that SameFixPath takes for the source is refused with a message, and no repair
  // starts.
  if (SameFixPath(source, destination)) {
    messages_({LangText(lang::kMsgSameSourceDest)});
    return;
  }
  // Only the source path decides the kind of repair; a path whose kind is FixKind::kNone leaves
  // the dialog unchanged.
  const FixKind kind = FixKindOfPath(source);
  if (kind == FixKind::kNone) return;  // another ending starts nothing
  // Any previous fixer has already stopped running, and it is destroyed here.
  fixer_ = std::make_unique<MediaFixer>();
  fixer_->Start(kind, source, destination);
  // Poll needs the kind and both paths to word the outcome message, so they are kept here.
  kind_ = kind;
  sourcePath_ = source;
  destinationPath_ = destination;
  start_->setEnabled(false);
  progress_->setValue(0);
  timer_->start(kProgressPeriodMs);
}

void FixDialog::Poll() {
  // The bar is updated on every tick, including the last one, before the running check.
  progress_->setValue(fixer_->Progress());
  if (fixer_->Running()) return;
  timer_->stop();
  // Wait collects the result of a fixer that has already stopped.
  outcome_ = fixer_->Wait();
  progress_->setValue(100);
  start_->setEnabled(true);
  if (outcome_.message != FixMessage::kNone) {
    // Only kFixed is shown as information; every other message is shown as a warning.
    const bool fixed = outcome_.message == FixMessage::kFixed;
    // The message names the file it is about, on a line of its own.
    const QString text = ToQString(FixMessageText(outcome_.message, kind_)) +
                         QStringLiteral("\n\n") +
                         ToQString(FixMessageFile(outcome_.message, sourcePath_, destinationPath_));
    messages_({text, QMessageBox::Ok, fixed ? QMessageBox::Information : QMessageBox::Warning});
  }
  emit repairEnded();
}

bool FixDialog::MayClose() {
  if (!Running()) return true;
  DialogMessage question{LangText(lang::kMsgFixingExit), QMessageBox::Yes | QMessageBox::No,
                         QMessageBox::Question};
  // Any answer other than Yes, including dismissing the question, keeps both the dialog and the
  // repair running.
  if (messages_(question) != QMessageBox::Yes) return false;
  // Stopping the timer first keeps Poll away from the cancelled fixer, so a cancelled repair shows
  // no message and emits no repairEnded; its outcome is still stored.
  timer_->stop();
  fixer_->Cancel();
  outcome_ = fixer_->Wait();
  return true;
}

void FixDialog::reject() {
  if (MayClose()) QDialog::reject();
}

void FixDialog::closeEvent(QCloseEvent* event) {
  // The window frame's close button asks the same question; ignoring the event keeps the dialog
  // open.
  if (MayClose()) {
    QDialog::closeEvent(event);
  } else {
    event->ignore();
  }
}

}  // namespace kestrix
