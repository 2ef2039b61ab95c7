#pragma once

#include <QDialog>

#include <string>

#include "net/proxy_record.h"
#include "ui/dialogs/dialog_support.h"

class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QSpinBox;

namespace kestrix {

// Adds or edits one proxy of the list: title, server, port, the kind, the login and the
// "Protocol" number. The login fields stay editable without the tick: the connectors log in
// whenever a user name is stored, so the dialog shows what will be sent.
class ProxyEditDialog : public QDialog {
  Q_OBJECT

 public:
  explicit ProxyEditDialog(QWidget* parent = nullptr);

  void SetRecord(const ProxyRecord& record);
  ProxyRecord Record() const;
  // Refused OKs tell the user through this (default: a box over the dialog).
  void SetMessageHandler(MessageHandler handler) { messages_ = std::move(handler); }

  // OK closes only with a server and a port of 1 to 65535; otherwise a message names the
  // field, which takes the focus.
  void accept() override;

 private:
  ProxyRecord original_;
  QLineEdit* title_ = nullptr;
  QLineEdit* server_ = nullptr;
  QSpinBox* port_ = nullptr;
  QButtonGroup* kind_ = nullptr;
  QCheckBox* auth_ = nullptr;
  QLineEdit* user_ = nullptr;
  QLineEdit* password_ = nullptr;
  QSpinBox* protocol_ = nullptr;
  MessageHandler messages_;
};

// What the dialog tells about an entry without a server or with a port outside 1 to 65535,
// in the user's language; empty when it can be stored.
std::string ProxyEntryMessage(const ProxyRecord& record);

}  // namespace kestrix
