#pragma once

#include <QDialog>

#include <cstddef>
#include <vector>

#include "app/handover.h"

class QTableWidget;

namespace kestrix {

// The addresses of a page with check boxes: description, extension and address. OK offers
// the ticked rows, in list order, through the new-task dialog (AddLinkListSelection), asking
// once whether the others may use the same settings.
class LinkListDialog : public QDialog {
  Q_OBJECT

 public:
  enum Column { kDescriptionColumn, kExtensionColumn, kAddressColumn, kColumnCount };

  // `ui` shows the new-task dialogs and adds the tasks (the main window).
  LinkListDialog(LinkList list, HandoverUi& ui, QWidget* parent = nullptr);

  const LinkList& List() const { return list_; }
  int RowCount() const;
  QString CellText(int row, Column column) const;
  bool IsTicked(int row) const;
  void SetTicked(int row, bool ticked);
  // The ticked rows, top to bottom.
  std::vector<std::size_t> Ticked() const;

  void SelectAll();
  void SelectNone();
  void InvertSelection();

  // Tasks added by the last OK.
  int Added() const { return added_; }

  void accept() override;

 private:
  LinkList list_;
  HandoverUi& ui_;
  int added_ = 0;
  QTableWidget* table_ = nullptr;
};

}  // namespace kestrix
