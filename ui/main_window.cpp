/*
 * Assembles the main window and makes it the hub between the user, the download engine and the
 * drop zone. The constructor builds, in order, the views, the menus from MainMenuTable, a tool bar
 * that mirrors the menu actions, the status-bar limit controls and the tray; each later part looks
 * up actions or widgets made by an earlier one. It then registers the window as the engine's
 * observer. Start must follow construction: it opens the engine, loads the categories and the
 * language, and restores the geometry. Menu, tool bar, tray and drop-zone commands all end in
 * RunCommand, after which UpdateToggles re-reads every check state; engine reports arrive through
 * the observer methods, and CloseMainWindow, guarded by closed_, is the single closing path.
 */
#include "ui/main_window.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QScreen>
#include <QSlider>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <cstdlib>

#include "app/category_commands.h"
#include "app/category_dirs.h"
#include "app/language_file.h"
#include "app/language_keys.h"
#include "app/resume_at_start.h"
#include "app/update_check.h"
#include "core/connection_record.h"
#include "core/settings.h"
#include "core/task.h"
#include "engine/task_database.h"
#include "net/tls_trust.h"
#include "ui/block_map.h"
#include "ui/category_view.h"
#include "ui/certificate_prompt.h"
#include "ui/commands.h"
#include "ui/desktop_notifier.h"
#include "ui/dialogs/about_dialog.h"
#include "ui/dialogs/batch_dialog.h"
#include "ui/dialogs/category_properties_dialog.h"
#include "ui/dialogs/delete_confirm_dialog.h"
#include "ui/dialogs/fix_dialog.h"
#include "ui/dialogs/help_box.h"
#include "ui/dialogs/link_list_dialog.h"
#include "ui/dialogs/new_task_dialog.h"
#include "ui/dialogs/options_dialog.h"
#include "ui/dialogs/proxy_manager_dialog.h"
#include "ui/dialogs/shutdown_dialog.h"
#include "ui/dialogs/update_dialog.h"
#include "ui/drop_zone.h"
#include "ui/icons.h"
#include "ui/qt_main_loop.h"
#include "ui/speed_graph.h"
#include "ui/thread_view.h"

namespace kestrix {

namespace {

constexpr int kThreadsTab = 0;
// These are the starting widths of the limit slider and its text pane; LimitModeChanged later
// replaces them with the engine's pane width.
constexpr int kPaneWideWidth = 80;
constexpr int kPaneNarrowWidth = 5;

// With no language file the table's built-in UTF-8 text is used. With one, the "Menu" section is
// read by the entry's key, falling back to lang::kNotFound.
QString MenuText(const MenuEntry& entry, bool fromLanguage) {
  if (!fromLanguage) return QString::fromUtf8(entry.text);
  return ToQString(GetLangString("Menu", entry.key, lang::kNotFound));
}

}  // namespace

// trust_ falls back to the process-wide TlsTrust when the parts carry none.
MainWindow::MainWindow(const MainWindowParts& parts, QWidget* parent)
    : QMainWindow(parent),
      engine_(*parts.engine),
      settings_(*parts.settings),
      registryStore_(*parts.registry),
      registry_(*parts.registry),
      loop_(parts.loop),
      profileDir_(parts.profileDir),
      resourceDir_(parts.resourceDir),
      dropZone_(parts.dropZone),
      wantTray_(parts.trayIcon),
      trust_(parts.trust ? *parts.trust : TlsTrust::Global()) {
  setWindowTitle(QStringLiteral("Kestrix"));
  setWindowIcon(ProgramIcon());
  // messages_ must be set before the certificate prompt and the views capture lambdas that call
  // it.
  messages_ = ModalMessages(this);
  handover_ = std::make_unique<HandoverHandler>(settings_, registryStore_,
                                                KnownToEngine(engine_), *this);
  certificates_ = std::make_unique<CertificatePrompt>(
      engine_, trust_, [this](const DialogMessage& m) { return messages_(m); });
  // The order matters: BuildMenus attaches shortcut actions to taskList_, and BuildToolBar and
  // BuildTray look up the actions BuildMenus created.
  BuildViews();
  BuildMenus();
  BuildToolBar();
  BuildStatusBar();
  BuildTray();
  // Created after BuildTray so that it receives tray_, which stays null when there is no tray.
  notifier_ = new DesktopNotifier(tray_, parts.notificationBus, this);
  connect(notifier_, &DesktopNotifier::openRequested, this,
          [this](const QString& file) { OpenFile(ToStd(file)); });
  connect(notifier_, &DesktopNotifier::openFolderRequested, this, [this](const QString& file) {
    const std::filesystem::path path(ToStd(file));
    OpenFolder(path.parent_path().string(), path.filename().string());
  });
  ConnectDropZone();
  // Registered last, so no engine report can arrive before the views exist.
  engine_.SetObserver(this);

  connect(QApplication::clipboard(), &QClipboard::dataChanged, this, [this] {
    QClipboard* clipboard = QApplication::clipboard();
    // A change this program made itself is not a copied address.
    if (clipboard->ownsClipboard()) return;
    const QMimeData* mime = clipboard->mimeData(QClipboard::Clipboard);
    if (!mime || !mime->hasText()) return;
    ClipboardChanged(mime->text());
  });
}

MainWindow::~MainWindow() {
  // Closes without a question if nothing closed the window first, so the geometry is saved and the
  // engine closed. The observer is then cleared, so the engine no longer calls into this object.
  if (!closed_) CloseMainWindow(false);
  engine_.SetObserver(nullptr);
}

QAction* MainWindow::Action(int commandId) const {
  auto it = actions_.find(commandId);
  // Returns null for command ids the menu table did not create.
  return it == actions_.end() ? nullptr : it->second;
}

// ---- building -------------------------------------------------------------------------------

void MainWindow::BuildViews() {
  categories_ = new CategoryView(this);
  categories_->SetMessageHandler([this](const DialogMessage& m) { return messages_(m); });
  taskList_ = new TaskListView(engine_, settings_, *this, this);
  threads_ = new ThreadView(this);
  threads_->ReadColors(settings_);
  connect(threads_, &ThreadView::stopConnectionRequested, this,
          [this](int32_t taskId, int slot) { engine_.StopConnection(taskId, slot); });
  blockMap_ = new BlockMapView(this);
  blockMap_->Configure(settings_.GetOptionNumber(Option::kBlockSize),
                       settings_.GetOptionNumber(Option::kBlockBackColor),
                       ToQString(settings_.GetOptionString(Option::kBlockImageFileName)));
  graph_ = new SpeedGraph(this);
  graph_->ReadOptions(settings_);

  lowerTabs_ = new QTabWidget(this);
  lowerTabs_->setDocumentMode(true);
  lowerTabs_->addTab(threads_, LangText(lang::kTabThreads));
  lowerTabs_->addTab(blockMap_, LangText(lang::kTabBlockMap));
  lowerTabs_->addTab(graph_, LangText(lang::kTabGraph));

  vertical_ = new QSplitter(Qt::Vertical, this);
  vertical_->addWidget(taskList_);
  vertical_->addWidget(lowerTabs_);
  vertical_->setStretchFactor(0, 3);
  vertical_->setStretchFactor(1, 2);
  horizontal_ = new QSplitter(Qt::Horizontal, this);
  horizontal_->addWidget(categories_);
  horizontal_->addWidget(vertical_);
  horizontal_->setStretchFactor(0, 0);
  horizontal_->setStretchFactor(1, 1);
  // Neither the tree nor the right side can be dragged down to nothing.
  horizontal_->setChildrenCollapsible(false);
  setCentralWidget(horizontal_);

  connect(categories_, &CategoryView::viewChanged, this, &MainWindow::ShowView);
  connect(categories_, &CategoryView::tasksDropped, this,
          [this](std::vector<int32_t> ids, int32_t number) { taskList_->MoveToNode(ids, number); });
  connect(taskList_, &TaskListView::currentTaskChanged, this, [this](int32_t id) {
    // Only the download list drives the engine's selected task; other category views leave it
    // alone.
    if (taskList_->View() == kCategoryDownloadList) engine_.SelectTask(id);
  });
  connect(taskList_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu menu(this);
    // Zero marks a separator. Ids without an action are skipped, so a command the menu table lacks
    // simply does not appear.
    for (int id : {command::kStart, command::kStop, 0, command::kDelete, command::kDownloadAgain,
                   command::kProperties, command::kComment, command::kOpenFile,
                   command::kOpenFolder, command::kCopyAddress, 0, command::kMoveTop,
                   command::kMoveUp, command::kMoveDown, command::kMoveBottom}) {
      if (id == 0) {
        menu.addSeparator();
      } else if (QAction* a = Action(id)) {
        menu.addAction(a);
      }
    }
    // The menu is added whole; FillMoveToMenu fills its items each time it opens.
    if (moveToMenu_) menu.addMenu(moveToMenu_);
    menu.addSeparator();
    for (int id : {command::kSelectAll, command::kInvertSelection, command::kGridLines}) {
      if (QAction* a = Action(id)) menu.addAction(a);
    }
    // The position is in viewport coordinates, so it is mapped through the viewport rather than
    // the view.
    menu.exec(taskList_->viewport()->mapToGlobal(at));
  });
  taskList_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(taskList_, &QAbstractItemView::doubleClicked, this,
          [this](const QModelIndex&) { taskList_->Activate(); });
  categories_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(categories_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu menu(this);
    for (int id : {command::kNewCategoryBelow, command::kNewCategoryBeside,
                   command::kDeleteCategory, 0, command::kCategoryProperties}) {
      if (id == 0) {
        menu.addSeparator();
      } else if (QAction* a = Action(id)) {
        menu.addAction(a);
      }
    }
    menu.exec(categories_->viewport()->mapToGlobal(at));
  });
}

void MainWindow::BuildMenus() {
  // stack holds the open popups. Entries go into stack.back(), and popups opened with the stack
  // empty go onto the menu bar.
  std::vector<QMenu*> stack;
  int index = 0;
  for (const MenuEntry& entry : MainMenuTable()) {
    QMenu* parentMenu = stack.empty() ? nullptr : stack.back();
    switch (entry.kind) {
      case MenuEntry::kPopup:
      case MenuEntry::kLanguagePopup:
      case MenuEntry::kMoveToPopup: {
        QMenu* menu = parentMenu ? parentMenu->addMenu(MenuText(entry, false))
                                 : menuBar()->addMenu(MenuText(entry, false));
        // Keyed by table index, so ApplyLanguage, walking the same table with the same count, can
        // find and retitle each popup.
        popups_[index] = menu;
        if (entry.kind == MenuEntry::kPopup) {
          // Only ordinary popups take the entries that follow. The language and move-to popups are
          // filled later, by BuildLanguageMenu and FillMoveToMenu, so they are not pushed.
          stack.push_back(menu);
        } else if (entry.kind == MenuEntry::kLanguagePopup) {
          languageMenu_ = menu;
        } else {
          moveToMenu_ = menu;
          connect(menu, &QMenu::aboutToShow, this, &MainWindow::FillMoveToMenu);
        }
        break;
      }
      case MenuEntry::kEnd:
        // Guarded, so an end entry with no open popup leaves the stack as it is.
        if (!stack.empty()) stack.pop_back();
        break;
      case MenuEntry::kSeparator:
        if (parentMenu) parentMenu->addSeparator();
        break;
      case MenuEntry::kCommand: {
        // A command outside any popup still gets an action in actions_, reachable from the tool
        // bar, the tray and shortcuts, but it appears in no menu.
        auto* action = new QAction(CommandIcon(entry.commandId), MenuText(entry, false), this);
        if (entry.shortcut) action->setShortcut(QKeySequence(QString::fromUtf8(entry.shortcut)));
        if (const char* prompt = CommandPrompt(entry.commandId)) {
          action->setStatusTip(QString::fromUtf8(prompt));
        }
        // Icons show on the tool bar but not in the menus.
        action->setIconVisibleInMenu(false);
        const int id = entry.commandId;
        // Every path to a command, including shortcuts, ends in RunCommand with the table's id.
        connect(action, &QAction::triggered, this, [this, id] { RunCommand(id); });
        actions_[id] = action;
        if (parentMenu) parentMenu->addAction(action);
        break;
      }
    }
    ++index;
  }
  // The standard key of quitting a desktop program.
  if (QAction* exit = Action(command::kExit)) exit->setShortcut(QKeySequence::Quit);
  // These platform standard keys replace whatever shortcut the table gave.
  if (QAction* all = Action(command::kSelectAll)) all->setShortcut(QKeySequence::SelectAll);
  if (QAction* add = Action(command::kNewTask)) add->setShortcut(QKeySequence::New);
  // Shortcuts that would take keys from the text boxes of dialogs work only in the list.
  for (int id :
       {command::kDelete, command::kProperties, command::kOpenFolder, command::kSelectAll}) {
    if (QAction* a = Action(id)) {
      // Both steps are needed: the context limits the shortcut to the widget holding the action,
      // and addAction makes taskList_ that widget.
      a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
      taskList_->addAction(a);
    }
  }

  for (int id : {command::kViewToolBar, command::kViewStatusBar, command::kDropZone,
                 command::kGridLines, command::kMonitorClipboard, command::kMonitorBrowser,
                 command::kShutDownWhenDone, command::kHangUpWhenDone, command::kLimitNone,
                 command::kLimitFixed, command::kLimitShare}) {
    if (QAction* a = Action(id)) a->setCheckable(true);
  }
  limitGroup_ = new QActionGroup(this);
  // The group is exclusive, so checking one limit mode unchecks the other two; UpdateToggles still
  // sets the checked one from the engine's mode.
  limitGroup_->setExclusive(true);
  for (int id : {command::kLimitNone, command::kLimitFixed, command::kLimitShare}) {
    if (QAction* a = Action(id)) limitGroup_->addAction(a);
  }
  languageGroup_ = new QActionGroup(this);
  // The group starts empty; BuildLanguageMenu adds one action per language found.
  languageGroup_->setExclusive(true);
}

void MainWindow::BuildToolBar() {
  toolBar_ = addToolBar(QStringLiteral("Kestrix"));
  toolBar_->setObjectName(QStringLiteral("toolbar"));
  toolBar_->setMovable(false);
  toolBar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  toolBar_->setIconSize(QSize(22, 22));
  for (int id : ToolBarCommands()) {
    if (id == 0) {
      toolBar_->addSeparator();
      continue;
    }
    QAction* a = Action(id);
    if (!a) continue;
    // The tool bar shows its own short texts; the menu keeps the long ones.
    auto* button = new QAction(CommandIcon(id), QString::fromUtf8(CommandButtonText(id)), this);
    button->setStatusTip(a->statusTip());
    button->setCheckable(a->isCheckable());
    // The command id in data lets ApplyLanguage fetch the button's translated text; separators
    // carry no data and read as 0.
    button->setData(id);
    // The button only triggers the menu action, so the command runs once, through RunCommand.
    connect(button, &QAction::triggered, a, [a] { a->trigger(); });
    // Check and enabled states flow one way, from the menu action to the button, whenever the menu
    // action changes.
    connect(a, &QAction::changed, button, [a, button] {
      button->setChecked(a->isChecked());
      button->setEnabled(a->isEnabled());
    });
    toolBar_->addAction(button);
  }
}

void MainWindow::BuildStatusBar() {
  limitSlider_ = new QSlider(Qt::Horizontal, this);
  limitSlider_->setFixedWidth(kPaneWideWidth);
  limitSlider_->setToolTip(QString::fromUtf8(CommandPrompt(command::kLimitFixed)));
  // Stays hidden until LimitModeChanged reports a mode that shows it.
  limitSlider_->hide();
  limitText_ = new QLabel(QStringLiteral(" "), this);
  limitText_->setFixedWidth(kPaneNarrowWidth);
  totalText_ = new QLabel(this);
  totalText_->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("0,000,000KB/s")));
  totalText_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  statusBar()->addPermanentWidget(limitSlider_);
  statusBar()->addPermanentWidget(limitText_);
  statusBar()->addPermanentWidget(totalText_);
  // The engine gets the new limit only when the slider is released; while dragging, only the text
  // pane follows.
  connect(limitSlider_, &QSlider::sliderReleased, this,
          [this] { engine_.SetBandLimit(limitSlider_->value()); });
  connect(limitSlider_, &QSlider::valueChanged, this, [this](int value) {
    // A setValue from LimitModeChanged or ShowOptions also fires valueChanged, but with the slider
    // not held the pane text is left to that caller.
    if (limitSlider_->isSliderDown()) {
      limitText_->setText(ToQString(LimitPaneText(value)));
    }
  });
}

void MainWindow::BuildTray() {
  // tray_ stays null here, and every later use of it checks for that.
  if (!wantTray_ || !QSystemTrayIcon::isSystemTrayAvailable()) return;
  tray_ = new QSystemTrayIcon(ProgramIcon(), this);
  tray_->setToolTip(QStringLiteral("Kestrix"));
  auto* menu = new QMenu(this);
  QAction* show = menu->addAction(LangText(lang::kShowMainWindow));
  connect(show, &QAction::triggered, this, &MainWindow::BringToFront);
  menu->addSeparator();
  for (int id : {command::kNewTask, command::kStartAll, command::kStopAll, 0,
                 command::kMonitorClipboard, command::kDropZone, 0, command::kExit}) {
    if (id == 0) {
      menu->addSeparator();
    } else if (QAction* a = Action(id)) {
      menu->addAction(a);
    }
  }
  tray_->setContextMenu(menu);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    // Single and double clicks toggle the window; context-menu and middle clicks are ignored.
    if (why != QSystemTrayIcon::Trigger && why != QSystemTrayIcon::DoubleClick) return;
    // A visible, unminimized window hides to the tray; a hidden or minimized one is brought
    // forward.
    if (isVisible() && !isMinimized()) {
      hide();
    } else {
      BringToFront();
    }
  });
  tray_->show();
}

void MainWindow::ConnectDropZone() {
  // The zone is null when the parts supplied none, and all drop-zone code then does nothing.
  if (!dropZone_) return;
  dropZone_->SetTransparent(settings_.GetOptionNumber(Option::kDragWindowTransparent) != 0);
  // The filter keeps the menu's check mark right however the zone is shown or hidden.
  dropZone_->installEventFilter(this);
  connect(dropZone_, &DropZone::showMainWindow, this, &MainWindow::BringToFront);
  connect(dropZone_, &DropZone::menuRequested, this, &MainWindow::DropZoneMenu);
  connect(dropZone_, &DropZone::linkDropped, this, &MainWindow::LinkDropped);
  connect(dropZone_, &DropZone::linksDropped, this, &MainWindow::LinksDropped);
}

void MainWindow::DropZoneMenu(const QPoint& at) {
  QMenu menu(this);
  QAction* show = menu.addAction(LangText(lang::kShowMainWindow));
  connect(show, &QAction::triggered, this, &MainWindow::BringToFront);
  menu.addSeparator();
  for (int id : {command::kNewTask, command::kStartAll, command::kStopAll, 0,
                 command::kMonitorClipboard, command::kMonitorBrowser}) {
    if (id == 0) {
      menu.addSeparator();
    } else if (QAction* a = Action(id)) {
      menu.addAction(a);
    }
  }
  menu.addSeparator();
  // This menu is opened from the zone itself, so toggling from here hides the zone.
  QAction* hideZone = menu.addAction(LangText(lang::kHideDropZone));
  connect(hideZone, &QAction::triggered, this, &MainWindow::ToggleDropZone);
  if (QAction* exit = Action(command::kExit)) menu.addAction(exit);
  menu.exec(at);
}

void MainWindow::ToggleDropZone() {
  if (!dropZone_) return;
  const bool show = !dropZone_->isVisible();
  dropZone_->setVisible(show);
  // The choice is stored so that the next start shows or hides the zone the same way.
  settings_.SetOptionNumber(Option::kDropZoneDisplay, show ? 1 : 0);
  UpdateToggles();
}

void MainWindow::BuildLanguageMenu() {
  if (!languageMenu_) return;
  // Languages are read from the "language" folder under the resource directory, with the stored
  // default language as the current one.
  languages_.Build(resourceDir_ / "language", settings_.GetOptionString(Option::kDefaultLanguage));
  languageMenu_->clear();
  for (const LanguageChoice& choice : languages_.Choices()) {
    QAction* a = languageMenu_->addAction(ToQString(choice.displayName));
    a->setCheckable(true);
    a->setData(choice.commandId);
    languageGroup_->addAction(a);
    const int id = choice.commandId;
    connect(a, &QAction::triggered, this, [this, id] { SelectLanguage(id); });
  }
  // With no language files the menu stays in place but is greyed out.
  languageMenu_->setEnabled(!languages_.Empty());
}

void MainWindow::FillMoveToMenu() {
  // Rebuilt each time it opens, so it follows the current tree and selection.
  moveToMenu_->clear();
  CategoryTree& tree = categories_->Tree();
  for (CategoryTree::Node node : tree.PreOrder()) {
    const int32_t number = tree.Number(node);
    // The root and the special folder hold no tasks, so they are not offered as targets.
    if (number == kCategoryRoot || number == kCategorySpecialFolder) continue;
    // Indents two spaces per level below depth 2: depth 2 gets none, depth 4 gets four spaces, and
    // shallower nodes clamp to zero.
    QString text = QString(std::max(0, tree.Depth(node) - 2) * 2, QLatin1Char(' ')) +
                   ToQString(tree.Text(node));
    QAction* a = moveToMenu_->addAction(CategoryImage(CategoryIconFor(number).closed), text);
    // An entry is disabled for the category already shown, and all entries are disabled when no
    // row is selected.
    a->setEnabled(number != taskList_->View() && !taskList_->SelectedIds().empty());
    connect(a, &QAction::triggered, this,
            [this, number] { taskList_->MoveToNode(taskList_->SelectedIds(), number); });
  }
}

void MainWindow::UpdateToggles() {
  // Check states are recomputed from their sources (widgets, settings, registry values, the
  // engine) rather than remembered.
  auto check = [this](int id, bool on) {
    if (QAction* a = Action(id)) a->setChecked(on);
  };
  check(command::kViewToolBar, toolBar_ && !toolBar_->isHidden());
  check(command::kViewStatusBar, !statusBar()->isHidden());
  check(command::kDropZone, dropZone_ && dropZone_->isVisible());
  check(command::kGridLines, taskList_->showGrid());
  check(command::kMonitorClipboard, settings_.GetOptionNumber(Option::kMonitorClipboard) != 0);
  check(command::kMonitorBrowser, registry_.MonitorIe());
  check(command::kShutDownWhenDone, settings_.GetOptionNumber(Option::kShutDownWhenDone) != 0);
  check(command::kHangUpWhenDone, settings_.GetOptionNumber(Option::kHungUpWhenDone) != 0);
  const int32_t mode = engine_.LimitView().mode;
  // The engine's modes 0, 1 and 2 map to none, fixed and share.
  check(command::kLimitNone, mode == 0);
  check(command::kLimitFixed, mode == 1);
  check(command::kLimitShare, mode == 2);
  // Start, stop and move commands act only in the download list; Download again acts only in the
  // other views.
  const bool list = taskList_->View() == kCategoryDownloadList;
  for (int id : {command::kStart, command::kStop, command::kStartAll, command::kStopAll,
                 command::kMoveTop, command::kMoveUp, command::kMoveDown, command::kMoveBottom}) {
    if (QAction* a = Action(id)) a->setEnabled(list);
  }
  if (QAction* again = Action(command::kDownloadAgain)) again->setEnabled(!list);
}

// ---- start and language ---------------------------------------------------------------------

void MainWindow::Start() {
  // The engine is opened first because the category load takes its database path and its open
  // notes are reported next.
  engine_.Open();
  // What the start found wrong with the database (damaged, repaired, put back from its
  // journal) is shown, not only written to standard error.
  for (const std::string& note : engine_.OpenMessages()) Report(ToQString(note));
  const std::string error =
      categories_->Load(std::filesystem::path(engine_.DatabasePath()), resourceDir_);
  if (!error.empty()) Report(ToQString(error));
  BuildLanguageMenu();
  if (!languages_.Empty()) SelectLanguage(languages_.CurrentId());

  // The stored speed-limit mode, as its command would set it.
  const int32_t mode = settings_.GetOptionNumber(Option::kLimitSpeedType);
  // An out-of-range stored mode falls back to 0: 3 or -1 becomes no limit.
  engine_.SetLimitMode(mode >= 0 && mode <= 2 ? mode : 0);

  RestoreGeometry();
  // Every start shows and selects the download list.
  categories_->SelectNumber(kCategoryDownloadList);
  ShowView(kCategoryDownloadList);
  ResumeTasksAtStart(engine_, registryStore_);
  UpdateToggles();
  // Until this point ClipboardChanged ignores clipboard changes.
  created_ = true;
}

void MainWindow::SelectLanguage(int commandId) {
  const LanguageMenu::Outcome outcome = languages_.Select(commandId, settings_);
  // Nothing changes when the selection did not act.
  if (!outcome.acted) return;
  for (QAction* a : languageGroup_->actions())
    a->setChecked(a->data().toInt() == languages_.CurrentId());
  // Only a newly loaded file relabels the window.
  if (outcome.loaded) ApplyLanguage();
}

void MainWindow::ApplyLanguage() {
  // Without a loaded language the built-in texts stay.
  if (!LanguageLoaded()) return;
  // Every entry is counted, as in BuildMenus, so index stays aligned with popups_.
  int index = 0;
  for (const MenuEntry& entry : MainMenuTable()) {
    if (entry.kind == MenuEntry::kCommand) {
      if (QAction* a = Action(entry.commandId)) {
        a->setText(MenuText(entry, true));
        // Status tips come from the "MenuInfo" section, keyed by the decimal command id.
        a->setStatusTip(
            ToQString(GetLangString("MenuInfo", std::to_string(entry.commandId), lang::kNotFound)));
      }
    } else if (entry.key) {
      auto it = popups_.find(index);
      if (it != popups_.end()) it->second->setTitle(MenuText(entry, true));
    }
    ++index;
  }
  for (QAction* button : toolBar_->actions()) {
    const int id = button->data().toInt();
    // Separator actions read as 0 and are skipped.
    if (id == 0) continue;
    button->setText(ToQString(GetLangString("ToolBtnName", std::to_string(id), lang::kNotFound)));
    if (QAction* a = Action(id)) button->setStatusTip(a->statusTip());
  }
  taskList_->Relabel(true);
  auto tab = [](const LanguageKey& key) {
    return ToQString(GetLangString(key.section, key.key, lang::kNotFound));
  };
  lowerTabs_->setTabText(0, tab(lang::kTabThreads));
  lowerTabs_->setTabText(1, tab(lang::kTabBlockMap));
  lowerTabs_->setTabText(2, tab(lang::kTabGraph));
  threads_->Relabel();
  categories_->Relabel();
  // The scheduler receives the queue and downloading words in the new language.
  engine_.GetScheduler().SetWords(GetLangString(lang::kQueueWord),
                                  GetLangString(lang::kDownloadingWord));
  limitSlider_->setToolTip(Action(command::kLimitFixed)->statusTip());
  // The new texts change the tool bar's width, so its style is chosen again.
  FitToolBar();
}

// ---- geometry -------------------------------------------------------------------------------

void MainWindow::RestoreGeometry() {
  const WindowGeometry g = registry_.Geometry();
  // The window's place is stored when it closes; before that the stored sizes are the
  // defaults, made for screens of another time.
  const bool placed =
      g.fromStore && registryStore_.Has(RegistryStore::kProgramKey, registry::kMainFormWidth);
  int leftWidth = g.panes.leftWidth;
  // Until the user sizes the tree, it is wide enough for its names.
  if (!placed) leftWidth = std::max(leftWidth, categories_->NamesWidth() + 24);
  horizontal_->setSizes({leftWidth, g.panes.topWidth});
  vertical_->setSizes({g.panes.topHeight, g.panes.bottomHeight});
  if (!placed) {
    SizeFirstWindow();
    return;
  }
  QRect rect(g.window.left, g.window.top, g.window.width, g.window.height);
  // A window stored on a screen that is gone comes back on the primary one.
  bool visible = false;
  for (QScreen* screen : QGuiApplication::screens()) {
    // Any overlap with any screen's available area counts as visible.
    if (screen->availableGeometry().intersects(rect)) visible = true;
  }
  if (!visible && QGuiApplication::primaryScreen()) {
    // Only the corner moves; the stored size is kept.
    rect.moveTopLeft(QGuiApplication::primaryScreen()->availableGeometry().topLeft());
  }
  resize(rect.size());
  move(rect.topLeft());
}

void MainWindow::SizeFirstWindow() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const QRect room = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  // Three quarters of the screen, and at least what the tool bar needs to show every button.
  const int width =
      std::min(room.width(), std::max(room.width() * 3 / 4, toolBar_->sizeHint().width() + 24));
  const int height = std::min(room.height(), std::max(room.height() * 3 / 4, 500));
  resize(width, height);
  move(room.center() - QPoint(width / 2, height / 2));
  // The list gets the larger part of the height.
  vertical_->setSizes({height * 3 / 5, height * 2 / 5});
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  FitToolBar();
}

void MainWindow::FitToolBar() {
  if (!toolBar_) return;
  // The style is reset to text-under-icon first so that sizeHint measures the wide form; icon-only
  // is used only when the window is narrower than that.
  toolBar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  const bool fits = width() >= toolBar_->sizeHint().width();
  if (!fits) toolBar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // SaveGeometry relies on this flag, so a run that stayed in the tray never stores the geometry
  // of a window it never showed.
  shown_ = true;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == dropZone_ && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
    if (QAction* a = Action(command::kDropZone)) a->setChecked(event->type() == QEvent::Show);
  }
  // The event is never consumed; the zone still handles its own shows and hides.
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::SaveGeometry() {
  if (!shown_) return;
  PaneSizes panes;
  panes.leftWidth = categories_->width();
  panes.leftHeight = categories_->height();
  panes.topWidth = taskList_->width();
  panes.topHeight = taskList_->height();
  panes.bottomWidth = lowerTabs_->width();
  panes.bottomHeight = lowerTabs_->height();
  // normalGeometry gives the unmaximized size of a visible window; a hidden one uses geometry.
  const QRect normal = isVisible() ? normalGeometry() : geometry();
  // move() places the frame, normalGeometry() is the inside: the frame's corner is stored, or
  // every restart would put the window a title bar lower.
  const QPoint frame = geometry().topLeft() - frameGeometry().topLeft();
  WindowPlacement placement;
  // Example: an inside corner at (10, 40) with the frame corner at (10, 10) gives a frame offset
  // of (0, 30) and a stored top of 10.
  placement.left = normal.left() - frame.x();
  placement.top = normal.top() - frame.y();
  placement.width = normal.width();
  placement.height = normal.height();
  registry_.SetGeometry(panes, placement);
}

// ---- views ----------------------------------------------------------------------------------

void MainWindow::ShowView(int32_t number) {
  // These category nodes list no tasks.
  if (number == kCategoryRoot || number == kCategorySpecialFolder) return;
  taskList_->Refill(number);
  // A fresh view has no row chosen: the thread view and the block map follow the next choice.
  engine_.SelectTask(0);
  // A new view changes which commands apply, so the toggles are refreshed.
  UpdateToggles();
}

void MainWindow::ClearTaskViews() {
  threads_->ShowTask(nullptr);
  blockMap_->Clear();
}

void MainWindow::Report(const QString& text) {
  DialogMessage message;
  message.text = text;
  message.topmost = true;
  messages_(message);
}

// ---- commands -------------------------------------------------------------------------------

void MainWindow::RunCommand(int commandId) {
  switch (commandId) {
    case command::kNewTask:
      ShowNewTask();
      break;
    case command::kBatch:
      ShowBatch();
      break;
    case command::kExit:
      // close() passes through closeEvent, which asks first when downloads are running.
      close();
      break;
    case command::kStart:
      taskList_->StartSelected();
      break;
    case command::kStop:
      taskList_->StopSelected();
      break;
    case command::kStartAll:
      taskList_->StartAll();
      break;
    case command::kStopAll:
      taskList_->StopAll();
      break;
    case command::kDelete:
      taskList_->DeleteSelected();
      break;
    case command::kDownloadAgain:
      taskList_->DownloadAgain();
      break;
    case command::kProperties:
      taskList_->Properties();
      break;
    case command::kComment:
      taskList_->EditComment();
      break;
    case command::kOpenFolder:
      taskList_->OpenFolder();
      break;
    case command::kOpenFile:
      taskList_->OpenFile();
      break;
    case command::kCopyAddress:
      taskList_->CopyAddress();
      break;
    case command::kOpenDatabase:
      ShowOpenDatabase();
      break;
    case command::kSaveDatabaseAs:
      ShowSaveDatabaseAs();
      break;
    case command::kMoveTop:
      taskList_->MoveToTop();
      break;
    case command::kMoveUp:
      taskList_->MoveUp();
      break;
    case command::kMoveDown:
      taskList_->MoveDown();
      break;
    case command::kMoveBottom:
      taskList_->MoveToBottom();
      break;
    case command::kSelectAll:
      taskList_->SelectAllRows();
      break;
    case command::kInvertSelection:
      taskList_->InvertSelection();
      break;
    case command::kGridLines:
      taskList_->ToggleGridLines();
      break;
    case command::kViewToolBar:
      // The bar is toggled by reading its current hidden state.
      toolBar_->setVisible(toolBar_->isHidden());
      break;
    case command::kViewStatusBar:
      statusBar()->setVisible(statusBar()->isHidden());
      break;
    case command::kDropZone:
      ToggleDropZone();
      break;
    case command::kOptions:
      ShowOptions();
      break;
    case command::kProxyManager:
      ShowProxyManager();
      break;
    case command::kMonitorClipboard:
      ToggleMonitorClipboard(settings_);
      break;
    case command::kMonitorBrowser:
      registry_.ToggleMonitorIe();
      break;
    case command::kShutDownWhenDone:
      // The inverse of the stored option is passed, so each use flips it.
      engine_.SetShutDownWhenDone(settings_.GetOptionNumber(Option::kShutDownWhenDone) == 0);
      break;
    case command::kHangUpWhenDone:
      engine_.SetHangUpWhenDone(settings_.GetOptionNumber(Option::kHungUpWhenDone) == 0);
      break;
    case command::kLimitNone:
      engine_.SetLimitMode(0);
      break;
    case command::kLimitFixed:
      engine_.SetLimitMode(1);
      break;
    case command::kLimitShare:
      engine_.SetLimitMode(2);
      break;
    case command::kNewCategoryBelow:
      categories_->NewCategoryBelowSelected();
      break;
    case command::kNewCategoryBeside:
      categories_->NewCategoryBesideSelected();
      break;
    case command::kDeleteCategory:
      categories_->DeleteSelected();
      break;
    case command::kCategoryProperties:
      ShowCategoryProperties();
      break;
    case command::kHelp:
      ShowHelp();
      break;
    case command::kCheckUpdate:
      ShowUpdate();
      break;
    case command::kFixMedia:
      ShowFixMedia();
      break;
    case command::kAbout:
      ShowAbout();
      break;
    default:
      break;
  }
  // Runs after every command, so check marks and enabled states follow whatever the command
  // changed.
  UpdateToggles();
}

NewTaskContext MainWindow::MakeContext() {
  // Built on each call, so it reflects the current settings and category tree.
  return MakeNewTaskContext(settings_, categories_->Tree(), profileDir_);
}

void MainWindow::ShowNewTask() {
  NewTaskRequest request;
  // An address on the clipboard fills the box, as a convenience.
  const QString text = QApplication::clipboard()->text().trimmed();
  // Only the first eight characters go to the scheme test, and only the first line becomes the
  // address.
  if (PassesSchemeTest(ToStd(text.left(8)))) request.address = ToStd(text.section('\n', 0, 0));
  ShowNewTaskDialog(request, nullptr);
}

void MainWindow::ShowBatch() {
  BatchDialog dialog(engine_, BatchConfirm(this, MakeContext()), this);
  dialog.exec();
}

void MainWindow::ShowOptions() {
  OptionsDialog dialog(settings_, registryStore_, profileDir_, this);
  if (dialog.exec() != QDialog::Accepted) return;
  const OptionsOutcome& outcome = dialog.Outcome();
  // After an accepted dialog each view re-reads its options; a cancelled dialog changes nothing
  // here.
  threads_->ReadColors(settings_);
  graph_->ReadOptions(settings_);
  blockMap_->Configure(settings_.GetOptionNumber(Option::kBlockSize),
                       settings_.GetOptionNumber(Option::kBlockBackColor),
                       ToQString(settings_.GetOptionString(Option::kBlockImageFileName)));
  taskList_->SetDisplayInKb(settings_.GetOptionNumber(Option::kDisplayInKb) != 0);
  if (dropZone_) {
    dropZone_->SetTransparent(settings_.GetOptionNumber(Option::kDragWindowTransparent) != 0);
  }
  // The slider is reconfigured only in fixed mode, and the top of its range never drops below the
  // bottom.
  if (engine_.LimitView().mode == 1) {
    limitSlider_->setRange(outcome.sliderMin, std::max(outcome.sliderMin, outcome.sliderMax));
    limitSlider_->setValue(outcome.sliderPosition);
    if (outcome.paneTextSet) limitText_->setText(ToQString(outcome.paneText));
    // Mode 1 is set again once the slider has its new range and position.
    engine_.SetLimitMode(1);
  }
}

void MainWindow::ShowProxyManager() {
  ProxyManagerDialog dialog(profileDir_, settings_, &registryStore_, this);
  dialog.exec();
}

void MainWindow::ShowHelp() {
  ShowCommandLineHelp(this);
}

void MainWindow::ShowAbout() {
  AboutDialog dialog(this);
  dialog.exec();
}

void MainWindow::ShowUpdate() {
  std::string site = registryStore_.GetString(RegistryStore::kProgramKey, kUpdateAddressValue,
                                              kDefaultUpdateAddress);
  UpdateDialog dialog(site, this);
  dialog.exec();
}

void MainWindow::ShowFixMedia() {
  FixDialog dialog(ModalMessages(this), FixDialog::FileDialogPicker(), this);
  dialog.exec();
}

void MainWindow::ShowCategoryProperties() {
  const CategoryTree::Node node = categories_->SelectedNode();
  // Nothing happens without a selected node.
  if (node == CategoryTree::kNone) return;
  const CategoryFiles files = CurrentCategoryFiles(settings_);
  CategoryPropertiesDialog dialog(categories_->Tree(), node, categories_->TreeFile(), files.dirs,
                                  this);
  // The tree view is rebuilt only after an accepted dialog.
  if (dialog.exec() == QDialog::Accepted) categories_->Rebuild();
}

// ---- engine reports -------------------------------------------------------------------------

void MainWindow::TaskAdded(const std::shared_ptr<Task>& task, int) {
  taskList_->TaskAdded(task);
  // The task the lower pane shows is the highlighted one.
  if (task == engine_.SelectedTask() && taskList_->CurrentRow() < 0) {
    taskList_->SelectRow(taskList_->Model().RowOf(task->id));
  }
  // A failure of an earlier run was told then.
  if (task->state.load() == kStateFailed) failureShown_.insert(task->id);
}

void MainWindow::TaskRemoved(const std::shared_ptr<Task>& task) {
  taskList_->TaskRemoved(task);
  // The lower pane is cleared when it shows the removed task.
  if (threads_->ShownTask() == task) ClearTaskViews();
}

void MainWindow::RowChanged(const std::shared_ptr<Task>& task) {
  taskList_->RowChanged(task);
  // failureShown_ holds the ids whose failure was already told. Leaving the failed state removes
  // the id, so a later failure is told again, and insert().second is true only for the first
  // report of each failure.
  if (task->state.load() != kStateFailed) {
    failureShown_.erase(task->id);
  } else if (failureShown_.insert(task->id).second) {
    if (RefusedCertificateOf(*task, trust_)) {
      // The question waits until the engine's report is over: a modal box inside it would
      // run the engine's timer within its own pass.
      QTimer::singleShot(0, this, [this, id = task->id] { certificates_->TaskFailed(id); });
    } else {
      // A failure without a refused certificate goes straight to the desktop notice, with no final
      // path.
      NotifyEnded(*task, {}, true);
    }
  }
}

void MainWindow::TaskFinished(const std::shared_ptr<Task>& task, const std::string& finalPath) {
  taskList_->TaskFinished(*task);
  // A finished task is announced together with its final path.
  NotifyEnded(*task, finalPath, false);
}

void MainWindow::LogLine(const std::shared_ptr<Task>& task,
                         const std::shared_ptr<ConnectionRecord>& connection) {
  threads_->LogLineAdded(task, connection);
}

void MainWindow::ConnectionsChanged(const std::shared_ptr<Task>& task) {
  threads_->ConnectionsChanged(task);
}

void MainWindow::SelectionChanged(const std::shared_ptr<Task>& task) {
  // The lower pane shows the row the user highlighted. A task the engine chose by itself (a
  // new one that starts at once) takes the pane only while no row is highlighted.
  if (task && taskList_->View() == kCategoryDownloadList) {
    // Example: if the user highlights task 7 while the engine reports task 9, which it started
    // itself, the engine is pointed back to 7 and the pane is left as it is. A highlighted id of 0
    // (no row) or one the engine no longer finds lets the report through.
    const int32_t highlighted = taskList_->Model().IdAt(taskList_->CurrentRow());
    if (highlighted != 0 && highlighted != task->id && engine_.FindTask(highlighted)) {
      engine_.SelectTask(highlighted);
      return;
    }
  }
  // A null task clears the thread view and the map.
  threads_->ShowTask(task);
  blockMap_->Clear();
  // A task that does not run gets its map from its stored positions once.
  if (task) {
    BlockMapSnapshot snapshot;
    snapshot.taskId = task->id;
    snapshot.totalSize = task->totalSize.load();
    const SegmentLayout layout = task->segments.Copy();
    snapshot.segmentCount = layout.count;
    for (int i = 0; i < kMaxSegments; ++i) {
      // A segment whose live position lags behind its start is drawn from its start.
      snapshot.livePositions[i] = std::max(layout.live[i], layout.start[i]);
    }
    snapshot.segmentEnds = layout.end;
    blockMap_->SetSnapshot(snapshot);
  }
}

void MainWindow::BlockMap(const BlockMapSnapshot& snapshot) {
  // Only what can be seen is drawn: the map stays as it is while its tab is hidden.
  if (taskList_->View() != kCategoryDownloadList) return;
  if (!blockMap_->isVisible()) return;
  blockMap_->SetSnapshot(snapshot);
}

void MainWindow::TrayText(const std::string& text) {
  if (tray_) tray_->setToolTip(ToQString(text));
}

void MainWindow::SecondEnded(int64_t total) {
  // The bytes of the second that ended are what the graph and the status bar show.
  graph_->AddSample(total);
  // The second's byte total is shown as a speed in the status bar.
  totalText_->setText(ToQString(SpeedText(total, false)));
  threads_->RefreshConnections();
}

void MainWindow::DropZone(const std::string& progressText, const std::string& tooltip,
                          bool anyRunning) {
  if (dropZone_) dropZone_->SetProgress(progressText, tooltip, anyRunning);
}

bool MainWindow::ConfirmNewTask(const std::string& address, const std::string& referrer) {
  ShowNewTaskDialog(MakeNewTaskRequest(address, referrer, ""), nullptr);
  // Returns true whether or not the dialog was accepted.
  return true;
}

void MainWindow::ShutdownRequested() {
  const bool yes = ConfirmShutdown(this);
  engine_.ConfirmShutdown(yes);
  // The close is deferred to the next loop pass, so the engine's report finishes first.
  if (yes) QTimer::singleShot(0, this, [this] { close(); });
}

void MainWindow::LimitModeChanged(const LimitModeView& view) {
  limitSlider_->setVisible(view.sliderShown);
  if (view.sliderShown) {
    limitSlider_->setRange(view.sliderMin, std::max(view.sliderMin, view.sliderMax));
    // The position is not moved under a slider the user is holding.
    if (!limitSlider_->isSliderDown()) limitSlider_->setValue(view.sliderPosition);
  }
  const int width = view.paneWidth;
  limitSlider_->setFixedWidth(width);
  // The text pane keeps room for its text whatever the pane's nominal width.
  limitText_->setFixedWidth(std::max(
      width,
      view.sliderShown ? fontMetrics().horizontalAdvance(ToQString(view.paneText)) + 8 : width));
  limitText_->setText(ToQString(view.paneText));
  UpdateToggles();
}

QString MainWindow::StatusPaneText(int pane) const {
  // Pane 2 is the limit text; every other pane reports empty text.
  return pane == 2 ? limitText_->text() : QString();
}

int MainWindow::StatusPaneWidth(int pane) const {
  // Pane 1 is the slider and pane 2 the text; the fixed widths make maximumWidth the width that
  // was set, and other panes report 0.
  if (pane == 1) return limitSlider_->maximumWidth();
  if (pane == 2) return limitText_->maximumWidth();
  return 0;
}

bool MainWindow::LimitSliderShown() const {
  return !limitSlider_->isHidden();
}

// ---- TaskViewHost ---------------------------------------------------------------------------

std::optional<int> MainWindow::AskDeleteFlags() {
  const int flags = kestrix::AskDeleteFlags(settings_, this);
  // Zero flags means the question was declined.
  if (flags == 0) return std::nullopt;
  return flags;
}

QMessageBox::StandardButton MainWindow::Ask(const DialogMessage& message) {
  return messages_(message);
}

bool MainWindow::EditProperties(Task& task) {
  NewTaskDialog dialog(MakeContext(), this, NewTaskDialog::Mode::kProperties);
  dialog.SetTask(task);
  // The task is changed only when the dialog is accepted.
  if (dialog.exec() != QDialog::Accepted) return false;
  dialog.ApplyTo(task);
  return true;
}

std::optional<std::string> MainWindow::EditComment(const std::string& comment) {
  bool ok = false;
  const QString text = QInputDialog::getText(
      this, QStringLiteral("Kestrix"),
      Action(command::kComment)->text().remove(QLatin1Char('&')).remove(QStringLiteral("...")),
      QLineEdit::Normal, ToQString(comment), &ok);
  // Cancel gives nullopt; accepted text is trimmed, so input of only spaces gives an empty
  // comment.
  if (!ok) return std::nullopt;
  return ToStd(text.trimmed());
}

std::string MainWindow::CategoryFolder(int32_t category) {
  // The settings are read on each call, so a changed folder option applies at once.
  return GetCategoryDir(categories_->Tree(), category, CurrentCategoryFiles(settings_).dirs);
}

// ---- hand-over ------------------------------------------------------------------------------

void MainWindow::BringToFront() {
  // showNormal also undoes minimizing before the window is raised.
  if (isHidden() || isMinimized()) showNormal();
  raise();
  activateWindow();
}

bool MainWindow::ShowNewTaskDialog(const NewTaskRequest& request, NewTaskForm* accepted) {
  NewTaskDialog dialog(MakeContext(), this);
  dialog.SetRequest(request);
  // The dialog stays on top when the main window is hidden, as when it is opened from the tray,
  // the drop zone or a hand-over.
  dialog.setWindowFlag(Qt::WindowStaysOnTopHint, isHidden());
  if (dialog.exec() != QDialog::Accepted) return false;
  // The form is copied out before the task is taken.
  if (accepted) *accepted = dialog.Form();
  std::unique_ptr<Task> task = dialog.TakeTask();
  if (!task) return false;
  // The browser's cookie and user agent travel with the task; the dialog does not set them.
  task->browserCookie = request.cookie;
  task->browserUserAgent = request.userAgent;
  // Returns true only when the engine accepted the task.
  return engine_.AddTask(*task) != nullptr;
}

bool MainWindow::AcceptNewTask(const NewTaskRequest& request) {
  NewTaskContext context = MakeContext();
  // No dialog here: a default form is built from the address, the referrer and the current
  // folders, plus the request's comment.
  NewTaskForm form =
      DefaultNewTaskForm(request.address, request.referrer, settings_, context.folders);
  form.comment = request.comment;
  return AddTask(form, &request);
}

bool MainWindow::AddTaskFromForm(const NewTaskForm& form) {
  return AddTask(form, nullptr);
}

bool MainWindow::AddTask(const NewTaskForm& form, const NewTaskRequest* browserRequest) {
  NewTaskContext context = MakeContext();
  NewTaskResult result = TemplateFromForm(form, context.folders);
  // A failed template is reported when it carries a message; either way nothing is added.
  if (!result.ok()) {
    if (!result.message.empty()) Report(ToQString(ShownMessage(result.message)));
    return false;
  }
  if (browserRequest) {
    // Only requests that came from the browser side carry a cookie and user agent.
    result.task->browserCookie = browserRequest->cookie;
    result.task->browserUserAgent = browserRequest->userAgent;
  }
  return engine_.AddTask(*result.task) != nullptr;
}

void MainWindow::ShowLinkList(const LinkList& list) {
  LinkListDialog dialog(list, *this, this);
  dialog.exec();
}

bool MainWindow::AskYesNo(const std::string& text) {
  DialogMessage question;
  question.text = ToQString(text);
  question.buttons = QMessageBox::Yes | QMessageBox::No;
  question.icon = QMessageBox::Question;
  question.topmost = true;
  return messages_(question) == QMessageBox::Yes;
}

void MainWindow::LinkDropped(const QString& address, const QString& referrer, const QString& text) {
  BringToFront();
  const NewTaskRequest request = MakeNewTaskRequest(ToStd(address), ToStd(referrer), ToStd(text));
  // The confirm option decides between showing the dialog and adding the task at once.
  if (settings_.GetOptionNumber(Option::kMonitorDownloadConfirm) != 0) {
    ShowNewTaskDialog(request, nullptr);
  } else {
    AcceptNewTask(request);
  }
}

void MainWindow::LinksDropped(const QString& page, const std::vector<HarvestedLink>& links) {
  // The list travels through the hand-over file as from the browser side.
  std::vector<std::string> lines{ToStd(page)};
  for (const HarvestedLink& link : links) {
    lines.push_back(link.address);
    lines.push_back(link.text);
  }
  std::string error;
  if (!WriteHandoverFile(lines, &error)) {
    Report(ToQString(error));
    return;
  }
  // The list message is added only after the file was written.
  handover_->AddListMessage();
}

void MainWindow::ClipboardChanged(const QString& text) {
  // Clipboard changes are ignored before Start has finished and while clipboard monitoring is off.
  if (!created_ || settings_.GetOptionNumber(Option::kMonitorClipboard) == 0) return;
  std::optional<std::string> address =
      TestClipboardText(ToStd(text), registry_.FileType(), KnownToEngine(engine_));
  if (!address) return;
  BringToFront();
  ShowNewTaskDialog(MakeNewTaskRequest(*address, "", ""), nullptr);
}

// ---- closing --------------------------------------------------------------------------------

bool MainWindow::CloseMainWindow(bool ask) {
  // The close runs at most once; later calls report success without doing anything.
  if (closed_) return true;
  // The question is asked only when requested and downloads are running; answering No leaves the
  // window open.
  if (ask && engine_.RunningCount() > 0) {
    DialogMessage question;
    question.text = LangText(lang::kMsgJobsRunning);
    question.buttons = QMessageBox::Yes | QMessageBox::No;
    question.icon = QMessageBox::Question;
    if (messages_(question) != QMessageBox::Yes) return false;
  }
  closed_ = true;
  // The geometry is saved before the engine closes, and the tray icon is hidden afterwards.
  SaveGeometry();
  engine_.Close();
  if (tray_) tray_->hide();
  return true;
}

void MainWindow::QuitWithoutAsking() {
  // closing_ makes the closeEvent that quitting may bring skip its question.
  closing_ = true;
  CloseMainWindow(false);
  // quit emits aboutToQuit, which main connects back here; on that second call CloseMainWindow
  // returns at once because closed_ is set.
  QApplication::quit();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // A refused question ignores the event, so the window stays open.
  if (!CloseMainWindow(!closing_)) {
    event->ignore();
    return;
  }
  event->accept();
  // main turned off quitting when the last window closes, so an accepted close quits explicitly.
  QApplication::quit();
}

}  // namespace kestrix
