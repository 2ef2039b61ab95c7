#pragma once

#include <QDialog>

#include "net/proxy_record.h"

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
};

}  // namespace kestrix
