/*
 * Edits one category node's name and folder in a modal dialog. The constructor fills the fields
 * from ReadCategoryProperties. On OK, accept hands the edited texts and both file paths to
 * ApplyCategoryProperties. tree_ is a reference, so the change lands in the caller's tree, which
 * must outlive the dialog. The Name, Folder and Set accessors read and write the fields directly.
 */
#include "ui/dialogs/category_properties_dialog.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "app/category_commands.h"

namespace kestrix {

CategoryPropertiesDialog::CategoryPropertiesDialog(CategoryTree& tree, std::size_t node,
                                                   std::filesystem::path treeFile,
                                                   std::filesystem::path dirsFile, QWidget* parent)
    : QDialog(parent),
      tree_(tree),
      node_(node),
      treeFile_(std::move(treeFile)),
      dirsFile_(std::move(dirsFile)) {
  setModal(true);
  messages_ = ModalMessages(this);
  name_ = new QLineEdit;
  folder_ = new QLineEdit;
  folder_->setMinimumWidth(320);
  auto* browse = Tagged(new QPushButton, control_id::kBrowse);
  // Keeps Return from opening the folder picker when Browse has the focus.
  browse->setAutoDefault(false);
  descendants_ = new QLabel;

  auto* nameLabel = Tagged(new QLabel, control_id::kCategoryNameLabel);
  nameLabel->setBuddy(name_);
  auto* folderLabel = Tagged(new QLabel, control_id::kCategoryFolderLabel);
  folderLabel->setBuddy(folder_);
  auto* grid = new QGridLayout;
  grid->addWidget(nameLabel, 0, 0);
  grid->addWidget(name_, 0, 1, 1, 2);
  grid->addWidget(folderLabel, 1, 0);
  grid->addWidget(folder_, 1, 1);
  grid->addWidget(browse, 1, 2);
  grid->addWidget(Tagged(new QLabel, control_id::kCategoryChildrenLabel), 2, 0);
  grid->addWidget(descendants_, 2, 1, 1, 2);
  grid->setColumnStretch(1, 1);

  auto* buttons = new QDialogButtonBox;
  Tagged(buttons->addButton(QDialogButtonBox::Ok), control_id::kOk);
  Tagged(buttons->addButton(QDialogButtonBox::Cancel), control_id::kCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &CategoryPropertiesDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CategoryPropertiesDialog::reject);
  connect(browse, &QPushButton::clicked, this, [this] {
    // The picker starts at the folder already typed; a cancelled picker returns an empty string,
    // which leaves the field as it was.
    const QString folder = QFileDialog::getExistingDirectory(this, QString(), folder_->text());
    if (!folder.isEmpty()) folder_->setText(folder);
  });

  // Labels are set before the fields are filled; the descendants line shows the text
  // ReadCategoryProperties returns as it is.
  LabelDialog(this, dialog_id::kCategoryProperties);
  const CategoryProperties properties = ReadCategoryProperties(tree_, node_, dirsFile_);
  name_->setText(ToQString(properties.name));
  folder_->setText(ToQString(properties.folder));
  descendants_->setText(ToQString(properties.descendants));
}

QString CategoryPropertiesDialog::Name() const {
  return name_->text();
}

QString CategoryPropertiesDialog::Folder() const {
  return folder_->text();
}

QString CategoryPropertiesDialog::Descendants() const {
  return descendants_->text();
}

void CategoryPropertiesDialog::SetName(const QString& name) {
  name_->setText(name);
}

void CategoryPropertiesDialog::SetFolder(const QString& folder) {
  folder_->setText(folder);
}

void CategoryPropertiesDialog::accept() {
  const CategoryChange change = ApplyCategoryProperties(
      tree_, node_, ToStd(name_->text()), ToStd(folder_->text()), {treeFile_, dirsFile_});
  // Assigned on every OK, so a successful OK clears the error of an earlier one.
  error_ = change.error;
  if (!error_.empty() && messages_) {
    // The node is renamed in memory all the same; only the file is behind.
    DialogMessage message;
    message.text = ToQString(error_);
    message.topmost = true;
    messages_(message);
  }
  // The dialog closes as accepted even when the change reported an error; callers check LastError.
  QDialog::accept();
}

}  // namespace kestrix
