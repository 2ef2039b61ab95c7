#pragma once

#include <QDialog>

#include <memory>
#include <string>

class QLabel;

namespace kestrix {

class GuiChannel;
struct UpdateAnswer;

// Dialog 243: a waiting text (control 1119) that the update check replaces by its answer.
// The check runs on a thread of its own, started when the dialog opens; closing the dialog
// does not wait for it, and an answer that comes later is dropped.
class UpdateDialog : public QDialog {
  Q_OBJECT

 public:
  // Starts the check against `site` (UpdateAddress of the registry in the program).
  explicit UpdateDialog(std::string site, QWidget* parent = nullptr);
  ~UpdateDialog() override;

  QString Text() const;

 signals:
  void answered(const QString& text);

 private:
  void ShowAnswer(const UpdateAnswer& answer);

  QLabel* text_ = nullptr;
  std::shared_ptr<GuiChannel> channel_;
};

}  // namespace kestrix
