#include "ui/dialogs/update_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "app/language_keys.h"
#include "app/update_check.h"
#include "ui/dialogs/dialog_support.h"

namespace kestrix {

UpdateDialog::UpdateDialog(std::string site, QWidget* parent) : QDialog(parent) {
  setModal(true);
  text_ = new QLabel;
  SetControlId(text_, control_id::kUpdateText);
  text_->setWordWrap(true);
  text_->setMinimumWidth(320);
  auto* buttons = new QDialogButtonBox;
  Tagged(buttons->addButton(QDialogButtonBox::Cancel), control_id::kCancel);
  connect(buttons, &QDialogButtonBox::rejected, this, &UpdateDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text_);
  layout->addWidget(buttons);

  LabelDialog(this, dialog_id::kUpdate);
  // The waiting text comes after the relabelling: control 1119 always starts with it.
  text_->setText(LangText(lang::kMsgCheckingUpdate));

  channel_ = GuiChannel::Create(this);
  // The pointer is only followed on the GUI thread, and only while the channel is open,
  // which the destructor ends.
  StartUpdateCheck(std::move(site),
                   [channel = channel_, dialog = this](const UpdateAnswer& answer) {
                     channel->Post([dialog, answer] { dialog->ShowAnswer(answer); });
                   });
}

UpdateDialog::~UpdateDialog() {
  channel_->Close();
}

QString UpdateDialog::Text() const {
  return text_->text();
}

void UpdateDialog::ShowAnswer(const UpdateAnswer& answer) {
  text_->setText(ToQString(answer.text));
  emit answered(text_->text());
}

}  // namespace kestrix
