/*
 * A modal form that edits one ProxyRecord. SetRecord copies a record into the fields and keeps it
 * in original_, Record reads the fields back into a new record, and accept checks that result with
 * ProxyEntryMessage before letting the dialog close. The constructor builds the controls and tags
 * them with their ids so that LabelDialog can put in the language texts. It then loads a default
 * record so every field starts from that record's values. The kept original matters only for the
 * proxy kind: when no radio button is checked, Record hands back the kind SetRecord was given.
 */
#include "ui/dialogs/proxy_edit_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <climits>

#include "app/language_keys.h"
#include "ui/dialogs/dialog_support.h"

namespace kestrix {
namespace {

// Text fields of the record hold their size less the NUL.
constexpr int kNameChars = 259;
constexpr int kLoginChars = 99;

// Indexed by proxy kind: the radio button of kind k gets control kKindControls[k], and the
// constructor's loop also uses k as its id in the button group, so this order must match the kinds
// from kProxyHttpGet to kProxySocks5.
constexpr int kKindControls[] = {control_id::kProxyHttpGet, control_id::kProxyHttpConnect,
                                 control_id::kProxySocks4, control_id::kProxySocks4a,
                                 control_id::kProxySocks5};

// Makes a tagged label whose mnemonic moves the focus to `buddy`, so each field can be reached
// from its label's shortcut.
QLabel* BuddyLabel(int id, QWidget* buddy) {
  auto* label = Tagged(new QLabel, id);
  label->setBuddy(buddy);
  return label;
}

}  // namespace

ProxyEditDialog::ProxyEditDialog(QWidget* parent) : QDialog(parent) {
  setModal(true);
  title_ = new QLineEdit;
  title_->setMaxLength(kNameChars);
  server_ = new QLineEdit;
  server_->setMaxLength(kNameChars);
  server_->setMinimumWidth(240);
  port_ = new QSpinBox;
  // Allows 0 so that a record without a port shows unchanged; accept still refuses it.
  port_->setRange(0, 65535);
  auto* kindGroup = Tagged(new QGroupBox, control_id::kProxyTypeGroup);
  auto* kindLayout = new QVBoxLayout(kindGroup);
  kind_ = new QButtonGroup(this);
  // Each radio button's group id is the kind itself, so checkedId() in Record() yields the kind
  // directly.
  for (int kind = kProxyHttpGet; kind <= kProxySocks5; ++kind) {
    auto* radio = Tagged(new QRadioButton, kKindControls[kind]);
    kind_->addButton(radio, kind);
    kindLayout->addWidget(radio);
  }
  auth_ = Tagged(new QCheckBox, control_id::kProxyAuthenticate);
  user_ = new QLineEdit;
  user_->setMaxLength(kLoginChars);
  password_ = new QLineEdit;
  password_->setMaxLength(kLoginChars);
  password_->setEchoMode(QLineEdit::Password);
  protocol_ = new QSpinBox;
  // The full int range lets any stored protocol number show and come back unchanged, where a
  // narrower QSpinBox range would clamp it.
  protocol_->setRange(INT_MIN, INT_MAX);

  auto* grid = new QGridLayout;
  int row = 0;
  grid->addWidget(BuddyLabel(control_id::kProxyTitleLabel, title_), row, 0);
  grid->addWidget(title_, row++, 1);
  grid->addWidget(BuddyLabel(control_id::kProxyServerLabel, server_), row, 0);
  grid->addWidget(server_, row++, 1);
  grid->addWidget(BuddyLabel(control_id::kProxyPortLabel, port_), row, 0);
  grid->addWidget(port_, row++, 1);
  grid->addWidget(kindGroup, row++, 0, 1, 2);
  grid->addWidget(auth_, row++, 0, 1, 2);
  grid->addWidget(BuddyLabel(control_id::kProxyUserLabel, user_), row, 0);
  grid->addWidget(user_, row++, 1);
  grid->addWidget(BuddyLabel(control_id::kProxyPasswordLabel, password_), row, 0);
  grid->addWidget(password_, row++, 1);
  grid->addWidget(BuddyLabel(control_id::kProxyProtocolLabel, protocol_), row, 0);
  grid->addWidget(protocol_, row++, 1);

  auto* buttons = new QDialogButtonBox;
  Tagged(buttons->addButton(QDialogButtonBox::Ok), control_id::kOk);
  Tagged(buttons->addButton(QDialogButtonBox::Cancel), control_id::kCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &ProxyEditDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &ProxyEditDialog::reject);

  LabelDialog(this, dialog_id::kProxyEdit);
  // Fills every field from a default record, which also leaves original_ as that record when the
  // dialog is used to add a proxy.
  SetRecord(ProxyRecord{});
  // Default message sink; SetMessageHandler can replace it afterwards.
  messages_ = ModalMessages(this);
}

// The server is checked first, so an entry with neither server nor port reports only the missing
// server; server "proxy" with port 0 gives the bad-port text, and with port 8080 an empty string.
std::string ProxyEntryMessage(const ProxyRecord& record) {
  if (record.server.view().empty()) return GetLangString(lang::kMsgProxyNoServer);
  if (record.port < 1 || record.port > 65535) return GetLangString(lang::kMsgProxyBadPort);
  return {};
}

void ProxyEditDialog::accept() {
  // Validates the trimmed values the caller will get from Record(), so a server of only spaces
  // counts as empty.
  const ProxyRecord record = Record();
  const std::string problem = ProxyEntryMessage(record);
  if (problem.empty()) {
    QDialog::accept();
    return;
  }
  (record.server.view().empty() ? static_cast<QWidget*>(server_) : port_)->setFocus();
  // Without a handler the refusal is silent and the dialog just stays open.
  if (messages_) {
    DialogMessage message;
    message.text = ToQString(problem);
    message.icon = QMessageBox::Warning;
    messages_(message);
  }
}

void ProxyEditDialog::SetRecord(const ProxyRecord& record) {
  original_ = record;
  title_->setText(ToQString(record.title.view()));
  server_->setText(ToQString(record.server.view()));
  port_->setValue(record.port);
  // A kind this program does not know (the record then connects directly) shows no choice and
  // is kept unless the user picks one.
  if (QAbstractButton* button = kind_->button(record.type)) {
    button->setChecked(true);
  } else {
    // An exclusive group will not let its checked button be unchecked, so exclusivity is lifted
    // while clearing and restored afterwards.
    kind_->setExclusive(false);
    for (QAbstractButton* any : kind_->buttons()) any->setChecked(false);
    kind_->setExclusive(true);
  }
  // Any nonzero auth value shows as ticked; Record() then writes it back as 1.
  auth_->setChecked(record.auth != 0);
  user_->setText(ToQString(record.user.view()));
  password_->setText(ToQString(record.password.view()));
  protocol_->setValue(record.protocol);
}

ProxyRecord ProxyEditDialog::Record() const {
  ProxyRecord record;
  // Title and server lose surrounding blanks, while the user name and password below are kept
  // exactly as typed.
  record.title = ToStd(title_->text().trimmed());
  record.server = ToStd(server_->text().trimmed());
  record.port = port_->value();
  // checkedId() is -1 when no button is checked, which happens only after SetRecord met an unknown
  // kind and the user picked none.
  record.type = kind_->checkedId() >= 0 ? kind_->checkedId() : original_.type;
  record.auth = auth_->isChecked() ? 1 : 0;
  record.user = ToStd(user_->text());
  record.password = ToStd(password_->text());
  record.protocol = protocol_->value();
  return record;
}

}  // namespace kestrix
