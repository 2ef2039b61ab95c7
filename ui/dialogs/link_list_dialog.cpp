/*
 * Shows a page's links in a read-only table, one row per entry of list_.rows in the same order.
 * The only per-row state is a check box in the description cell. The tick helpers and the
 * select-all, select-none and invert buttons read and write that check state. Ticked collects the
 * indices of the ticked rows, which are also indices into list_.rows because the table is filled
 * row by row from that list. On OK, accept hands the list, those indices and the handover UI to
 * AddLinkListSelection, keeps the count it returns and closes the dialog.
 */
#include "ui/dialogs/link_list_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <utility>

#include "app/language_keys.h"
#include "ui/dialogs/dialog_support.h"

namespace kestrix {
namespace {

// Starting widths in pixels for the description, extension and address columns; the last column
// also stretches with the table.
const int kColumnWidths[LinkListDialog::kColumnCount] = {300, 50, 300};

// Cells can be selected but not edited; the description cell gets its check box afterwards.
QTableWidgetItem* Cell(const std::string& text) {
  auto* item = new QTableWidgetItem(ToQString(text));
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  return item;
}

}  // namespace

LinkListDialog::LinkListDialog(LinkList list, HandoverUi& ui, QWidget* parent)
    : QDialog(parent), list_(std::move(list)), ui_(ui) {
  setModal(true);
  // RowCount reads the same list_ size, so every loop over RowCount covers every table row.
  table_ = new QTableWidget(static_cast<int>(list_.rows.size()), kColumnCount);
  table_->setHorizontalHeaderLabels({LangText(lang::kLinkListComment),
                                     LangText(lang::kLinkListSuffix),
                                     LangText(lang::kLinkListUrl)});
  table_->setShowGrid(true);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // No cell text can be edited; ticking still works because it goes through the checkable flag,
  // not an edit trigger.
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setStretchLastSection(true);
  for (int column = 0; column < kColumnCount; ++column) {
    table_->setColumnWidth(column, kColumnWidths[column]);
  }
  for (int row = 0; row < RowCount(); ++row) {
    const LinkListRow& entry = list_.rows[static_cast<std::size_t>(row)];
    QTableWidgetItem* description = Cell(entry.description);
    // Only the description cell is checkable, so its check state is the row's tick.
    description->setFlags(description->flags() | Qt::ItemIsUserCheckable);
    description->setCheckState(Qt::Unchecked);
    table_->setItem(row, kDescriptionColumn, description);
    table_->setItem(row, kExtensionColumn, Cell(entry.extension));
    table_->setItem(row, kAddressColumn, Cell(entry.address));
  }
  table_->resizeRowsToContents();

  auto* page = new QHBoxLayout;
  page->addWidget(Tagged(new QLabel, control_id::kPageLabel));
  auto* pageAddress = new QLabel(ToQString(list_.pageAddress));
  // The page address can be selected and copied, but not edited.
  pageAddress->setTextInteractionFlags(Qt::TextSelectableByMouse);
  page->addWidget(pageAddress, 1);

  auto* selectAll = Tagged(new QPushButton, control_id::kSelectAll);
  auto* invert = Tagged(new QPushButton, control_id::kInvertSelection);
  auto* selectNone = Tagged(new QPushButton, control_id::kSelectNone);
  auto* bottom = new QHBoxLayout;
  for (QPushButton* button : {selectAll, invert, selectNone}) {
    // With auto-default off, pressing Enter does not trigger these buttons.
    button->setAutoDefault(false);
    bottom->addWidget(button);
  }
  bottom->addStretch(1);
  auto* buttons = new QDialogButtonBox;
  bottom->addWidget(buttons);
  Tagged(buttons->addButton(QDialogButtonBox::Ok), control_id::kOk);
  Tagged(buttons->addButton(QDialogButtonBox::Cancel), control_id::kCancel);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(page);
  layout->addWidget(table_, 1);
  layout->addLayout(bottom);
  resize(700, 420);

  connect(selectAll, &QPushButton::clicked, this, &LinkListDialog::SelectAll);
  connect(invert, &QPushButton::clicked, this, &LinkListDialog::InvertSelection);
  connect(selectNone, &QPushButton::clicked, this, &LinkListDialog::SelectNone);
  connect(buttons, &QDialogButtonBox::accepted, this, &LinkListDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &LinkListDialog::reject);

  LabelDialog(this, dialog_id::kLinkList);
}

int LinkListDialog::RowCount() const {
  return static_cast<int>(list_.rows.size());
}

QString LinkListDialog::CellText(int row, Column column) const {
  const QTableWidgetItem* item = table_->item(row, column);
  // QTableWidget::item returns null for a row outside the table, and that case gives an empty
  // string.
  return item != nullptr ? item->text() : QString();
}

bool LinkListDialog::IsTicked(int row) const {
  const QTableWidgetItem* item = table_->item(row, kDescriptionColumn);
  // A row without an item counts as not ticked.
  return item != nullptr && item->checkState() == Qt::Checked;
}

void LinkListDialog::SetTicked(int row, bool ticked) {
  // Rows without an item are left alone.
  if (QTableWidgetItem* item = table_->item(row, kDescriptionColumn)) {
    item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
  }
}

std::vector<std::size_t> LinkListDialog::Ticked() const {
  std::vector<std::size_t> rows;
  for (int row = 0; row < RowCount(); ++row) {
    if (IsTicked(row)) rows.push_back(static_cast<std::size_t>(row));
  }
  return rows;
}

void LinkListDialog::SelectAll() {
  for (int row = 0; row < RowCount(); ++row) SetTicked(row, true);
}

void LinkListDialog::SelectNone() {
  for (int row = 0; row < RowCount(); ++row) SetTicked(row, false);
}

void LinkListDialog::InvertSelection() {
  // Each row is flipped on its own: with rows 0 and 2 of three ticked, only row 1 is ticked
  // afterwards.
  for (int row = 0; row < RowCount(); ++row) SetTicked(row, !IsTicked(row));
}

void LinkListDialog::accept() {
  // With nothing ticked, AddLinkListSelection receives an empty list. The dialog closes as
  // accepted whatever count it returns, and that count is kept in added_.
  const std::vector<std::size_t> ticked = Ticked();
  added_ = AddLinkListSelection(list_, ticked, ui_);
  QDialog::accept();
}

}  // namespace kestrix
