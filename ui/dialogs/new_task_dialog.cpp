/*
 * Builds the new-task and task-properties dialog, whose boxes mirror the fields of a NewTaskForm.
 * SetRequest fills the form from the settings' defaults and SetTask fills it from an existing
 * task. Both go through SetForm, which also records the name and folder it wrote, so AddressEdited
 * and CategoryChanged can keep updating those boxes until the user types over them. Form reads the
 * boxes back, and Evaluate, accept, ApplyTo and SaveAsDefaults all work from it. In properties
 * mode accept checks only the address length; in the other modes it keeps a template for TakeTask
 * only when the accepting rules pass.
 */
#include "ui/dialogs/new_task_dialog.h"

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
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/language_keys.h"
#include "core/settings.h"
#include "net/proxy_list.h"

namespace kestrix {
namespace {

// The login fields of a task hold 63 bytes and a NUL.
constexpr int kMaxLoginChars = 63;

// A titled proxy shows its title; otherwise the label is server:port, so a server named proxy on
// port 8080 shows as proxy:8080.
QString ProxyLabel(const ProxyRecord& proxy) {
  if (!proxy.title.empty()) return ToQString(proxy.title.view());
  return ToQString(proxy.server.view()) + ':' + QString::number(proxy.port);
}

// A label with a buddy moves focus to that box when its key is pressed.
QLabel* BuddyLabel(int id, QWidget* buddy) {
  auto* label = Tagged(new QLabel, id);
  label->setBuddy(buddy);
  return label;
}

}  // namespace

NewTaskContext MakeNewTaskContext(Settings& settings, const CategoryTree& tree,
                                  const std::filesystem::path& profileDir) {
  NewTaskContext context;
  context.settings = &settings;
  // categoryFolder maps a category number to that category's folder; CategoryChanged and
  // SaveAsDefaults use it later.
  context.folders.categoryFolder = CategoryFolderLookup(tree, profileDir);
  // The result of the read is not checked, so the context is built whatever ReadProxyFile reports.
  ReadProxyFile(ProxyFilePath(profileDir), &context.proxies);
  context.categories = CategoryChoices(tree);
  return context;
}

ConfirmNewTask ModalNewTaskDialog(QWidget* parent, NewTaskContext context, bool batch) {
  // QPointer becomes null if the parent is destroyed before the callback runs, and the dialog then
  // opens without a parent.
  QPointer<QWidget> owner(parent);
  // The context is moved into the callback and copied into each dialog it opens. Each call shows
  // one modal dialog and returns its template, or null when the dialog is cancelled.
  return [owner, context = std::move(context), batch](const NewTaskRequest& request) {
    NewTaskDialog dialog(context, owner.data(),
                         batch ? NewTaskDialog::Mode::kBatch : NewTaskDialog::Mode::kNew);
    dialog.SetRequest(request);
    std::unique_ptr<Task> task;
    if (dialog.exec() == QDialog::Accepted) task = dialog.TakeTask();
    return task;
  };
}

NewTaskDialog::NewTaskDialog(NewTaskContext context, QWidget* parent, Mode mode)
    : QDialog(parent), context_(std::move(context)), mode_(mode) {
  // Messages appear modally over this dialog unless SetMessageHandler replaces the handler.
  messages_ = ModalMessages(this);
  Build();
  LabelDialog(this, mode_ == Mode::kProperties ? dialog_id::kTaskProperties : dialog_id::kNewTask);
  // The lists are filled before SetRequest, because SetForm selects a proxy and a category by
  // number among their entries.
  FillProxies();
  FillCategories();
  // Properties mode waits for SetTask; the other modes start from the defaults for an empty
  // request.
  if (context_.settings != nullptr && mode_ != Mode::kProperties) SetRequest({});
}

NewTaskDialog::~NewTaskDialog() = default;

void NewTaskDialog::Build() {
  setModal(true);
  address_ = new QLineEdit;
  // In batch mode the address comes from the batch and cannot be changed.
  address_->setReadOnly(mode_ == Mode::kBatch);
  address_->setMinimumWidth(420);
  referrer_ = new QLineEdit;
  category_ = new QComboBox;
  folder_ = new QLineEdit;
  browse_ = Tagged(new QPushButton, control_id::kBrowse);
  browse_->setAutoDefault(false);
  name_ = new QLineEdit;
  connections_ = new QSpinBox;
  // kMaxSegments bounds the connection count here, in SetForm and in ApplyTo.
  connections_->setRange(1, kMaxSegments);
  comment_ = new QLineEdit;
  proxy_ = new QComboBox;
  login_ = Tagged(new QCheckBox, control_id::kLoginCheck);
  user_ = new QLineEdit;
  user_->setMaxLength(kMaxLoginChars);
  password_ = new QLineEdit;
  password_->setMaxLength(kMaxLoginChars);
  password_->setEchoMode(QLineEdit::Password);
  start_ = Tagged(new QCheckBox, control_id::kStartCheck);
  play_ = Tagged(new QCheckBox, control_id::kPlayCheck);
  saveDefaults_ = Tagged(new QPushButton, control_id::kSaveDefaults);
  saveDefaults_->setAutoDefault(false);
  // Hidden in properties mode, so the defaults can only be saved from the new-task form.
  saveDefaults_->setVisible(mode_ != Mode::kProperties);
  address_->setObjectName("address");
  name_->setObjectName("name");
  folder_->setObjectName("folder");
  category_->setObjectName("category");

  auto* grid = new QGridLayout;
  // row advances after the last widget of each line. Its columns are label, box, and, on shared
  // lines, a second label and box.
  int row = 0;
  grid->addWidget(BuddyLabel(control_id::kAddressLabel, address_), row, 0);
  grid->addWidget(address_, row++, 1, 1, 3);
  grid->addWidget(BuddyLabel(control_id::kReferrerLabel, referrer_), row, 0);
  grid->addWidget(referrer_, row++, 1, 1, 3);
  grid->addWidget(BuddyLabel(control_id::kCategoryLabel, category_), row, 0);
  grid->addWidget(category_, row++, 1, 1, 3);
  grid->addWidget(BuddyLabel(control_id::kFolderLabel, folder_), row, 0);
  grid->addWidget(folder_, row, 1, 1, 2);
  grid->addWidget(browse_, row++, 3);
  grid->addWidget(BuddyLabel(control_id::kNameLabel, name_), row, 0);
  grid->addWidget(name_, row++, 1, 1, 3);
  grid->addWidget(BuddyLabel(control_id::kConnectionsLabel, connections_), row, 0);
  grid->addWidget(connections_, row, 1);
  grid->addWidget(BuddyLabel(control_id::kProxyLabel, proxy_), row, 2);
  grid->addWidget(proxy_, row++, 3);
  grid->addWidget(BuddyLabel(control_id::kCommentLabel, comment_), row, 0);
  grid->addWidget(comment_, row++, 1, 1, 3);
  grid->addWidget(login_, row++, 0, 1, 4);
  grid->addWidget(BuddyLabel(control_id::kUserLabel, user_), row, 0);
  grid->addWidget(user_, row, 1);
  grid->addWidget(BuddyLabel(control_id::kPasswordLabel, password_), row, 2);
  grid->addWidget(password_, row++, 3);
  grid->addWidget(start_, row, 0, 1, 2);
  grid->addWidget(play_, row++, 2, 1, 2);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);

  auto* buttons = new QDialogButtonBox;
  auto* ok = Tagged(buttons->addButton(QDialogButtonBox::Ok), control_id::kOk);
  Tagged(buttons->addButton(QDialogButtonBox::Cancel), control_id::kCancel);
  ok->setDefault(true);
  // With ResetRole the button triggers neither accepted nor rejected; only its own clicked handler
  // runs.
  buttons->addButton(saveDefaults_, QDialogButtonBox::ResetRole);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(grid);
  layout->addWidget(buttons);

  connect(buttons, &QDialogButtonBox::accepted, this, &NewTaskDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &NewTaskDialog::reject);
  connect(address_, &QLineEdit::textEdited, this, &NewTaskDialog::AddressEdited);
  // SelectCategory and FillCategories block this signal, so only the user's choices reach
  // CategoryChanged.
  connect(category_, &QComboBox::currentIndexChanged, this, &NewTaskDialog::CategoryChanged);
  connect(login_, &QCheckBox::toggled, this, &NewTaskDialog::LoginToggled);
  connect(browse_, &QPushButton::clicked, this, &NewTaskDialog::Browse);
  // The bool result of SaveAsDefaults is dropped here, so a failed write shows nothing.
  connect(saveDefaults_, &QPushButton::clicked, this, [this] { SaveAsDefaults(); });
}

void NewTaskDialog::FillProxies() {
  proxy_->clear();
  // Each entry's data is its proxy number: 0 for a direct connection, then 1, 2 and so on in file
  // order, matching proxy n being entry n - 1.
  proxy_->addItem(ControlText(control_id::kDirectConnectionText), 0);
  int number = 0;
  for (const ProxyRecord& proxy : context_.proxies) proxy_->addItem(ProxyLabel(proxy), ++number);
}

void NewTaskDialog::FillCategories() {
  // Blocked so that filling the list does not run CategoryChanged on a partial list.
  QSignalBlocker quiet(category_);
  category_->clear();
  // top ends as the shallowest depth seen, so those categories get no indent.
  int top = 0;
  for (const CategoryChoice& choice : context_.categories) {
    top = top == 0 ? choice.depth : std::min(top, choice.depth);
  }
  for (const CategoryChoice& choice : context_.categories) {
    // Two spaces per level below top: with top at 1, a choice at depth 3 gets four spaces.
    const QString indent(2 * (choice.depth - top), QChar(' '));
    category_->addItem(indent + ToQString(choice.text), choice.number);
  }
}

void NewTaskDialog::SelectCategory(int number) {
  QSignalBlocker quiet(category_);
  int index = category_->findData(number);
  if (index < 0) {
    // A number the tree does not list (a task of a category deleted since): keep it.
    category_->addItem(QString::number(number), number);
    // The added entry shows only the number, and it becomes the selected one.
    index = category_->count() - 1;
  }
  category_->setCurrentIndex(index);
}

void NewTaskDialog::SelectProxy(int number) {
  int index = proxy_->findData(number);
  if (index < 0 && number > 0) {
    // A task whose proxy number lies beyond the list keeps its number rather than turning
    // into a direct connection.
    proxy_->addItem(QString::number(number), number);
    index = proxy_->count() - 1;
  }
  // For numbers of 0 or below that find no entry, std::max turns the missing index (-1) into entry
  // 0, the direct connection.
  proxy_->setCurrentIndex(std::max(index, 0));
}

int NewTaskDialog::SelectedCategory() const {
  const QVariant data = category_->currentData();
  // An empty list has no current data, so the category falls back to kCategoryDownloaded.
  return data.isValid() ? data.toInt() : kCategoryDownloaded;
}

void NewTaskDialog::SetRequest(const NewTaskRequest& request) {
  // Without settings there are no defaults to apply, so the boxes keep their contents.
  if (context_.settings == nullptr) return;
  NewTaskForm form =
      DefaultNewTaskForm(request.address, request.referrer, *context_.settings, context_.folders);
  // The request's comment replaces whatever comment the defaults produced.
  form.comment = request.comment;
  SetForm(form);
}

void NewTaskDialog::SetForm(const NewTaskForm& form) {
  address_->setText(ToQString(form.address));
  referrer_->setText(ToQString(form.referrer));
  SelectCategory(form.category);
  folder_->setText(ToQString(form.folder));
  name_->setText(ToQString(form.name));
  // Out-of-range counts are clamped: 0 shows as 1, and anything above kMaxSegments shows as
  // kMaxSegments.
  connections_->setValue(std::clamp(form.connections, 1, kMaxSegments));
  comment_->setText(ToQString(form.comment));
  SelectProxy(form.proxyIndex);
  login_->setChecked(form.login != 0);
  user_->setText(ToQString(form.user));
  password_->setText(ToQString(form.password));
  start_->setChecked(form.startStyle != 0);
  play_->setChecked(form.play);
  // Recording what was just written lets AddressEdited and CategoryChanged tell untouched boxes
  // from typed ones.
  derivedName_ = name_->text();
  derivedFolder_ = folder_->text();
  // setChecked emits toggled only when the state changes, so the user and password boxes are
  // enabled or disabled explicitly here.
  LoginToggled();
}

NewTaskForm NewTaskDialog::Form() const {
  NewTaskForm form;
  form.address = ToStd(address_->text());
  form.referrer = ToStd(referrer_->text());
  form.folder = ToStd(folder_->text());
  form.name = ToStd(name_->text());
  form.connections = connections_->value();
  form.login = login_->isChecked() ? 1 : 0;
  form.user = ToStd(user_->text());
  form.password = ToStd(password_->text());
  form.startStyle = start_->isChecked() ? 1 : 0;
  form.comment = ToStd(comment_->text());
  const QVariant proxy = proxy_->currentData();
  // With no current proxy entry, the form asks for a direct connection (0).
  form.proxyIndex = proxy.isValid() ? proxy.toInt() : 0;
  form.category = SelectedCategory();
  form.play = play_->isChecked();
  return form;
}

void NewTaskDialog::SetTask(const Task& task) {
  NewTaskForm form;
  form.address = task.url.str();
  form.referrer = task.referrer.str();
  form.folder = task.saveDir.str();
  form.name = task.fileName.str();
  form.connections = task.splitCount.load();
  form.login = task.login;
  form.user = task.userName.str();
  form.password = task.password.str();
  form.startStyle = task.startStyle;
  form.comment = task.comment.str();
  form.proxyIndex = task.proxy;
  // Both -5 and 5 select category 5, and ApplyTo later writes 5 back.
  form.category = task.category < 0 ? -task.category : task.category;
  form.play = task.playWhileDownloading != 0;
  SetForm(form);
}

void NewTaskDialog::ApplyTo(Task& task) const {
  // Form is read once, so every field written below comes from the same reading of the boxes.
  const NewTaskForm form = Form();
  task.url = form.address;
  task.referrer = form.referrer;
  task.saveDir = form.folder;
  task.fileName = form.name;
  task.splitCount = std::clamp(form.connections, 1, kMaxSegments);
  task.login = form.login;
  task.userName = form.user;
  task.password = form.password;
  task.startStyle = form.startStyle;
  task.comment = form.comment;
  task.proxy = form.proxyIndex;
  task.category = form.category;
}

NewTaskResult NewTaskDialog::Evaluate() const {
  return TemplateFromForm(Form(), context_.folders);
}

void NewTaskDialog::accept() {
  if (mode_ == Mode::kProperties) {
    // Longer than a task keeps: a cut address would fetch something else.
    if (Form().address.size() > kMaxTaskTextBytes) {
      // With no handler the refusal shows nothing, but the dialog still stays open.
      if (messages_) messages_({ToQString(ShownMessage(kMessageNotDownloadable))});
      return;
    }
    QDialog::accept();
    return;
  }
  NewTaskResult result = Evaluate();
  if (!result.ok()) {
    // A refusal drops the template of any earlier accept, so TakeTask then gives null.
    task_.reset();
    if (!result.message.empty() && messages_) {
      DialogMessage message;
      message.text = ToQString(ShownMessage(result.message));
      // Only a bad address makes the message stay on top.
      message.topmost = result.status == NewTaskStatus::kBadAddress;
      messages_(message);
    }
    return;
  }
  // The template waits here for TakeTask; adding the task is left to the caller.
  task_ = std::move(result.task);
  QDialog::accept();
}

bool NewTaskDialog::SaveAsDefaults() {
  if (context_.settings == nullptr) return false;
  const NewTaskForm form = Form();
  // A folder that is just the category's own folder is not fixed as the default folder, so
  // that new tasks keep following their categories.
  std::string folder = form.folder;
  // If no categoryFolder lookup is set, the folder is stored exactly as typed.
  if (context_.folders.categoryFolder && context_.folders.categoryFolder(form.category) == folder) {
    folder.clear();
  }
  // All nine defaults go in a single SetOptions call, whose result tells whether the settings were
  // stored.
  const Settings::Update updates[] = {
      {Option::kDefaultSplitCount, int32_t{form.connections}},
      {Option::kDefaultDownloadCanPlay, int32_t{form.play ? 1 : 0}},
      {Option::kDefaultStartStyle, int32_t{form.startStyle}},
      {Option::kDefaultReferrerAdress, form.referrer},
      {Option::kDefaultLoginToServer, int32_t{form.login}},
      {Option::kDefaultUserName, form.user},
      {Option::kDefaultPassWord, form.password},
      {Option::kDefaultCategory, int32_t{form.category}},
      {Option::kDefaultSavePath, folder},
  };
  return context_.settings->SetOptions(updates);
}

void NewTaskDialog::AddressEdited(const QString& text) {
  const QString derived = ToQString(NameFromAddress(ToStd(text.trimmed()))).trimmed();
  // The name box follows the address only while it still holds the last derived name. derivedName_
  // keeps tracking the address either way.
  if (name_->text() == derivedName_) name_->setText(derived);
  derivedName_ = derived;
}

void NewTaskDialog::CategoryChanged() {
  if (!context_.folders.categoryFolder || context_.settings == nullptr) return;
  // A fixed default save path takes precedence over category folders, so the folder box is left
  // alone.
  if (!context_.settings->GetOptionString(Option::kDefaultSavePath).empty()) return;
  const QString folder = ToQString(context_.folders.categoryFolder(SelectedCategory()));
  // A category without a folder of its own leaves both the box and derivedFolder_ unchanged.
  if (folder.isEmpty()) return;
  // The box follows the category only while it still shows the folder last filled in.
  if (folder_->text() == derivedFolder_) folder_->setText(folder);
  derivedFolder_ = folder;
}

void NewTaskDialog::LoginToggled() {
  user_->setEnabled(login_->isChecked());
  password_->setEnabled(login_->isChecked());
}

void NewTaskDialog::Browse() {
  // The chooser opens at the folder box's current path; cancelling returns an empty string, which
  // leaves the box unchanged.
  const QString folder = QFileDialog::getExistingDirectory(this, QString(), folder_->text());
  if (!folder.isEmpty()) folder_->setText(folder);
}

}  // namespace kestrix
