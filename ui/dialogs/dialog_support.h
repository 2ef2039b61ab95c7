#pragma once

// What every dialog of the program shares: the ids by which the language file relabels
// dialogs and their controls, the relabelling itself, message boxes that a test can answer,
// and the channel through which background threads report to a dialog.

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class QWidget;

namespace kestrix {

struct LanguageKey;

// Dialog ids: the keys of the language section "DlgTitle".
namespace dialog_id {
inline constexpr int kNewTask = 200;
inline constexpr int kTaskProperties = 201;
inline constexpr int kBatch = 202;
inline constexpr int kLinkList = 203;
inline constexpr int kOptions = 204;
inline constexpr int kProxyManager = 205;
inline constexpr int kProxyEdit = 206;
inline constexpr int kCategoryProperties = 207;
inline constexpr int kDeleteConfirm = 208;
inline constexpr int kShutdown = 209;
inline constexpr int kAbout = 210;
inline constexpr int kFixMedia = 211;
inline constexpr int kUpdate = 243;
}  // namespace dialog_id

// Control ids: the keys of the language section "DlgTxt". One id stands for one text in every
// dialog that uses it (OK and Cancel are 1 and 2 everywhere). Ids marked "text" are not
// controls but texts a dialog formats or puts into a list (looked up the same way).
namespace control_id {
inline constexpr int kOk = 1;
inline constexpr int kCancel = 2;

// New-task dialog.
inline constexpr int kAddressLabel = 1000;
inline constexpr int kReferrerLabel = 1001;
inline constexpr int kCategoryLabel = 1002;
inline constexpr int kFolderLabel = 1003;
inline constexpr int kBrowse = 1004;
inline constexpr int kNameLabel = 1005;
inline constexpr int kConnectionsLabel = 1006;
inline constexpr int kCommentLabel = 1007;
inline constexpr int kProxyLabel = 1008;
inline constexpr int kLoginCheck = 1009;
inline constexpr int kUserLabel = 1010;
inline constexpr int kPasswordLabel = 1011;
inline constexpr int kStartCheck = 1012;
inline constexpr int kPlayCheck = 1013;
inline constexpr int kSaveDefaults = 1014;
inline constexpr int kDirectConnectionText = 1015;  // text: first entry of the proxy box

// Batch dialog.
inline constexpr int kPatternLabel = 1040;
inline constexpr int kNumbersRadio = 1041;
inline constexpr int kLettersRadio = 1042;
inline constexpr int kFromNumberLabel = 1043;
inline constexpr int kToNumberLabel = 1044;
inline constexpr int kWidthLabel = 1045;
inline constexpr int kFromLetterLabel = 1046;
inline constexpr int kToLetterLabel = 1047;
inline constexpr int kPreviewLabel = 1048;

// Link list dialog.
inline constexpr int kSelectAll = 1060;
inline constexpr int kInvertSelection = 1061;
inline constexpr int kSelectNone = 1062;
inline constexpr int kPageLabel = 1063;

// Update dialog: the answer text.
inline constexpr int kUpdateText = 1119;

// Proxy manager.
inline constexpr int kProxyAdd = 1120;
inline constexpr int kProxyEditButton = 1121;
inline constexpr int kProxyDelete = 1122;
inline constexpr int kProxyTest = 1123;
inline constexpr int kProxyImport = 1124;
inline constexpr int kProxyExport = 1125;

// Proxy edit dialog.
inline constexpr int kProxyTitleLabel = 1140;
inline constexpr int kProxyServerLabel = 1141;
inline constexpr int kProxyPortLabel = 1142;
inline constexpr int kProxyTypeGroup = 1143;
inline constexpr int kProxyHttpGet = 1144;
inline constexpr int kProxyHttpConnect = 1145;
inline constexpr int kProxySocks4 = 1146;
inline constexpr int kProxySocks4a = 1147;
inline constexpr int kProxySocks5 = 1148;
inline constexpr int kProxyAuthenticate = 1149;
inline constexpr int kProxyUserLabel = 1150;
inline constexpr int kProxyPasswordLabel = 1151;
inline constexpr int kProxyProtocolLabel = 1152;

// Category properties.
inline constexpr int kCategoryNameLabel = 1160;
inline constexpr int kCategoryFolderLabel = 1161;
inline constexpr int kCategoryChildrenLabel = 1163;

// Delete confirmation.
inline constexpr int kDeleteQuestion = 1170;
inline constexpr int kDeleteUnfinished = 1171;
inline constexpr int kDeleteFinished = 1172;

// Shutdown confirmation.
inline constexpr int kShutdownQuestion = 1180;
inline constexpr int kShutdownCountdown = 1181;  // text, "%1" = seconds
inline constexpr int kShutdownNow = 1182;

// About.
inline constexpr int kAboutName = 1190;
inline constexpr int kAboutVersion = 1191;  // text, "%1" = version, "%2" = build
inline constexpr int kAboutDescription = 1192;

// Option pages. General.
inline constexpr int kOptStartMinimize = 1200;
inline constexpr int kOptStartMaximize = 1201;
inline constexpr int kOptErrorStop = 1202;
inline constexpr int kOptAutoSaveList = 1203;
inline constexpr int kOptSaveListTimer = 1204;
inline constexpr int kOptSaveDataPerBytes = 1205;
inline constexpr int kOptSaveDataPerBytesValue = 1206;
inline constexpr int kOptAutoBackup = 1207;
inline constexpr int kOptMinSegmentSize = 1208;
inline constexpr int kOptDisplayInKb = 1209;
inline constexpr int kOptDropZoneTransparent = 1210;
inline constexpr int kOptDeleteNoRecycle = 1211;
inline constexpr int kOptDeleteTaskOnFinish = 1212;
inline constexpr int kOptResumeAtStart = 1213;
inline constexpr int kOptNotifications = 1214;
// Connection.
inline constexpr int kOptLinkTimeout = 1220;
inline constexpr int kOptDataTimeout = 1221;
inline constexpr int kOptRetryDelay = 1222;
inline constexpr int kOptMaxJobs = 1223;
inline constexpr int kOptMaxRetries = 1224;
inline constexpr int kOptAlwaysRetry = 1225;
inline constexpr int kOptStopRetry = 1226;
inline constexpr int kOptNetworkType = 1227;
inline constexpr int kOptNetworkBandwidth = 1228;
inline constexpr int kOptBandLimitWidth = 1229;
inline constexpr int kOptBandLimitShare = 1230;
inline constexpr int kOptNoProgressTimeout = 1231;
// Protocol.
inline constexpr int kOptSendReferrer = 1240;
inline constexpr int kOptUserAgent = 1241;
inline constexpr int kOptFtpMail = 1242;
// Graph.
inline constexpr int kOptScale = 1250;
inline constexpr int kOptGraphLine = 1251;
inline constexpr int kOptGraphBack = 1252;
inline constexpr int kOptLogServer = 1253;
inline constexpr int kOptLogError = 1254;
inline constexpr int kOptLogCommand = 1255;
inline constexpr int kOptLogState = 1256;
inline constexpr int kOptLogText = 1257;
inline constexpr int kOptLogBack = 1258;
inline constexpr int kOptBlockSize = 1259;
inline constexpr int kOptBlockBack = 1260;
inline constexpr int kOptBlockImage = 1261;
// Monitor.
inline constexpr int kOptMonitorClipboard = 1280;
inline constexpr int kOptMonitorBrowser = 1281;
inline constexpr int kOptMonitorFileType = 1282;
inline constexpr int kOptMonitorConfirm = 1283;
// File Manager.
inline constexpr int kOptGetFileDate = 1290;
inline constexpr int kOptVirusEnable = 1291;
inline constexpr int kOptVirusPath = 1292;
inline constexpr int kOptVirusArgs = 1293;
inline constexpr int kOptVirusExt = 1294;

// Media file fixer.
inline constexpr int kFixSourceLabel = 1300;
inline constexpr int kFixBrowse = 1301;
inline constexpr int kFixDestinationLabel = 1302;
inline constexpr int kFixStart = 1303;
}  // namespace control_id

// A text of the language file as a QString (its built-in text when the file lacks it).
QString LangText(const LanguageKey& key);
QString ToQString(std::string_view text);
std::string ToStd(const QString& text);

// The built-in text of control `id` (the default the language keys list for "DlgTxt");
// empty when the id has none.
QString BuiltInControlText(int id);
// The text of control `id` in the current language, or its built-in text.
QString ControlText(int id);

// Marks `widget` as control `id` for RelabelDialog and gives it its built-in text.
void SetControlId(QWidget* widget, int id);
// The id SetControlId gave, 0 when none.
int ControlId(const QWidget* widget);
// SetControlId and return the widget, for use while building a layout.
template <class Widget>
Widget* Tagged(Widget* widget, int id) {
  SetControlId(widget, id);
  return widget;
}

// The built-in caption of dialog `id` (the default the language keys list for "DlgTitle").
QString BuiltInDialogTitle(int dialogId);
// Gives a freshly built dialog its built-in caption, then relabels it (RelabelDialog).
void LabelDialog(QWidget* dialog, int dialogId);

// Relabels a dialog from the loaded language file: the caption from "DlgTitle" (replaced even
// by "Not found"), then each control marked with SetControlId, in creation order, from "DlgTxt"
// when the file has its id. Does nothing while no language file is loaded.
void RelabelDialog(QWidget* dialog, int dialogId);

// A message box of the program: caption "Kestrix".
struct DialogMessage {
  QString text;
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  QMessageBox::Icon icon = QMessageBox::Warning;
  bool topmost = false;
  // Texts for the Yes and No buttons when the question wants its own words ("&Trust").
  QString yesText;
  QString noText;
};
// Shows a message and returns the button the user chose. Dialogs take one of these so that
// a test can read the message and answer it instead of a person.
using MessageHandler = std::function<QMessageBox::StandardButton(const DialogMessage&)>;
// The handler that shows a modal message box over `parent`.
MessageHandler ModalMessages(QWidget* parent);

// Carries work from background threads to a receiver on the GUI thread. Post may be called
// from any thread at any time; what it posts runs later on the receiver's thread, and never
// after Close (which the receiver calls when it goes away).
class GuiChannel : public std::enable_shared_from_this<GuiChannel> {
 public:
  static std::shared_ptr<GuiChannel> Create(QObject* receiver);
  void Post(std::function<void()> work);
  void Close();
  bool IsOpen() const;

 private:
  explicit GuiChannel(QObject* receiver) : receiver_(receiver) {}
  mutable std::mutex lock_;
  QObject* receiver_;
};

}  // namespace kestrix
