#pragma once

#include <QDialog>

#include <cstddef>
#include <filesystem>
#include <string>

#include "ui/dialogs/dialog_support.h"

class QLabel;
class QLineEdit;

namespace kestrix {

class CategoryTree;

// Name and folder of a category, with the number of categories below it. OK renames the node,
// creates the folder, saves the tree file and records the folder in "kxdir.xml".
class CategoryPropertiesDialog : public QDialog {
  Q_OBJECT

 public:
  // `node` is a node of `tree`; the files are the category tree file ("Database Path") and
  // "kxdir.xml" (CurrentCategoryFiles gives both).
  CategoryPropertiesDialog(CategoryTree& tree, std::size_t node, std::filesystem::path treeFile,
                           std::filesystem::path dirsFile, QWidget* parent = nullptr);

  QString Name() const;
  QString Folder() const;
  QString Descendants() const;
  void SetName(const QString& name);
  void SetFolder(const QString& folder);

  // The message of the last OK when the tree file could not be written; empty otherwise.
  const std::string& LastError() const { return error_; }

  void SetMessageHandler(MessageHandler handler) { messages_ = std::move(handler); }

  void accept() override;

 private:
  CategoryTree& tree_;
  std::size_t node_;
  std::filesystem::path treeFile_;
  std::filesystem::path dirsFile_;
  MessageHandler messages_;
  std::string error_;
  QLineEdit* name_ = nullptr;
  QLineEdit* folder_ = nullptr;
  QLabel* descendants_ = nullptr;
};

}  // namespace kestrix
