#pragma once

#include <QDialog>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/proxy_connector.h"
#include "net/proxy_list.h"
#include "ui/dialogs/dialog_support.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace kestrix {

class RegistryStore;
class Settings;

// The proxy list with its buttons: add, edit, delete, test, import and export. It is the whole
// proxy manager dialog and the "Proxy" page of the option dialog. The rows show "proxy.dat" in
// reverse order (each record read goes on top) and are saved from the bottom row up, so that
// the file keeps its order; a new or imported proxy goes on top and thus to the end of the
// file, and the numbers tasks use for the proxies already listed stay the same.
//
// Each test runs on a thread of its own and reports "Validation" and "Time Used" back through
// the GUI thread's event loop. Tests still running when the widget goes away are stopped.
class ProxyManagerWidget : public QWidget {
  Q_OBJECT

 public:
  enum Column {
    kTitleColumn,
    kServerColumn,
    kPortColumn,
    kTypeColumn,
    kAuthColumn,
    kUserColumn,
    kPasswordColumn,
    kProtocolColumn,
    kValidationColumn,
    kTimeUsedColumn,
    kColumnCount
  };

  // `registry` gives "Export Flag" and "Export Sort" (null: ":" and 123).
  ProxyManagerWidget(std::filesystem::path profileDir, Settings& settings, RegistryStore* registry,
                     QWidget* parent = nullptr);
  ~ProxyManagerWidget() override;

  // Replaces the rows by "proxy.dat" of the profile.
  void Load();
  // Writes the rows to "proxy.dat"; false with *error when it cannot be written.
  bool Save(std::string* error = nullptr);

  // The rows top to bottom.
  std::vector<ProxyRecord> Rows() const;
  int RowCount() const;
  QString CellText(int row, Column column) const;

  // A new proxy on top.
  void AddRow(const ProxyRecord& record);
  void ReplaceRow(int row, const ProxyRecord& record);
  void RemoveRow(int row);

  // Starts the test of a row on a thread of its own.
  void TestRow(int row);
  int RunningTests() const;
  // The web site the tests fetch "/" from (tests point it at 127.0.0.1).
  void SetTestTarget(std::string host, int32_t port);

  // The text export of the rows (in file order) with the registry's separator and field
  // order; false with *error when the format cannot be used or the file cannot be written.
  bool ExportTo(const std::filesystem::path& file, std::string* error = nullptr);
  // Reads a text export; its proxies go on top in the order of the file. A malformed line
  // refuses the whole file (false, *error names the line).
  bool ImportFrom(const std::filesystem::path& file, std::string* error = nullptr);

  void SetMessageHandler(MessageHandler handler) { messages_ = std::move(handler); }

 signals:
  // A test of `row` (its row at the time it ended) finished with these texts.
  void testFinished(int row, const QString& validation, const QString& timeUsed);

 private:
  struct RunningTest;

  void Build();
  void FillRow(QTreeWidgetItem* item, const ProxyRecord& record);
  QTreeWidgetItem* ItemWithSerial(uint64_t serial) const;
  ProxyTextFormat TextFormat() const;
  ProxyTestOptions TestOptions() const;
  void ShowError(const std::string& text);
  void ReapTest(uint64_t testId);

  void AddClicked();
  void EditClicked();
  void DeleteClicked();
  void TestClicked();
  void ImportClicked();
  void ExportClicked();

  std::filesystem::path profileDir_;
  Settings& settings_;
  RegistryStore* registry_;
  MessageHandler messages_;
  std::string testHost_ = kDefaultProxyTestHost;
  int32_t testPort_ = kDefaultProxyTestPort;
  uint64_t nextSerial_ = 1;
  uint64_t nextTestId_ = 1;
  // The records behind the rows, by the serial each row carries (the cells mask passwords).
  std::unordered_map<uint64_t, ProxyRecord> records_;
  std::vector<std::unique_ptr<RunningTest>> tests_;
  std::shared_ptr<GuiChannel> channel_;
  QTreeWidget* list_ = nullptr;
};

// The proxy manager on its own: OK saves the list.
class ProxyManagerDialog : public QDialog {
  Q_OBJECT

 public:
  ProxyManagerDialog(std::filesystem::path profileDir, Settings& settings, RegistryStore* registry,
                     QWidget* parent = nullptr);

  ProxyManagerWidget* Manager() const { return manager_; }

  // Where the message goes when the list cannot be saved (the widget's own messages go
  // through Manager()->SetMessageHandler).
  void SetMessageHandler(MessageHandler handler) { messages_ = std::move(handler); }

  // Saves the list; the dialog stays open when it cannot be written.
  void accept() override;

 private:
  MessageHandler messages_;
  ProxyManagerWidget* manager_ = nullptr;
};

}  // namespace kestrix
