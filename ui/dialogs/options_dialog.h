#pragma once

#include <QDialog>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/registry_values.h"
#include "ui/dialogs/dialog_support.h"
#include "ui/dialogs/option_fields.h"

class QCheckBox;
class QLineEdit;
class QTabWidget;

namespace kestrix {

class ProxyManagerWidget;
class RegistryStore;

// What the main window does after the option dialog's OK.
struct OptionsOutcome {
  // The block map's new cell size in bytes ("Block Size" x 1024); 0 when "Block Size" is not
  // above 0 and the map keeps its size.
  int32_t blockSizeBytes = 0;
  // The speed-limit slider: range 200 to the line speed, at "Band Limit Width".
  int32_t sliderMin = 200;
  int32_t sliderMax = 0;
  int32_t sliderPosition = 0;
  // Status-bar pane 2 while the fixed limit is on ("Limit Speed Type" 1): "%.2fKb/s".
  bool paneTextSet = false;
  std::string paneText;
  // "Option.xml" and the proxy list were written.
  bool saved = false;
  std::string error;
};

// The option dialog: seven pages (titles from "Option List" "1000" to "1006"). It starts from
// the defaults overlaid with "Option.xml" and changes nothing until OK.
class OptionsDialog : public QDialog {
  Q_OBJECT

 public:
  enum Page { kGeneral, kConnection, kProxy, kProtocol, kGraph, kMonitor, kFileManager };

  OptionsDialog(Settings& settings, RegistryStore& registry, std::filesystem::path profileDir,
                QWidget* parent = nullptr);
  ~OptionsDialog() override;

  QTabWidget* Pages() const { return pages_; }
  ProxyManagerWidget* Proxies() const { return proxies_; }

  // The options the pages edit, and what their controls hold.
  bool Edits(Option option) const;
  OptionValue Value(Option option) const;
  bool SetValue(Option option, const OptionValue& value);
  // The control of an option (null when no page edits it).
  QWidget* Control(Option option) const;

  // The registry values of the "Monitor" and "File Manager" pages.
  bool MonitorBrowser() const;
  void SetMonitorBrowser(bool on);
  bool GetFileDate() const;
  void SetGetFileDate(bool on);
  // The registry values "Resume At Start" (off by default) and "Desktop Notifications" (on).
  bool ResumeAtStart() const;
  bool Notifications() const;
  VirusScanSettings VirusScan() const;
  void SetVirusScan(const VirusScanSettings& scan);

  // The OK sequence without closing: minimise wins over maximise; the options are stored;
  // "Network Bandwidth" follows the line type; the registry values "Monitor IE", "File Type",
  // "Get File Date", "Virus Scan", "Resume At Start" and "Desktop Notifications" are written;
  // "Option.xml" is saved whole, and so is the proxy list. Returns what the main window must apply.
  OptionsOutcome Apply();
  const OptionsOutcome& Outcome() const { return outcome_; }

  // Apply, then close (the dialog stays open when the settings could not be saved and the
  // user chose to go back).
  void accept() override;

  void SetMessageHandler(MessageHandler handler) { messages_ = std::move(handler); }

 signals:
  void applied();

 private:
  QWidget* BuildGeneral();
  QWidget* BuildConnection();
  QWidget* BuildProtocol();
  QWidget* BuildGraph();
  QWidget* BuildMonitor();
  QWidget* BuildFileManager();
  OptionField* Add(Option option, OptionField::Kind kind, int controlId);
  OptionField* Field(Option option) const;
  void LoadControls();
  void NetworkTypeChanged();

  Settings& settings_;
  RegistryStore& registry_;
  std::filesystem::path profileDir_;
  MessageHandler messages_;
  OptionsOutcome outcome_;
  std::vector<std::unique_ptr<OptionField>> fields_;

  QTabWidget* pages_ = nullptr;
  ProxyManagerWidget* proxies_ = nullptr;
  QCheckBox* monitorBrowser_ = nullptr;
  QCheckBox* resumeAtStart_ = nullptr;
  QCheckBox* notifications_ = nullptr;
  QCheckBox* getFileDate_ = nullptr;
  QCheckBox* virusEnable_ = nullptr;
  QLineEdit* virusPath_ = nullptr;
  QLineEdit* virusArgs_ = nullptr;
  QLineEdit* virusExt_ = nullptr;
};

// "%.2fKb/s" of a byte rate divided by 1024: what status-bar pane 2 shows for a fixed limit.
std::string LimitPaneText(int32_t bytesPerSecond);

}  // namespace kestrix
