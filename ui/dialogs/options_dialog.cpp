/*
 * Builds the tabbed option dialog, fills its controls from the settings table and the registry
 * store, and on OK writes them back. The constructor resets the table to the defaults overlaid
 * with the options file and builds the pages; each Add creates an OptionField kept in fields_, and
 * LoadControls then fills every control. The registry-backed values (browser monitoring, resume at
 * start, notifications, file date, virus scan) use plain widgets held in members, outside fields_.
 * Apply sends every field to the settings in one SetOptions call, writes the registry values,
 * saves the file and the proxy list, and returns what the main window must apply; accept runs
 * Apply, reports an error, emits applied and closes.
 */
#include "ui/dialogs/options_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstdio>
#include <utility>

#include "app/language_keys.h"
#include "net/http_client.h"
#include "platform/registry_store.h"
#include "ui/dialogs/proxy_manager_dialog.h"

namespace kestrix {
namespace {

using Kind = OptionField::Kind;

// The "Network Type" list; entry 10 ("Other") takes the typed-in "Network Bandwidth".
constexpr const char* kLineTypes[] = {"56K Modem",      "128K ISDN",      "256K Cable/DSL",
                                      "300K Cable/DSL", "512K Cable/DSL", "1M   Cable/DSL",
                                      "2M   Cable/DSL", "4M   Cable/DSL", "T1    ",
                                      "10M LAN",        "Other"};
// The index of the last kLineTypes entry; the combo loop runs from 0 to this value inclusive,
// giving 11 items.
constexpr int32_t kOtherLineType = 10;
constexpr int kUserAgentCount = 6;

// Types 0 to 9 index kLineSpeeds and fix the bandwidth; 10 and any other value use the typed
// bandwidth.
bool IsTableLineType(int32_t type) {
  return type >= 0 && type <= 9;
}

QLabel* BuddyLabel(int id, QWidget* buddy) {
  auto* label = Tagged(new QLabel, id);
  label->setBuddy(buddy);
  return label;
}

// A page: rows of a label and a control, or a control across both columns.
class PageGrid {
 public:
  // The grid sits above a stretch in a vertical layout, so the rows stay at the top of the page,
  // and column 1 takes the spare width.
  explicit PageGrid(QWidget* page) : grid_(new QGridLayout) {
    auto* outer = new QVBoxLayout(page);
    outer->addLayout(grid_);
    outer->addStretch(1);
    grid_->setColumnStretch(1, 1);
  }
  // Spans all three columns: label, control and extra.
  void Wide(QWidget* control) { grid_->addWidget(control, row_++, 0, 1, 3); }
  void Labelled(int labelId, QWidget* control, QWidget* extra = nullptr) {
    grid_->addWidget(BuddyLabel(labelId, control), row_, 0);
    if (extra == nullptr) {
      // Numbers and colours keep their natural width; texts take the row.
      const bool narrow = qobject_cast<ColourButton*>(control) != nullptr ||
                          qobject_cast<QSpinBox*>(control) != nullptr ||
                          control->maximumWidth() < QWIDGETSIZE_MAX;
      // Narrow controls are aligned left so they do not stretch across columns 1 and 2; the
      // maximumWidth test catches the text boxes narrowed by Short.
      grid_->addWidget(control, row_++, 1, 1, 2, narrow ? Qt::AlignLeft : Qt::Alignment());
    } else {
      // With an extra widget, such as a browse button, the control keeps column 1 alone and the
      // extra takes column 2.
      grid_->addWidget(control, row_, 1);
      grid_->addWidget(extra, row_++, 2);
    }
  }

 private:
  QGridLayout* grid_;
  int row_ = 0;
};

// Text boxes of string options that hold a number.
QWidget* Short(QWidget* box) {
  // The width cap also makes PageGrid::Labelled treat the box as narrow and align it left.
  box->setMaximumWidth(120);
  return box;
}

QPushButton* BrowseButton(QLineEdit* target, bool folder) {
  auto* button = Tagged(new QPushButton, control_id::kBrowse);
  button->setAutoDefault(false);
  // The target is the connection's context, so the handler is dropped when the text box is
  // destroyed; both dialogs start from the box's current text.
  QObject::connect(button, &QPushButton::clicked, target, [target, folder] {
    const QString chosen =
        folder ? QFileDialog::getExistingDirectory(target, QString(), target->text())
               : QFileDialog::getOpenFileName(target, QString(), target->text());
    // A cancelled dialog returns an empty string, and the text is left as it was.
    if (!chosen.isEmpty()) target->setText(chosen);
  });
  return button;
}

}  // namespace

std::string LimitPaneText(int32_t bytesPerSecond) {
  char text[64];
  // Dividing by 1024.0 keeps the fraction. Example: 51200 gives "50.00Kb/s"; even INT_MAX gives
  // about 14 characters, well inside the buffer.
  std::snprintf(text, sizeof text, "%.2fKb/s", bytesPerSecond / 1024.0);
  return text;
}

OptionsDialog::OptionsDialog(Settings& settings, RegistryStore& registry,
                             std::filesystem::path profileDir, QWidget* parent)
    : QDialog(parent),
      settings_(settings),
      registry_(registry),
      profileDir_(std::move(profileDir)) {
  setModal(true);
  // The default handler can be replaced with SetMessageHandler.
  messages_ = ModalMessages(this);
  // The dialog starts from the defaults overlaid with the file, whatever the table holds now.
  const std::filesystem::path file = settings_.OptionsPath();
  // An empty path means there is no options file, and the table is left as it is.
  if (!file.empty()) {
    settings_.SetDefaultOptions();
    settings_.LoadOptions(file);
  }

  pages_ = new QTabWidget;
  // Kept in proxies_ because Apply saves its list.
  proxies_ = new ProxyManagerWidget(profileDir_, settings_, &registry_);
  auto* proxyPage = new QWidget;
  auto* proxyLayout = new QVBoxLayout(proxyPage);
  proxyLayout->addWidget(proxies_);
  // The tab order follows the Page enum: General 0, Connection 1, Proxy 2, and so on to File
  // Manager 6.
  pages_->addTab(BuildGeneral(), LangText(lang::kOptionGeneral));
  pages_->addTab(BuildConnection(), LangText(lang::kOptionConnection));
  pages_->addTab(proxyPage, LangText(lang::kOptionProxy));
  pages_->addTab(BuildProtocol(), LangText(lang::kOptionProtocol));
  pages_->addTab(BuildGraph(), LangText(lang::kOptionGraph));
  pages_->addTab(BuildMonitor(), LangText(lang::kOptionMonitor));
  pages_->addTab(BuildFileManager(), LangText(lang::kOptionFileManager));

  auto* buttons = new QDialogButtonBox;
  Tagged(buttons->addButton(QDialogButtonBox::Ok), control_id::kOk);
  Tagged(buttons->addButton(QDialogButtonBox::Cancel), control_id::kCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(pages_, 1);
  layout->addWidget(buttons);
  // accept is overridden, so OK runs Apply before the dialog closes.
  connect(buttons, &QDialogButtonBox::accepted, this, &OptionsDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &OptionsDialog::reject);

  LabelDialog(this, dialog_id::kOptions);
  // Must come after every page is built, because LoadControls dereferences the member widgets and
  // the fields found by Field.
  LoadControls();
}

OptionsDialog::~OptionsDialog() = default;

OptionField* OptionsDialog::Add(Option option, Kind kind, int controlId) {
  // fields_ owns the OptionField objects; their widgets belong to the pages they are laid out on.
  fields_.push_back(std::make_unique<OptionField>(option, kind, controlId));
  return fields_.back().get();
}

// A linear search that returns the first field of the option, or null when no page edits it.
OptionField* OptionsDialog::Field(Option option) const {
  for (const auto& field : fields_) {
    if (field->GetOption() == option) return field.get();
  }
  return nullptr;
}

QWidget* OptionsDialog::BuildGeneral() {
  auto* page = new QWidget;
  PageGrid rows(page);
  namespace id = control_id;
  rows.Wide(Add(Option::kStartMinimize, Kind::kCheck, id::kOptStartMinimize)->Widget());
  rows.Wide(Add(Option::kStartMaximize, Kind::kCheck, id::kOptStartMaximize)->Widget());
  rows.Wide(Add(Option::kErrorStop, Kind::kCheck, id::kOptErrorStop)->Widget());
  rows.Wide(Add(Option::kAutoSaveList, Kind::kCheck, id::kOptAutoSaveList)->Widget());
  rows.Labelled(id::kOptSaveListTimer,
                Short(Add(Option::kSaveListTimer, Kind::kText, id::kOptSaveListTimer)->Widget()));
  rows.Wide(Add(Option::kSaveDataPerBytes, Kind::kCheck, id::kOptSaveDataPerBytes)->Widget());
  rows.Labelled(id::kOptSaveDataPerBytesValue, Short(Add(Option::kSaveDataPerBytesValue,
                                                         Kind::kText, id::kOptSaveDataPerBytesValue)
                                                         ->Widget()));
  rows.Wide(Add(Option::kAutoBackupDatabase, Kind::kCheck, id::kOptAutoBackup)->Widget());
  rows.Labelled(id::kOptMinSegmentSize,
                Add(Option::kMinSegmentSize, Kind::kNumber, id::kOptMinSegmentSize)->Widget());
  rows.Wide(Add(Option::kDisplayInKb, Kind::kCheck, id::kOptDisplayInKb)->Widget());
  rows.Wide(
      Add(Option::kDragWindowTransparent, Kind::kCheck, id::kOptDropZoneTransparent)->Widget());
  rows.Wide(Add(Option::kDeleteNoRecycle, Kind::kCheck, id::kOptDeleteNoRecycle)->Widget());
  rows.Wide(Add(Option::kDeleteTaskOnFinish, Kind::kCheck, id::kOptDeleteTaskOnFinish)->Widget());
  // The registry-backed controls stay out of fields_, so Apply's loop over the fields never writes
  // them to the settings.
  resumeAtStart_ = Tagged(new QCheckBox, id::kOptResumeAtStart);
  rows.Wide(resumeAtStart_);
  notifications_ = Tagged(new QCheckBox, id::kOptNotifications);
  rows.Wide(notifications_);
  return page;
}

QWidget* OptionsDialog::BuildConnection() {
  auto* page = new QWidget;
  PageGrid rows(page);
  namespace id = control_id;
  rows.Labelled(id::kOptLinkTimeout,
                Short(Add(Option::kLinkTimeout, Kind::kText, id::kOptLinkTimeout)->Widget()));
  rows.Labelled(id::kOptDataTimeout,
                Short(Add(Option::kDataTimeout, Kind::kText, id::kOptDataTimeout)->Widget()));
  rows.Labelled(id::kOptRetryDelay,
                Short(Add(Option::kRetryDelay, Kind::kText, id::kOptRetryDelay)->Widget()));
  rows.Labelled(id::kOptMaxJobs,
                Short(Add(Option::kMaxJobs, Kind::kText, id::kOptMaxJobs)->Widget()));
  rows.Labelled(id::kOptMaxRetries,
                Short(Add(Option::kMaxRetries, Kind::kText, id::kOptMaxRetries)->Widget()));
  rows.Labelled(
      id::kOptNoProgressTimeout,
      Short(Add(Option::kNoProgressTimeout, Kind::kText, id::kOptNoProgressTimeout)->Widget()));
  rows.Wide(Add(Option::kAlwaysRetry, Kind::kCheck, id::kOptAlwaysRetry)->Widget());
  rows.Wide(Add(Option::kStopRetry99, Kind::kCheck, id::kOptStopRetry)->Widget());

  // Each item carries its index as data, so Value returns the line type number rather than
  // depending on the row.
  OptionField* type = Add(Option::kNetworkType, Kind::kChoice, id::kOptNetworkType);
  for (int32_t i = 0; i <= kOtherLineType; ++i) {
    type->Combo()->addItem(QString::fromLatin1(kLineTypes[i]), i);
  }
  rows.Labelled(id::kOptNetworkType, type->Widget());
  rows.Labelled(id::kOptNetworkBandwidth,
                Add(Option::kNetworkBandwidth, Kind::kNumber, id::kOptNetworkBandwidth)->Widget());
  rows.Labelled(id::kOptBandLimitWidth,
                Add(Option::kBandLimitWidth, Kind::kNumber, id::kOptBandLimitWidth)->Widget());
  rows.Labelled(id::kOptBandLimitShare,
                Add(Option::kBandLimitShare, Kind::kNumber, id::kOptBandLimitShare)->Widget());
  // Connected only after the items are added, because adding the first item changes the current
  // index; an earlier connection would run NetworkTypeChanged before the combo is filled.
  connect(type->Combo(), &QComboBox::currentIndexChanged, this, &OptionsDialog::NetworkTypeChanged);
  return page;
}

QWidget* OptionsDialog::BuildProtocol() {
  auto* page = new QWidget;
  PageGrid rows(page);
  namespace id = control_id;
  rows.Wide(Add(Option::kSendReferrer, Kind::kCheck, id::kOptSendReferrer)->Widget());
  OptionField* agent = Add(Option::kUserAgent, Kind::kChoice, id::kOptUserAgent);
  // Item data equals the index; a stored agent outside 0 to 5 is added as an extra item by
  // OptionField::Set.
  for (int32_t i = 0; i < kUserAgentCount; ++i) {
    agent->Combo()->addItem(QString::fromLatin1(UserAgentText(i)), i);
  }
  rows.Labelled(id::kOptUserAgent, agent->Widget());
  rows.Labelled(id::kOptFtpMail,
                Add(Option::kFtpAnonymousMail, Kind::kText, id::kOptFtpMail)->Widget());
  return page;
}

QWidget* OptionsDialog::BuildGraph() {
  auto* page = new QWidget;
  PageGrid rows(page);
  namespace id = control_id;
  rows.Labelled(id::kOptScale, Add(Option::kScale, Kind::kNumber, id::kOptScale)->Widget());
  rows.Labelled(id::kOptGraphLine,
                Add(Option::kForecolour, Kind::kColour, id::kOptGraphLine)->Widget());
  rows.Labelled(id::kOptGraphBack,
                Add(Option::kBackcolour, Kind::kColour, id::kOptGraphBack)->Widget());

  // The connection log's colours: one row per kind of line, text and background.
  auto* log = new QWidget;
  auto* grid = new QGridLayout(log);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(Tagged(new QLabel, id::kOptLogText), 0, 1);
  grid->addWidget(Tagged(new QLabel, id::kOptLogBack), 0, 2);
  struct LogRow {
    int labelId;
    Option text;
    Option back;
  };
  const LogRow logRows[] = {
      {id::kOptLogServer, Option::kServerTxtColour, Option::kServerBackColour},
      {id::kOptLogError, Option::kErrorTxtColour, Option::kErrorBackColour},
      {id::kOptLogCommand, Option::kCommandTxtColour, Option::kCommandBackColour},
      {id::kOptLogState, Option::kStateTxtColour, Option::kStateBackColour},
  };
  int row = 1;
  for (const LogRow& logRow : logRows) {
    grid->addWidget(Tagged(new QLabel, logRow.labelId), row, 0);
    // The log's colour buttons get control id 0; the row label is placed beside them, not set as
    // their buddy.
    grid->addWidget(Add(logRow.text, Kind::kColour, 0)->Widget(), row, 1);
    grid->addWidget(Add(logRow.back, Kind::kColour, 0)->Widget(), row++, 2);
  }
  // Column 3 takes the spare width, so the colour buttons stay packed to the left.
  grid->setColumnStretch(3, 1);
  rows.Wide(log);

  rows.Labelled(id::kOptBlockSize,
                Add(Option::kBlockSize, Kind::kNumber, id::kOptBlockSize)->Widget());
  rows.Labelled(id::kOptBlockBack,
                Add(Option::kBlockBackColor, Kind::kColour, id::kOptBlockBack)->Widget());
  // The cast holds because a kText field always creates a QLineEdit.
  auto* image = static_cast<QLineEdit*>(
      Add(Option::kBlockImageFileName, Kind::kText, id::kOptBlockImage)->Widget());
  rows.Labelled(id::kOptBlockImage, image, BrowseButton(image, false));
  return page;
}

QWidget* OptionsDialog::BuildMonitor() {
  auto* page = new QWidget;
  PageGrid rows(page);
  namespace id = control_id;
  rows.Wide(Add(Option::kMonitorClipboard, Kind::kCheck, id::kOptMonitorClipboard)->Widget());
  monitorBrowser_ = Tagged(new QCheckBox, id::kOptMonitorBrowser);
  rows.Wide(monitorBrowser_);
  rows.Labelled(id::kOptMonitorFileType,
                Add(Option::kMonitorFileType, Kind::kText, id::kOptMonitorFileType)->Widget());
  rows.Wide(Add(Option::kMonitorDownloadConfirm, Kind::kCheck, id::kOptMonitorConfirm)->Widget());
  return page;
}

QWidget* OptionsDialog::BuildFileManager() {
  auto* page = new QWidget;
  PageGrid rows(page);
  namespace id = control_id;
  getFileDate_ = Tagged(new QCheckBox, id::kOptGetFileDate);
  rows.Wide(getFileDate_);
  virusEnable_ = Tagged(new QCheckBox, id::kOptVirusEnable);
  rows.Wide(virusEnable_);
  virusPath_ = new QLineEdit;
  virusPath_->setMaxLength(255);
  rows.Labelled(id::kOptVirusPath, virusPath_, BrowseButton(virusPath_, false));
  virusArgs_ = new QLineEdit;
  rows.Labelled(id::kOptVirusArgs, virusArgs_);
  virusExt_ = new QLineEdit;
  rows.Labelled(id::kOptVirusExt, virusExt_);
  return page;
}

void OptionsDialog::LoadControls() {
  for (const auto& field : fields_) {
    // The network type is skipped here because its stored value may lie outside the list; it is
    // set below with that value mapped.
    if (field->GetOption() == Option::kNetworkType) continue;
    field->Load(settings_);
  }
  // Any type outside the table means "Other".
  const int32_t type = settings_.GetOptionNumber(Option::kNetworkType);
  // Example: a stored 14 selects "Other" (10), while a stored 3 selects item 3.
  Field(Option::kNetworkType)->Set(IsTableLineType(type) ? type : kOtherLineType);
  // Called directly because Set may leave the current index unchanged, so no signal fires; it also
  // replaces the bandwidth just loaded with the table speed of a table type.
  NetworkTypeChanged();

  RegistryValues values(registry_);
  monitorBrowser_->setChecked(values.MonitorIe());
  const std::string programKey = RegistryStore::kProgramKey;
  // A missing value reads as 0 (off) here and as 1 (on) for notifications.
  resumeAtStart_->setChecked(registry_.GetDword(programKey, registry::kResumeAtStart, 0) != 0);
  notifications_->setChecked(registry_.GetDword(programKey, registry::kDesktopNotifications, 1) !=
                             0);
  getFileDate_->setChecked(values.GetFileDate());
  // The texts are only read while the scan is on; the store still has them when it is off.
  const std::string scanKey = RegistryStore::kVirusScanKey;
  VirusScanSettings scan;
  scan.enabled = values.GetDword(scanKey, registry::kVirusScanEnable) != 0;
  scan.toolsPath = values.GetString(scanKey, registry::kVirusToolsPath);
  scan.args = values.GetString(scanKey, registry::kVirusScanArgs);
  scan.extNames = values.GetString(scanKey, registry::kVirusScanExtName);
  SetVirusScan(scan);
}

void OptionsDialog::NetworkTypeChanged() {
  // The bandwidth box is typed into only for "Other"; a table type shows its speed.
  OptionField* type = Field(Option::kNetworkType);
  OptionField* bandwidth = Field(Option::kNetworkBandwidth);
  // std::get cannot throw here, because a kChoice field's Value always returns an int32_t.
  const int32_t value = std::get<int32_t>(type->Value());
  if (IsTableLineType(value)) {
    // Example: type 2 shows kLineSpeeds[2] in a disabled box; for "Other" the box keeps its value
    // and becomes editable.
    bandwidth->Set(kLineSpeeds[value]);
    bandwidth->Widget()->setEnabled(false);
  } else {
    bandwidth->Widget()->setEnabled(true);
  }
}

bool OptionsDialog::Edits(Option option) const {
  return Field(option) != nullptr;
}

OptionValue OptionsDialog::Value(Option option) const {
  const OptionField* field = Field(option);
  // For an option no page edits, this is an empty string, the variant's first alternative, so
  // std::get<int32_t> on it would throw.
  return field != nullptr ? field->Value() : OptionValue{};
}

bool OptionsDialog::SetValue(Option option, const OptionValue& value) {
  OptionField* field = Field(option);
  // False both for an option no page edits and for a value of the wrong alternative.
  return field != nullptr && field->Set(value);
}

QWidget* OptionsDialog::Control(Option option) const {
  const OptionField* field = Field(option);
  return field != nullptr ? field->Widget() : nullptr;
}

bool OptionsDialog::MonitorBrowser() const {
  return monitorBrowser_->isChecked();
}

void OptionsDialog::SetMonitorBrowser(bool on) {
  monitorBrowser_->setChecked(on);
}

bool OptionsDialog::GetFileDate() const {
  return getFileDate_->isChecked();
}

bool OptionsDialog::ResumeAtStart() const {
  return resumeAtStart_->isChecked();
}

bool OptionsDialog::Notifications() const {
  return notifications_->isChecked();
}

void OptionsDialog::SetGetFileDate(bool on) {
  getFileDate_->setChecked(on);
}

VirusScanSettings OptionsDialog::VirusScan() const {
  VirusScanSettings scan;
  scan.enabled = virusEnable_->isChecked();
  scan.toolsPath = ToStd(virusPath_->text());
  scan.args = ToStd(virusArgs_->text());
  scan.extNames = ToStd(virusExt_->text());
  return scan;
}

void OptionsDialog::SetVirusScan(const VirusScanSettings& scan) {
  virusEnable_->setChecked(scan.enabled);
  virusPath_->setText(ToQString(scan.toolsPath));
  virusArgs_->setText(ToQString(scan.args));
  virusExt_->setText(ToQString(scan.extNames));
}

OptionsOutcome OptionsDialog::Apply() {
  OptionsOutcome outcome;
  // 1. Minimise wins.
  if (std::get<int32_t>(Value(Option::kStartMinimize)) != 0 &&
      std::get<int32_t>(Value(Option::kStartMaximize)) != 0) {
    // Cleared in the control itself, so the stored value and any later read of the dialog agree.
    SetValue(Option::kStartMaximize, int32_t{0});
  }

  // 2. and 3. Every option of the pages, the bandwidth as the line type says.
  const int32_t type = std::get<int32_t>(Value(Option::kNetworkType));
  const int32_t typed = std::get<int32_t>(Value(Option::kNetworkBandwidth));
  // Example: type 2 stores kLineSpeeds[2] whatever the box shows, and type 10 stores the typed
  // number.
  const int32_t lineSpeed = IsTableLineType(type) ? kLineSpeeds[type] : typed;
  std::vector<Settings::Update> updates;
  for (const auto& field : fields_) {
    OptionValue value = field->Value();
    // Replaces the control's value so the bandwidth stored always matches lineSpeed.
    if (field->GetOption() == Option::kNetworkBandwidth) value = lineSpeed;
    updates.push_back({field->GetOption(), std::move(value)});
  }
  // All options go to the settings in one call, after the loop has collected every field.
  settings_.SetOptions(updates);

  // 4. The block map's cell size.
  const int32_t blockKb = std::get<int32_t>(Value(Option::kBlockSize));
  // Example: a Block Size of 4 gives 4096 bytes; 0 or less leaves 0, and the map keeps its size.
  if (blockKb > 0) outcome.blockSizeBytes = blockKb * 1024;

  // 5. The speed-limit slider and the pane of a fixed limit.
  outcome.sliderMin = 200;
  outcome.sliderMax = lineSpeed;
  // Read back from the settings after SetOptions, not from the control.
  outcome.sliderPosition = settings_.GetOptionNumber(Option::kBandLimitWidth);
  if (settings_.GetOptionNumber(Option::kLimitSpeedType) == 1) {
    outcome.paneTextSet = true;
    // Example: a Band Limit Width of 51200 gives "50.00Kb/s".
    outcome.paneText = LimitPaneText(outcome.sliderPosition);
  }

  // 6. What the browser side and the finishing step read from the registry. A failed write
  // is ignored, as the settings file's is.
  RegistryValues values(registry_);
  values.SetMonitorIe(MonitorBrowser());
  // Taken from the settings just updated, so it matches the Monitor page's text.
  values.SetFileType(settings_.GetOptionString(Option::kMonitorFileType));
  values.SetGetFileDate(GetFileDate());
  registry_.SetDword(RegistryStore::kProgramKey, registry::kResumeAtStart, ResumeAtStart() ? 1 : 0);
  registry_.SetDword(RegistryStore::kProgramKey, registry::kDesktopNotifications,
                     Notifications() ? 1 : 0);
  values.SetVirusScan(VirusScan());

  // 7. The whole settings file, and the proxy page's list.
  outcome.saved = settings_.SaveOptions();
  std::string proxyError;
  if (!proxies_->Save(&proxyError)) {
    outcome.saved = false;
    outcome.error = proxyError;
  }
  outcome_ = outcome;
  return outcome;
}

void OptionsDialog::accept() {
  const OptionsOutcome outcome = Apply();
  // A message is shown only when there is error text and a handler is set.
  if (!outcome.error.empty() && messages_) {
    DialogMessage message;
    message.text = ToQString(outcome.error);
    messages_(message);
  }
  // Emitted after Apply whatever its outcome, before the dialog closes.
  emit applied();
  QDialog::accept();
}

}  // namespace kestrix
