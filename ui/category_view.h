#pragma once

#include <QTreeWidget>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/category_tree.h"
#include "ui/dialogs/dialog_support.h"

namespace kestrix {

// The category tree in the left pane. Choosing a node shows its tasks; task rows dragged
// onto a node move there. The tree itself lives in a CategoryTree, saved to the tree file
// after every change.
class CategoryView : public QTreeWidget {
  Q_OBJECT

 public:
  explicit CategoryView(QWidget* parent = nullptr);

  // Reads the tree file (installing the delivered tree when it is missing). The message for
  // the user when the file could not be read, empty on success.
  std::string Load(const std::filesystem::path& treeFile, const std::filesystem::path& resources);
  CategoryTree& Tree() { return tree_; }
  // The width the widest name needs, indentation and icon included.
  int NamesWidth() const { return sizeHintForColumn(0); }
  const std::filesystem::path& TreeFile() const { return treeFile_; }

  // Builds the items from the tree again, keeping the selected number when it still exists.
  void Rebuild();
  // The texts of nodes 1, 2 and 3 from the language file.
  void Relabel();
  // Selects the node with this number (1 at start); false when there is none.
  bool SelectNumber(int32_t number);
  int32_t SelectedNumber() const;
  CategoryTree::Node SelectedNode() const;

  // The category commands.
  void NewCategoryBelowSelected();
  void NewCategoryBesideSelected();
  void DeleteSelected();
  void SetMessageHandler(MessageHandler handler) { messages_ = std::move(handler); }

 signals:
  // The node shown changed: its category number.
  void viewChanged(int32_t number);
  // Task rows were dropped on the node with this number.
  void tasksDropped(std::vector<int32_t> ids, int32_t number);
  // A message for the user (tree file errors).
  void problem(QString text);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  QTreeWidgetItem* ItemOf(CategoryTree::Node node) const;
  void AddItems(QTreeWidgetItem* parent, CategoryTree::Node node);
  void Report(const std::string& error);
  void EditNew(CategoryTree::Node node);

  CategoryTree tree_;
  std::filesystem::path treeFile_;
  MessageHandler messages_;
  int32_t shown_ = -1;
  bool building_ = false;
};

}  // namespace kestrix
