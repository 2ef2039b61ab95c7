/*
 * Lists proxy records in a tree view and keeps the full record of each row in records_, keyed by a
 * serial stored in the row's first column. Records are read and written through LoadProxyList,
 * SaveProxyList and the text import and export. The cells only display a record, so every lookup
 * goes from item to serial to records_. The serial also lets test threads find their row after
 * rows move or go. TestRow starts one thread per test, which posts progress and its result through
 * channel_ to the GUI thread, where ReapTest joins the finished thread. ProxyManagerDialog wraps
 * the widget and saves the list on OK.
 */
#include "ui/dialogs/proxy_manager_dialog.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "app/language_keys.h"
#include "core/connection_record.h"
#include "core/registry_values.h"
#include "core/settings.h"
#include "platform/atomic_file.h"
#include "platform/registry_store.h"
#include "ui/dialogs/proxy_edit_dialog.h"

namespace kestrix {
namespace {

// Item data role in column 0 that holds the row's serial, the key into records_.
constexpr int kSerialRole = Qt::UserRole;
// A proxy list is a few dozen lines; anything much larger is not one.
constexpr std::uintmax_t kMaxImportBytes = 4 * 1024 * 1024;
// Shown for any non-empty password whatever its length, so the cell reveals nothing of it.
constexpr const char* kMaskedPassword = "******";

// Header texts in Column order; the array size ties the table to kColumnCount.
const LanguageKey* const kColumnKeys[ProxyManagerWidget::kColumnCount] = {
    &lang::kProxyTitle,      &lang::kProxyServer,  &lang::kProxyPort,     &lang::kProxyType,
    &lang::kProxyAuth,       &lang::kProxyUser,    &lang::kProxyPassword, &lang::kProxyProtocol,
    &lang::kProxyValidation, &lang::kProxyTimeUsed};

// Initial column widths in pixels, in Column order.
const int kColumnWidths[ProxyManagerWidget::kColumnCount] = {100, 120, 50, 70, 40,
                                                             70,  70,  60, 80, 70};

}  // namespace

// Owns one test's thread; the ConnectionRecord is shared with that thread, so the destructor can
// raise its stop flag and wake it while it runs.
struct ProxyManagerWidget::RunningTest {
  uint64_t id = 0;
  std::shared_ptr<ConnectionRecord> connection;
  std::thread thread;
};

ProxyManagerWidget::ProxyManagerWidget(std::filesystem::path profileDir, Settings& settings,
                                       RegistryStore* registry, QWidget* parent)
    : QWidget(parent),
      profileDir_(std::move(profileDir)),
      settings_(settings),
      registry_(registry) {
  messages_ = ModalMessages(this);
  // Carries work from the test threads to the GUI thread; it must exist before any test starts,
  // and the destructor closes it first.
  channel_ = GuiChannel::Create(this);
  Build();
  Load();
}

ProxyManagerWidget::~ProxyManagerWidget() {
  // Closed first so that work posted by the threads from here on is not run against a widget being
  // torn down.
  channel_->Close();
  for (const auto& test : tests_) {
    // Every stop flag is raised before the first join, so all tests wind down together rather than
    // one after another.
    test->connection->stopRequest = 1;
    test->connection->wakeEvent.Signal();
  }
  // Every wait of a test ends on its stop event, so these joins are short.
  for (const auto& test : tests_) {
    if (test->thread.joinable()) test->thread.join();
  }
}

void ProxyManagerWidget::Build() {
  list_ = new QTreeWidget;
  list_->setRootIsDecorated(false);
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setColumnCount(kColumnCount);
  QStringList headers;
  for (const LanguageKey* key : kColumnKeys) headers << LangText(*key);
  list_->setHeaderLabels(headers);
  for (int column = 0; column < kColumnCount; ++column) {
    list_->setColumnWidth(column, kColumnWidths[column]);
  }

  auto* add = Tagged(new QPushButton, control_id::kProxyAdd);
  auto* edit = Tagged(new QPushButton, control_id::kProxyEditButton);
  auto* remove = Tagged(new QPushButton, control_id::kProxyDelete);
  auto* test = Tagged(new QPushButton, control_id::kProxyTest);
  auto* import = Tagged(new QPushButton, control_id::kProxyImport);
  auto* exportButton = Tagged(new QPushButton, control_id::kProxyExport);
  auto* buttons = new QVBoxLayout;
  for (QPushButton* button : {add, edit, remove, test, import, exportButton}) {
    button->setAutoDefault(false);
    buttons->addWidget(button);
  }
  buttons->addStretch(1);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(list_, 1);
  layout->addLayout(buttons);

  connect(add, &QPushButton::clicked, this, &ProxyManagerWidget::AddClicked);
  connect(edit, &QPushButton::clicked, this, &ProxyManagerWidget::EditClicked);
  connect(remove, &QPushButton::clicked, this, &ProxyManagerWidget::DeleteClicked);
  connect(test, &QPushButton::clicked, this, &ProxyManagerWidget::TestClicked);
  connect(import, &QPushButton::clicked, this, &ProxyManagerWidget::ImportClicked);
  connect(exportButton, &QPushButton::clicked, this, &ProxyManagerWidget::ExportClicked);
  connect(list_, &QTreeWidget::itemDoubleClicked, this, &ProxyManagerWidget::EditClicked);
}

void ProxyManagerWidget::Load() {
  // records_ is cleared together with the items, so each record keeps exactly one row.
  list_->clear();
  records_.clear();
  // LoadProxyList already gives the rows top to bottom.
  const std::vector<ProxyRecord> rows = LoadProxyList(profileDir_);
  // AddRow puts each record on top, so walking the vector backwards leaves rows[0] in the top row
  // and the rows in the vector's order.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) AddRow(*it);
}

bool ProxyManagerWidget::Save(std::string* error) {
  return SaveProxyList(profileDir_, Rows(), error);
}

std::vector<ProxyRecord> ProxyManagerWidget::Rows() const {
  std::vector<ProxyRecord> rows;
  for (int row = 0; row < list_->topLevelItemCount(); ++row) {
    const uint64_t serial = list_->topLevelItem(row)->data(0, kSerialRole).toULongLong();
    // Records come from records_ rather than the cells, which hold a masked password and a kind
    // name; at() relies on every row having an entry.
    rows.push_back(records_.at(serial));
  }
  return rows;
}

int ProxyManagerWidget::RowCount() const {
  return list_->topLevelItemCount();
}

QString ProxyManagerWidget::CellText(int row, Column column) const {
  QTreeWidgetItem* item = list_->topLevelItem(row);
  // A row out of range yields an empty string instead of failing.
  return item != nullptr ? item->text(column) : QString();
}

void ProxyManagerWidget::FillRow(QTreeWidgetItem* item, const ProxyRecord& record) {
  item->setText(kTitleColumn, ToQString(record.title.view()));
  item->setText(kServerColumn, ToQString(record.server.view()));
  item->setText(kPortColumn, QString::number(record.port));
  const std::string_view kind = ProxyKindName(record.type);
  // A kind without a name shows its number, so an unknown type 9 shows "9".
  item->setText(kTypeColumn, kind.empty() ? QString::number(record.type) : ToQString(kind));
  item->setText(kAuthColumn, QString::number(record.auth));
  item->setText(kUserColumn, ToQString(record.user.view()));
  // The list is on screen where others may see it; the edit dialog shows the password.
  item->setText(kPasswordColumn,
                record.password.empty() ? QString() : QString::fromLatin1(kMaskedPassword));
  item->setText(kProtocolColumn, QString::number(record.protocol));
  item->setTextAlignment(kPortColumn, Qt::AlignRight | Qt::AlignVCenter);
}

void ProxyManagerWidget::AddRow(const ProxyRecord& record) {
  auto* item = new QTreeWidgetItem;
  // Serials only grow, so each row gets one that no other row of this widget has had.
  const uint64_t serial = nextSerial_++;
  item->setData(0, kSerialRole, QVariant::fromValue<qulonglong>(serial));
  records_[serial] = record;
  FillRow(item, record);
  // Index 0 puts the new row on top, which the ordering of Load and of the import relies on.
  list_->insertTopLevelItem(0, item);
}

void ProxyManagerWidget::ReplaceRow(int row, const ProxyRecord& record) {
  QTreeWidgetItem* item = list_->topLevelItem(row);
  if (item == nullptr) return;
  records_[item->data(0, kSerialRole).toULongLong()] = record;
  FillRow(item, record);
  // The old Validation and Time Used belonged to the replaced record, so they are cleared.
  item->setText(kValidationColumn, QString());
  item->setText(kTimeUsedColumn, QString());
}

void ProxyManagerWidget::RemoveRow(int row) {
  // takeTopLevelItem only detaches the item, so it is deleted here and its record is dropped with
  // it.
  QTreeWidgetItem* item = list_->takeTopLevelItem(row);
  if (item == nullptr) return;
  records_.erase(item->data(0, kSerialRole).toULongLong());
  delete item;
}

// Searches by serial because a test's row index can change while it runs, as rows are added or
// deleted above it.
QTreeWidgetItem* ProxyManagerWidget::ItemWithSerial(uint64_t serial) const {
  for (int row = 0; row < list_->topLevelItemCount(); ++row) {
    QTreeWidgetItem* item = list_->topLevelItem(row);
    if (item->data(0, kSerialRole).toULongLong() == serial) return item;
  }
  return nullptr;
}

ProxyTestOptions ProxyManagerWidget::TestOptions() const {
  ProxyTestOptions options;
  // Read when a test starts, so later changes to the settings do not affect a running test.
  options.linkTimeoutSeconds = settings_.GetOptionAtoi(Option::kLinkTimeout);
  options.dataTimeoutSeconds = settings_.GetOptionAtoi(Option::kDataTimeout);
  options.retryDelaySeconds = settings_.GetOptionAtoi(Option::kRetryDelay);
  options.targetHost = testHost_;
  options.targetPort = testPort_;
  return options;
}

void ProxyManagerWidget::SetTestTarget(std::string host, int32_t port) {
  testHost_ = std::move(host);
  testPort_ = port;
}

void ProxyManagerWidget::TestRow(int row) {
  QTreeWidgetItem* item = list_->topLevelItem(row);
  if (item == nullptr) return;
  const uint64_t serial = item->data(0, kSerialRole).toULongLong();
  // Only Time Used is cleared now; Validation stays until progress or the result overwrites it.
  item->setText(kTimeUsedColumn, QString());

  auto test = std::make_unique<RunningTest>();
  test->id = nextTestId_++;
  test->connection = std::make_shared<ConnectionRecord>();
  // The record and options are copied into the thread, so editing or deleting the row later does
  // not change a running test.
  const ProxyRecord record = records_.at(serial);
  const ProxyTestOptions options = TestOptions();
  // `self` is only followed inside posted work, which runs on the GUI thread while the
  // channel is open; the destructor closes it before anything goes away.
  test->thread = std::thread([channel = channel_, connection = test->connection, record, options,
                              serial, testId = test->id, self = this] {
    // Runs on the test thread and only posts, so the cell is written on the GUI thread.
    auto progress = [&](std::string_view validation) {
      channel->Post([self, serial, text = ToQString(validation)] {
        if (QTreeWidgetItem* item = self->ItemWithSerial(serial)) {
          item->setText(kValidationColumn, text);
        }
      });
    };
    // The shared connection lets the destructor stop this call from the GUI thread.
    const ProxyTestResult result = TestProxy(record, options, progress, connection);
    channel->Post([self, serial, testId, result] {
      QTreeWidgetItem* item = self->ItemWithSerial(serial);
      // Joins and drops the test even when its row is gone, so tests_ keeps no finished threads.
      self->ReapTest(testId);
      if (item == nullptr) return;  // the row was deleted meanwhile
      item->setText(kValidationColumn, ToQString(result.validation));
      item->setText(kTimeUsedColumn, ToQString(result.timeUsed));
      // The index is taken now, so it reflects rows added or deleted during the test.
      emit self->testFinished(self->list_->indexOfTopLevelItem(item), item->text(kValidationColumn),
                              item->text(kTimeUsedColumn));
    });
  });
  // tests_ owns the thread until ReapTest or the destructor joins it.
  tests_.push_back(std::move(test));
}

void ProxyManagerWidget::ReapTest(uint64_t testId) {
  for (auto it = tests_.begin(); it != tests_.end(); ++it) {
    if ((*it)->id != testId) continue;
    // The thread posted its last word and is returning.
    if ((*it)->thread.joinable()) (*it)->thread.join();
    tests_.erase(it);
    return;
  }
}

int ProxyManagerWidget::RunningTests() const {
  // Counts tests whose final result has not yet been handled on the GUI thread, since only
  // ReapTest removes them.
  return static_cast<int>(tests_.size());
}

ProxyTextFormat ProxyManagerWidget::TextFormat() const {
  ProxyTextFormat format;
  // Without a registry the default-constructed format is used.
  if (registry_ != nullptr) {
    RegistryValues values(*registry_);
    format.separator = values.ExportFlag();
    // A missing Export Sort value falls back to kDefaultExportSort.
    format.order = values.ExportSort().value_or(kDefaultExportSort);
  }
  return format;
}

bool ProxyManagerWidget::ExportTo(const std::filesystem::path& file, std::string* error) {
  std::vector<ProxyRecord> fileOrder = Rows();
  // Rows() runs top to bottom, so it is reversed before export to get file order.
  std::reverse(fileOrder.begin(), fileOrder.end());
  std::string text;
  if (!ExportProxyText(fileOrder, TextFormat(), &text, error)) return false;
  // The export holds the passwords in plain text, like the list itself.
  return WriteFileAtomically(file, text, 0600, error);
}

bool ProxyManagerWidget::ImportFrom(const std::filesystem::path& file, std::string* error) {
  std::error_code code;
  const std::uintmax_t size = std::filesystem::file_size(file, code);
  // An unknown size and a file above 4 MiB both stop before anything is read; a 5,000,000-byte
  // file gives "<path>: too large".
  if (code || size > kMaxImportBytes) {
    if (error != nullptr) {
      *error = code ? file.string() + ": " + code.message() : file.string() + ": too large";
    }
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // Reaching end of file alone is not an error; any other failure of the input stream is.
  if (!in && !in.eof()) {
    if (error != nullptr) *error = file.string() + ": cannot be read";
    return false;
  }
  // The whole text is parsed first, so a bad line leaves the list untouched.
  ProxyImportResult result = ImportProxyText(bytes.str(), TextFormat());
  if (!result.ok()) {
    if (error != nullptr) *error = result.error;
    return false;
  }
  // AddRow puts each record on top, so the file's last proxy ends up in the top row.
  for (const ProxyRecord& record : result.records) AddRow(record);
  return true;
}

void ProxyManagerWidget::ShowError(const std::string& text) {
  // Without a handler the error is dropped.
  if (!messages_) return;
  DialogMessage message;
  message.text = ToQString(text);
  messages_(message);
}

void ProxyManagerWidget::AddClicked() {
  ProxyEditDialog dialog(this);
  // Cancel adds nothing.
  if (dialog.exec() == QDialog::Accepted) AddRow(dialog.Record());
}

void ProxyManagerWidget::EditClicked() {
  QTreeWidgetItem* item = list_->currentItem();
  if (item == nullptr) return;
  // The row is found before the dialog runs; ReplaceRow ignores it if no row has that index any
  // more.
  const int row = list_->indexOfTopLevelItem(item);
  ProxyEditDialog dialog(this);
  dialog.SetRecord(records_.at(item->data(0, kSerialRole).toULongLong()));
  if (dialog.exec() == QDialog::Accepted) ReplaceRow(row, dialog.Record());
}

void ProxyManagerWidget::DeleteClicked() {
  // Each item's index is looked up again on every pass because each removal shifts the rows below
  // it.
  for (QTreeWidgetItem* item : list_->selectedItems()) {
    RemoveRow(list_->indexOfTopLevelItem(item));
  }
}

void ProxyManagerWidget::TestClicked() {
  // Each selected row gets a test thread of its own, even if a test of that row is already
  // running.
  for (QTreeWidgetItem* item : list_->selectedItems()) {
    TestRow(list_->indexOfTopLevelItem(item));
  }
}

void ProxyManagerWidget::ImportClicked() {
  const QString file = QFileDialog::getOpenFileName(this);
  // An empty name means the file dialog was cancelled.
  if (file.isEmpty()) return;
  std::string error;
  if (!ImportFrom(file.toStdString(), &error)) ShowError(error);
}

void ProxyManagerWidget::ExportClicked() {
  const QString file = QFileDialog::getSaveFileName(this);
  if (file.isEmpty()) return;
  std::string error;
  if (!ExportTo(file.toStdString(), &error)) ShowError(error);
}

ProxyManagerDialog::ProxyManagerDialog(std::filesystem::path profileDir, Settings& settings,
                                       RegistryStore* registry, QWidget* parent)
    : QDialog(parent) {
  setModal(true);
  messages_ = ModalMessages(this);
  // Created without a parent; adding it to the layout below makes the dialog its parent.
  manager_ = new ProxyManagerWidget(std::move(profileDir), settings, registry);
  auto* buttons = new QDialogButtonBox;
  Tagged(buttons->addButton(QDialogButtonBox::Ok), control_id::kOk);
  Tagged(buttons->addButton(QDialogButtonBox::Cancel), control_id::kCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(manager_, 1);
  layout->addWidget(buttons);
  resize(820, 360);
  connect(buttons, &QDialogButtonBox::accepted, this, &ProxyManagerDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &ProxyManagerDialog::reject);
  LabelDialog(this, dialog_id::kProxyManager);
}

void ProxyManagerDialog::accept() {
  std::string error;
  // Only a successful save closes the dialog; on failure the user can retry or cancel, and reject
  // never saves.
  if (!manager_->Save(&error)) {
    if (messages_) {
      DialogMessage message;
      message.text = ToQString(error);
      messages_(message);
    }
    return;
  }
  QDialog::accept();
}

}  // namespace kestrix
