/*
 * Shows the category tree as a one-column tree widget and keeps it in step with an in-memory
 * CategoryTree that is saved to a file. Each item stores its tree node and category number under
 * two data roles; lookups go back from node to item by walking all items. Changes to the tree come
 * through the command functions and are followed by a full Rebuild, while a building_ flag keeps
 * the item signals from reacting to that rebuild. Selection changes are reported by category
 * number, renames are saved at once, and task ids dragged in from the task table are reported with
 * the target category's number.
 */
#include "ui/category_view.h"

#include <QDataStream>
#include <QDragEnterEvent>
#include <QHeaderView>
#include <QIODevice>
#include <QMimeData>

#include "app/category_commands.h"
#include "app/language_file.h"
#include "app/language_keys.h"
#include "core/task_id.h"
#include "ui/icons.h"
#include "ui/task_table_model.h"

namespace kestrix {

namespace {
// The item's CategoryTree::Node, stored as qulonglong; kNumberRole holds the category number.
constexpr int kNodeRole = Qt::UserRole;
constexpr int kNumberRole = Qt::UserRole + 1;

std::vector<int32_t> DroppedIds(const QMimeData* mime) {
  std::vector<int32_t> ids;
  if (!mime || !mime->hasFormat(QString::fromLatin1(TaskTableModel::kTaskIdsMime))) return ids;
  QByteArray bytes = mime->data(QString::fromLatin1(TaskTableModel::kTaskIdsMime));
  QDataStream in(&bytes, QIODevice::ReadOnly);
  while (!in.atEnd()) {
    qint32 id = 0;
    in >> id;
    // Stops at the first failed read, so a truncated payload yields the ids read so far.
    if (in.status() != QDataStream::Ok) break;
    ids.push_back(id);
  }
  return ids;
}
}  // namespace

CategoryView::CategoryView(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(1);
  header()->hide();
  // Long names scroll rather than being cut.
  header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  header()->setStretchLastSection(false);
  setAcceptDrops(true);
  setDropIndicatorShown(true);
  setDragDropMode(QAbstractItemView::DropOnly);
  // Items are edited only through the edit key, and only user categories are made editable in
  // AddItems.
  setEditTriggers(QAbstractItemView::EditKeyPressed);
  setSelectionMode(QAbstractItemView::SingleSelection);
  connect(this, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* current, QTreeWidgetItem*) {
            if (building_ || !current) return;
            const int32_t number = current->data(0, kNumberRole).toInt();
            // shown_ holds the last number reported, so reselecting the same category after a
            // rebuild emits nothing.
            if (number == shown_) return;
            shown_ = number;
            emit viewChanged(number);
          });
  connect(this, &QTreeWidget::itemExpanded, this, [](QTreeWidgetItem* item) {
    const CategoryIcon icon = CategoryIconFor(item->data(0, kNumberRole).toInt());
    item->setIcon(0, CategoryImage(icon.open));
  });
  connect(this, &QTreeWidget::itemCollapsed, this, [](QTreeWidgetItem* item) {
    const CategoryIcon icon = CategoryIconFor(item->data(0, kNumberRole).toInt());
    item->setIcon(0, CategoryImage(icon.closed));
  });
  // A renamed node is saved at once.
  connect(this, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int) {
    // itemChanged also fires for icon changes from the expand and collapse handlers; the
    // unchanged-text check below lets those through without a save. An empty name is not stored.
    if (building_) return;
    const auto node = static_cast<CategoryTree::Node>(item->data(0, kNodeRole).toULongLong());
    if (!tree_.Contains(node)) return;
    const std::string text = ToStd(item->text(0));
    if (text.empty() || text == tree_.Text(node)) return;
    tree_.SetText(node, text);
    Report(SaveCategoryTree(tree_, treeFile_));
  });
}

void CategoryView::Report(const std::string& error) {
  // An empty string means success. Otherwise the message goes to the dialog callback, when one is
  // set, and is always emitted as problem.
  if (error.empty()) return;
  if (messages_) {
    DialogMessage message;
    message.text = ToQString(error);
    message.topmost = true;
    messages_(message);
  }
  emit problem(ToQString(error));
}

std::string CategoryView::Load(const std::filesystem::path& treeFile,
                               const std::filesystem::path& resources) {
  treeFile_ = treeFile;
  std::string error = InstallDefaultCategoryTree(treeFile, resources);
  // The load is skipped when installing the default fails, so the first error is the one returned.
  if (error.empty()) error = LoadCategoryTree(tree_, treeFile);
  // A tree without the download list cannot show anything: the delivered tree takes over
  // (the file is left as it is until the next change).
  if (tree_.DownloadListNode() == CategoryTree::kNone) tree_ = DefaultCategoryTree();
  Rebuild();
  return error;
}

QTreeWidgetItem* CategoryView::ItemOf(CategoryTree::Node node) const {
  // A linear walk over every item, so each lookup costs time in proportion to the tree's size.
  for (QTreeWidgetItemIterator it(const_cast<CategoryView*>(this)); *it; ++it) {
    if (static_cast<CategoryTree::Node>((*it)->data(0, kNodeRole).toULongLong()) == node) {
      return *it;
    }
  }
  return nullptr;
}

void CategoryView::AddItems(QTreeWidgetItem* parent, CategoryTree::Node node) {
  auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(this);
  const int32_t number = tree_.Number(node);
  item->setText(0, ToQString(tree_.Text(node)));
  item->setData(0, kNodeRole, static_cast<qulonglong>(node));
  item->setData(0, kNumberRole, number);
  item->setIcon(0, CategoryImage(CategoryIconFor(number).closed));
  // Every item accepts drops here; dragMoveEvent decides which ones may actually take tasks.
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDropEnabled;
  if (IsUserCategory(number)) flags |= Qt::ItemIsEditable;
  item->setFlags(flags);
  // Recurses depth first, so items keep the tree's child order.
  for (CategoryTree::Node child : tree_.Children(node)) AddItems(item, child);
}

void CategoryView::Rebuild() {
  // Items are recreated, so the selection is remembered by category number and restored
  // afterwards.
  const int32_t keep = SelectedNumber();
  building_ = true;
  clear();
  for (CategoryTree::Node top : tree_.Children(CategoryTree::kTop)) AddItems(nullptr, top);
  expandAll();
  building_ = false;
  // This runs after building_ is cleared, so the selection handler sees the restored item; shown_
  // keeps it from emitting an unchanged number.
  if (keep >= 0) SelectNumber(keep);
}

void CategoryView::Relabel() {
  RelabelCategoryTree(tree_);
  // Only the texts of the three built-in nodes are replaced in place; building_ keeps itemChanged
  // from saving them as a rename.
  building_ = true;
  for (CategoryTree::Node node :
       {tree_.DownloadListNode(), tree_.DownloadedNode(), tree_.DeletedNode()}) {
    if (QTreeWidgetItem* item = node == CategoryTree::kNone ? nullptr : ItemOf(node)) {
      item->setText(0, ToQString(tree_.Text(node)));
    }
  }
  building_ = false;
}

bool CategoryView::SelectNumber(int32_t number) {
  const CategoryTree::Node node = tree_.Find(number);
  QTreeWidgetItem* item = node == CategoryTree::kNone ? nullptr : ItemOf(node);
  if (!item) return false;
  setCurrentItem(item);
  return true;
}

int32_t CategoryView::SelectedNumber() const {
  QTreeWidgetItem* item = currentItem();
  return item ? item->data(0, kNumberRole).toInt() : -1;
}

CategoryTree::Node CategoryView::SelectedNode() const {
  QTreeWidgetItem* item = currentItem();
  return item ? static_cast<CategoryTree::Node>(item->data(0, kNodeRole).toULongLong())
              : CategoryTree::kNone;
}

void CategoryView::EditNew(CategoryTree::Node node) {
  // kNone means the command created nothing; its error was already reported.
  if (node == CategoryTree::kNone) return;
  Rebuild();
  if (QTreeWidgetItem* item = ItemOf(node)) {
    scrollToItem(item);
    setCurrentItem(item);
    editItem(item, 0);
  }
}

void CategoryView::NewCategoryBelowSelected() {
  const CategoryChange change =
      NewCategoryBelow(tree_, SelectedNode(), treeFile_, ProcessTaskIds());
  Report(change.error);
  EditNew(change.node);
}

void CategoryView::NewCategoryBesideSelected() {
  const CategoryChange change =
      NewCategoryBeside(tree_, SelectedNode(), treeFile_, ProcessTaskIds());
  Report(change.error);
  EditNew(change.node);
}

void CategoryView::DeleteSelected() {
  const CategoryTree::Node node = SelectedNode();
  if (node == CategoryTree::kNone || !IsUserCategory(tree_.Number(node))) return;
  DialogMessage question;
  question.text = ToQString(DeleteCategoryQuestion());
  question.buttons = QMessageBox::Ok | QMessageBox::Cancel;
  question.icon = QMessageBox::Question;
  // Without a message callback the deletion goes ahead without asking.
  if (messages_ && messages_(question) != QMessageBox::Ok) return;
  const CategoryTree::Node parentNode = tree_.Parent(node);
  // The parent's number is taken before the node is deleted. A top-level category falls back to
  // the downloaded category.
  const int32_t parentNumber = parentNode == CategoryTree::kTop
                                   ? tree_.Number(tree_.DownloadedNode())
                                   : tree_.Number(parentNode);
  const CategoryChange change = DeleteCategory(tree_, node, treeFile_);
  Report(change.error);
  Rebuild();
  SelectNumber(parentNumber);
}

void CategoryView::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasFormat(QString::fromLatin1(TaskTableModel::kTaskIdsMime))) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void CategoryView::dragMoveEvent(QDragMoveEvent* event) {
  QTreeWidgetItem* item = itemAt(event->position().toPoint());
  // With no item under the cursor the number is 0, and the drop is refused.
  const int32_t number = item ? item->data(0, kNumberRole).toInt() : 0;
  // The root and the special folder hold no tasks.
  if (item && number != kCategoryRoot && number != kCategorySpecialFolder &&
      number != SelectedNumber()) {
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void CategoryView::dropEvent(QDropEvent* event) {
  QTreeWidgetItem* item = itemAt(event->position().toPoint());
  std::vector<int32_t> ids = DroppedIds(event->mimeData());
  if (!item || ids.empty()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  // The target is reported by category number; moving the tasks is left to whoever receives the
  // signal.
  emit tasksDropped(std::move(ids), item->data(0, kNumberRole).toInt());
}

}  // namespace kestrix
