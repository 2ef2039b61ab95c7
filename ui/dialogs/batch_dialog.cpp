/*
 * Builds the modal dialog that turns one pattern into a numbered or lettered series of addresses
 * and passes it to the engine. The constructor lays out the widgets, labels them, fills them from
 * a default BatchPattern through SetBatch, and only then connects the change signals. Each later
 * edit calls Refresh, which reads the fields back through Batch and keeps the preview
 * RefreshPreview builds. The radio toggle goes through ModeChanged, which first switches which
 * group of fields is enabled. On OK, the dialog runs RunBatch with the confirm callback, and its
 * result decides whether the dialog stays open, is rejected or is accepted.
 */
#include "ui/dialogs/batch_dialog.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QVBoxLayout>

#include <utility>

#include "app/language_keys.h"
#include "core/new_task.h"
#include "engine/engine.h"

namespace kestrix {
namespace {

// A label tagged with control id `id` whose mnemonic moves the focus to `buddy`.
QLabel* BuddyLabel(int id, QWidget* buddy) {
  auto* label = Tagged(new QLabel, id);
  label->setBuddy(buddy);
  return label;
}

QLineEdit* LetterBox() {
  auto* box = new QLineEdit;
  box->setMaxLength(1);
  box->setMaximumWidth(48);
  // One printable ASCII character: the series runs by character code.
  box->setValidator(new QRegularExpressionValidator(QRegularExpression("[!-~]"), box));
  return box;
}

// Both number boxes share one range, so a second number below the first is not refused here.
QSpinBox* NumberBox(int low, int high) {
  auto* box = new QSpinBox;
  box->setRange(low, high);
  box->setMinimumWidth(90);
  return box;
}

// Only the first character counts; an empty box gives `fallback`.
char LetterOf(const QLineEdit* box, char fallback) {
  const QString text = box->text();
  return text.isEmpty() ? fallback : static_cast<char>(text.at(0).toLatin1());
}

}  // namespace

// Opens the new-task dialog with its third argument true and adapts it to a callback that takes
// only the first address, leaving the request's other two strings empty. The lambda holds its own
// copy of `dialog`, so it stays usable after this function returns.
ConfirmFirstTask BatchConfirm(QWidget* parent, NewTaskContext context) {
  ConfirmNewTask dialog = ModalNewTaskDialog(parent, std::move(context), true);
  return [dialog](const std::string& firstUrl) { return dialog(NewTaskRequest{firstUrl, "", ""}); };
}

BatchDialog::BatchDialog(Engine& engine, ConfirmFirstTask confirmFirst, QWidget* parent)
    : QDialog(parent), engine_(engine), confirmFirst_(std::move(confirmFirst)) {
  setModal(true);
  messages_ = ModalMessages(this);
  pattern_ = new QLineEdit;
  pattern_->setMinimumWidth(420);
  numbers_ = Tagged(new QRadioButton, control_id::kNumbersRadio);
  letters_ = Tagged(new QRadioButton, control_id::kLettersRadio);
  firstNumber_ = NumberBox(0, kBatchNumberMax);
  secondNumber_ = NumberBox(0, kBatchNumberMax);
  width_ = NumberBox(kBatchWidthMin, kBatchWidthMax);
  firstLetter_ = LetterBox();
  secondLetter_ = LetterBox();
  previewBox_ = new QPlainTextEdit;
  previewBox_->setReadOnly(true);
  previewBox_->setMaximumHeight(80);

  // Six columns; column 5 is empty and takes all spare width, so the fields stay packed to the
  // left.
  auto* grid = new QGridLayout;
  grid->addWidget(BuddyLabel(control_id::kPatternLabel, pattern_), 0, 0, 1, 6);
  grid->addWidget(pattern_, 1, 0, 1, 6);
  grid->addWidget(numbers_, 2, 0);
  grid->addWidget(BuddyLabel(control_id::kFromNumberLabel, firstNumber_), 2, 1);
  grid->addWidget(firstNumber_, 2, 2);
  grid->addWidget(BuddyLabel(control_id::kToNumberLabel, secondNumber_), 2, 3);
  grid->addWidget(secondNumber_, 2, 4);
  grid->addWidget(BuddyLabel(control_id::kWidthLabel, width_), 3, 3);
  grid->addWidget(width_, 3, 4);
  grid->addWidget(letters_, 4, 0);
  grid->addWidget(BuddyLabel(control_id::kFromLetterLabel, firstLetter_), 4, 1);
  grid->addWidget(firstLetter_, 4, 2);
  grid->addWidget(BuddyLabel(control_id::kToLetterLabel, secondLetter_), 4, 3);
  grid->addWidget(secondLetter_, 4, 4);
  grid->addWidget(Tagged(new QLabel, control_id::kPreviewLabel), 5, 0, 1, 6);
  grid->addWidget(previewBox_, 6, 0, 1, 6);
  grid->setColumnStretch(5, 1);

  auto* buttons = new QDialogButtonBox;
  Tagged(buttons->addButton(QDialogButtonBox::Ok), control_id::kOk);
  Tagged(buttons->addButton(QDialogButtonBox::Cancel), control_id::kCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addWidget(buttons);
  // accepted goes to the overridden accept, which may keep the dialog open instead of closing it.
  connect(buttons, &QDialogButtonBox::accepted, this, &BatchDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &BatchDialog::reject);

  LabelDialog(this, dialog_id::kBatch);
  // Must come after the widgets exist: SetBatch ends in ModeChanged, which sets which fields are
  // enabled and builds the first preview.
  SetBatch(BatchPattern{});

  // Every field refreshes the preview, so that it never shows another series than the one
  // the fields describe.
  connect(pattern_, &QLineEdit::textChanged, this, &BatchDialog::Refresh);
  connect(firstLetter_, &QLineEdit::textChanged, this, &BatchDialog::Refresh);
  connect(secondLetter_, &QLineEdit::textChanged, this, &BatchDialog::Refresh);
  connect(firstNumber_, &QSpinBox::valueChanged, this, &BatchDialog::Refresh);
  connect(secondNumber_, &QSpinBox::valueChanged, this, &BatchDialog::Refresh);
  connect(width_, &QSpinBox::valueChanged, this, &BatchDialog::Refresh);
  connect(numbers_, &QRadioButton::toggled, this, &BatchDialog::ModeChanged);
}

void BatchDialog::SetBatch(const BatchPattern& batch) {
  // While filling_ is set, each setText and setValue would otherwise refresh the preview from
  // fields that are only half written.
  filling_ = true;
  pattern_->setText(ToQString(batch.pattern));
  firstNumber_->setValue(batch.firstNumber);
  secondNumber_->setValue(batch.secondNumber);
  width_->setValue(batch.width);
  firstLetter_->setText(QString(QChar::fromLatin1(batch.firstLetter)));
  secondLetter_->setText(QString(QChar::fromLatin1(batch.secondLetter)));
  // Both radios are set explicitly, so a mode that is neither value leaves neither checked.
  numbers_->setChecked(batch.mode == BatchMode::Numbers);
  letters_->setChecked(batch.mode == BatchMode::Letters);
  filling_ = false;
  ModeChanged();
}

BatchPattern BatchDialog::Batch() const {
  BatchPattern batch;
  batch.pattern = ToStd(pattern_->text());
  // Letters only when its radio is checked; in every other case, even with neither checked, the
  // mode is Numbers.
  batch.mode = letters_->isChecked() ? BatchMode::Letters : BatchMode::Numbers;
  // An emptied letter field runs from, or to, the end of the alphabet it stood for.
  batch.firstLetter = LetterOf(firstLetter_, 'a');
  batch.secondLetter = LetterOf(secondLetter_, 'z');
  batch.firstNumber = firstNumber_->value();
  batch.secondNumber = secondNumber_->value();
  batch.width = width_->value();
  return batch;
}

// True only when all three number fields are enabled.
bool BatchDialog::NumberFieldsEnabled() const {
  return firstNumber_->isEnabled() && secondNumber_->isEnabled() && width_->isEnabled();
}

bool BatchDialog::LetterFieldsEnabled() const {
  return firstLetter_->isEnabled() && secondLetter_->isEnabled();
}

// Connected to the numbers radio only; checking letters unchecks numbers in the exclusive pair, so
// both directions arrive here.
void BatchDialog::ModeChanged() {
  if (filling_) return;
  const bool letters = letters_->isChecked();
  firstLetter_->setEnabled(letters);
  secondLetter_->setEnabled(letters);
  firstNumber_->setEnabled(!letters);
  secondNumber_->setEnabled(!letters);
  width_->setEnabled(!letters);
  Refresh();
}

void BatchDialog::Refresh() {
  if (filling_) return;
  // preview_ keeps the CR LF form, so Preview returns exactly what RefreshPreview made; only the
  // displayed copy is changed.
  preview_ = RefreshPreview(Batch());
  // The box breaks lines at the LF; the CR of the preview's CR LF would show as a glyph.
  QString shown = ToQString(preview_);
  shown.remove(QChar('\r'));
  previewBox_->setPlainText(shown);
}

void BatchDialog::accept() {
  // result_ is stored before any branch, so Result reflects this OK whether the dialog closes or
  // not.
  result_ = RunBatch(engine_, Batch(), confirmFirst_);
  if (!result_.message.empty()) {
    // Without a handler the refusal is silent, but the dialog still stays open.
    if (messages_) {
      DialogMessage message;
      message.text = ToQString(ShownMessage(result_.message));
      message.topmost = true;
      messages_(message);
    }
    return;
  }
  // An unconfirmed first address closes the dialog as rejected, so the caller's exec does not
  // report Accepted.
  if (result_.cancelled) {
    QDialog::reject();
    return;
  }
  QDialog::accept();
}

}  // namespace kestrix
