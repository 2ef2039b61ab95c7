#pragma once

#include <QMainWindow>
#include <QPointer>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/handover.h"
#include "app/language_list.h"
#include "core/registry_values.h"
#include "engine/engine.h"
#include "ui/dialogs/dialog_support.h"
#include "ui/task_list_view.h"

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QSlider;
class QSplitter;
class QSystemTrayIcon;
class QTabWidget;
class QToolBar;

namespace kestrix {

class DesktopNotifier;

class BlockMapView;
class CategoryView;
class CertificatePrompt;
class TlsTrust;
class DropZone;
class QtMainLoop;
class Settings;
class SpeedGraph;
class ThreadView;
struct NewTaskContext;

// What the main window is built from. The engine, settings and registry outlive the window.
struct MainWindowParts {
  Engine* engine = nullptr;
  Settings* settings = nullptr;
  RegistryStore* registry = nullptr;
  QtMainLoop* loop = nullptr;
  std::filesystem::path profileDir;
  std::filesystem::path resourceDir;
  // The drop zone (owned by the caller, may be null).
  DropZone* dropZone = nullptr;
  // Whether to look for a system tray (tests leave it off).
  bool trayIcon = true;
  // The D-Bus bus of desktop notifications; empty: the session bus.
  QString notificationBus;
  // The certificates the user trusts; null: the process's own (TlsTrust::Global()).
  TlsTrust* trust = nullptr;
};

// The main window: category tree on the left, the task list top right, and below it the
// thread view, the block map and the speed graph. It is the engine's observer, the task
// list's host and the hand-over's user interface.
class MainWindow : public QMainWindow,
                   public EngineObserver,
                   public TaskViewHost,
                   public HandoverUi {
  Q_OBJECT

 public:
  explicit MainWindow(const MainWindowParts& parts, QWidget* parent = nullptr);
  ~MainWindow() override;

  // Opens the engine's database, fills the category tree, builds the "Language" menu and
  // selects the stored language, restores the speed-limit mode and the window geometry.
  void Start();
  // The hand-over handler of this window (for the instance socket and the command line).
  HandoverHandler& Handover() { return *handover_; }
  // Ends the program without the question about running downloads (signals, the session).
  void QuitWithoutAsking();
  // True once Close ran the exit sequence.
  bool Closed() const { return closed_; }

  // Parts for tests and the screenshots.
  TaskListView& TaskList() { return *taskList_; }
  CategoryView& Categories() { return *categories_; }
  ThreadView& Threads() { return *threads_; }
  BlockMapView& BlockMap() { return *blockMap_; }
  SpeedGraph& Graph() { return *graph_; }
  QTabWidget& LowerTabs() { return *lowerTabs_; }
  QAction* Action(int commandId) const;
  LanguageMenu& Languages() { return languages_; }
  // Runs a command as its menu item would.
  void RunCommand(int commandId);
  // Selects a language command (11000 + n) as the "Language" menu does.
  void SelectLanguage(int commandId);
  // Relabels everything from the loaded language file.
  void ApplyLanguage();
  QString StatusPaneText(int pane) const;
  int StatusPaneWidth(int pane) const;
  bool LimitSliderShown() const;
  void SetMessageHandler(MessageHandler handler) { messages_ = std::move(handler); }
  // Starts a desktop program (xdg-open) without a shell; false when it cannot be started.
  // Tests record the calls instead.
  using Launcher = std::function<bool(const QString& program, const QStringList& args)>;
  void SetLauncher(Launcher launcher) { launcher_ = std::move(launcher); }
  // Asks for a database file name (save: a name to write); empty when cancelled.
  using FileChooser = std::function<QString(bool save)>;
  void SetFileChooser(FileChooser chooser) { chooser_ = std::move(chooser); }
  DesktopNotifier& Notifier() { return *notifier_; }

  // ---- EngineObserver -----------------------------------------------------------------
  void TaskAdded(const std::shared_ptr<Task>& task, int row) override;
  void TaskRemoved(const std::shared_ptr<Task>& task) override;
  void RowChanged(const std::shared_ptr<Task>& task) override;
  void TaskFinished(const std::shared_ptr<Task>& task, const std::string& finalPath) override;
  void LogLine(const std::shared_ptr<Task>& task,
               const std::shared_ptr<ConnectionRecord>& connection) override;
  void ConnectionsChanged(const std::shared_ptr<Task>& task) override;
  void SelectionChanged(const std::shared_ptr<Task>& task) override;
  void BlockMap(const BlockMapSnapshot& snapshot) override;
  void TrayText(const std::string& text) override;
  void SecondEnded(int64_t trafficBytes) override;
  void DropZone(const std::string& progressText, const std::string& tooltip,
                bool anyRunning) override;
  bool ConfirmNewTask(const std::string& address, const std::string& referrer) override;
  void ShutdownRequested() override;
  void LimitModeChanged(const LimitModeView& view) override;

  // ---- TaskViewHost -------------------------------------------------------------------
  std::optional<int> AskDeleteFlags() override;
  QMessageBox::StandardButton Ask(const DialogMessage& message) override;
  bool EditProperties(Task& task) override;
  std::optional<std::string> EditComment(const std::string& comment) override;
  void ClearTaskViews() override;
  std::string CategoryFolder(int32_t category) override;
  void OpenFolder(const std::string& folder, const std::string& file) override;
  void OpenFile(const std::string& path) override;

  // ---- HandoverUi ---------------------------------------------------------------------
  void BringToFront() override;
  bool ShowNewTaskDialog(const NewTaskRequest& request, NewTaskForm* accepted) override;
  bool AcceptNewTask(const NewTaskRequest& request) override;
  bool AddTaskFromForm(const NewTaskForm& form) override;
  void ShowLinkList(const LinkList& list) override;
  bool AskYesNo(const std::string& text) override;

  // The clipboard changed (also called by tests with the text).
  void ClipboardChanged(const QString& text);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // The drop zone shown or hidden by anyone: its menu item's check mark follows.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // A task from filled-in boxes; the browser session of `browserRequest` (may be null) goes
  // with it.
  bool AddTask(const NewTaskForm& form, const NewTaskRequest* browserRequest);
  void BuildViews();
  void BuildMenus();
  void BuildToolBar();
  void BuildStatusBar();
  void BuildTray();
  void ConnectDropZone();
  void BuildLanguageMenu();
  void FillMoveToMenu();
  void UpdateToggles();
  void RestoreGeometry();
  // A first start: a window sized to the screen, in its middle.
  void SizeFirstWindow();
  // The tool bar shows its texts under the icons while every button fits, else icons alone
  // (named in their tooltips) rather than buttons folded away behind a "»".
  void FitToolBar();
  void SaveGeometry();
  bool CloseMainWindow(bool ask);
  void ShowView(int32_t number);
  NewTaskContext MakeContext();
  void ShowOptions();
  void ShowNewTask();
  void ShowBatch();
  void ShowHelp();
  void ShowAbout();
  void ShowUpdate();
  void ShowFixMedia();
  void ShowProxyManager();
  void ShowCategoryProperties();
  void DropZoneMenu(const QPoint& at);
  void LinkDropped(const QString& address, const QString& referrer, const QString& text);
  void LinksDropped(const QString& page, const std::vector<HarvestedLink>& links);
  void ToggleDropZone();
  void Report(const QString& text);
  void ShowOpenDatabase();
  void ShowSaveDatabaseAs();
  // A desktop notification of a download that ended (unless switched off).
  void NotifyEnded(const Task& task, const std::string& path, bool failed);

  Engine& engine_;
  Settings& settings_;
  RegistryStore& registryStore_;
  RegistryValues registry_;
  QtMainLoop* loop_;
  std::filesystem::path profileDir_;
  std::filesystem::path resourceDir_;
  QPointer<kestrix::DropZone> dropZone_;
  bool wantTray_;
  MessageHandler messages_;
  std::unique_ptr<HandoverHandler> handover_;
  Launcher launcher_;
  FileChooser chooser_;
  DesktopNotifier* notifier_ = nullptr;
  TlsTrust& trust_;
  std::unique_ptr<CertificatePrompt> certificates_;
  std::set<int32_t> failureShown_;  // failed tasks already notified
  LanguageMenu languages_;

  CategoryView* categories_ = nullptr;
  TaskListView* taskList_ = nullptr;
  ThreadView* threads_ = nullptr;
  BlockMapView* blockMap_ = nullptr;
  SpeedGraph* graph_ = nullptr;
  QTabWidget* lowerTabs_ = nullptr;
  QSplitter* horizontal_ = nullptr;
  QSplitter* vertical_ = nullptr;
  QToolBar* toolBar_ = nullptr;
  QSlider* limitSlider_ = nullptr;
  QLabel* limitText_ = nullptr;
  QLabel* totalText_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* languageMenu_ = nullptr;
  QMenu* moveToMenu_ = nullptr;
  QActionGroup* languageGroup_ = nullptr;
  QActionGroup* limitGroup_ = nullptr;
  std::map<int, QAction*> actions_;
  std::map<int, QMenu*> popups_;  // by the index of their entry in the menu table

  bool created_ = false;
  // The panes have sizes worth storing only once the window was shown.
  bool shown_ = false;
  bool closed_ = false;
  bool closing_ = false;
};

}  // namespace kestrix
