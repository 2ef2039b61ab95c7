/*
 * Modal About box showing the application icon, a bold enlarged name, the version with its build,
 * a wrapped description and an OK button. The name and description labels start empty and are
 * tagged with control ids. LabelDialog runs last, when every tagged child already belongs to the
 * dialog.
 */
#include "ui/dialogs/about_dialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/update_check.h"
#include "ui/dialogs/dialog_support.h"

namespace kestrix {

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
  setModal(true);
  auto* icon = new QLabel;
  // A standard style icon stands in when the application has no window icon.
  const QIcon appIcon = QApplication::windowIcon().isNull()
                            ? style()->standardIcon(QStyle::SP_ArrowDown)
                            : QApplication::windowIcon();
  icon->setPixmap(appIcon.pixmap(48, 48));
  auto* name = Tagged(new QLabel, control_id::kAboutName);
  QFont bold = name->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.3);
  name->setFont(bold);
  auto* version = new QLabel(VersionText());
  auto* description = Tagged(new QLabel, control_id::kAboutDescription);
  description->setWordWrap(true);
  auto* buttons = new QDialogButtonBox;
  Tagged(buttons->addButton(QDialogButtonBox::Ok), control_id::kOk);
  connect(buttons, &QDialogButtonBox::accepted, this, &AboutDialog::accept);

  auto* texts = new QVBoxLayout;
  texts->addWidget(name);
  texts->addWidget(version);
  texts->addWidget(description);
  auto* top = new QHBoxLayout;
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addLayout(texts, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(buttons);
  setMinimumWidth(360);

  LabelDialog(this, dialog_id::kAbout);
}

QString AboutDialog::VersionText() {
  // The part after the dot is padded to three digits, so a kOwnVersion of 2015 gives "2.015" and
  // 2007 gives "2.007"; the control's text then receives the version as %1 and kOwnBuild as %2.
  const QString version =
      QStringLiteral("%1.%2").arg(kOwnVersion / 1000).arg(kOwnVersion % 1000, 3, 10, QChar('0'));
  return ControlText(control_id::kAboutVersion).arg(version).arg(kOwnBuild);
}

}  // namespace kestrix
