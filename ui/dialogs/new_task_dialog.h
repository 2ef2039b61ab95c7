#pragma once

#include <QDialog>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/handover.h"
#include "core/new_task.h"
#include "net/proxy_record.h"
#include "ui/dialogs/category_choices.h"
#include "ui/dialogs/dialog_support.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace kestrix {

class CategoryTree;
class Settings;

// What the new-task dialog offers besides the address: the settings it takes its defaults
// from (and stores "Save as default" into), where tasks go, the proxies of the proxy list
// and the categories.
struct NewTaskContext {
  Settings* settings = nullptr;  // required
  NewTaskFolders folders;
  std::vector<ProxyRecord> proxies;  // file order: proxy n is entry n - 1
  std::vector<CategoryChoice> categories;
};

// The context of the running program: the proxy list of `profileDir`, the categories of
// `tree` and their folders from "kxdir.xml" in `profileDir`.
NewTaskContext MakeNewTaskContext(Settings& settings, const CategoryTree& tree,
                                  const std::filesystem::path& profileDir);

// Shows the new-task dialog for a request and returns the task template when the user
// accepted it, null otherwise. The batch and link list dialogs take one of these so that a
// test can stand in for the user.
using ConfirmNewTask = std::function<std::unique_ptr<Task>(const NewTaskRequest&)>;
// The real one: a modal NewTaskDialog over `parent` (in batch mode when `batch`).
ConfirmNewTask ModalNewTaskDialog(QWidget* parent, NewTaskContext context, bool batch = false);

// The new-task dialog: every box of a task, filled with the defaults of the settings.
// accept() applies the accepting rules: a refused address shows its message (caption
// "Kestrix") and the dialog stays open; otherwise the template is kept for TakeTask and the
// dialog closes. Adding the task is the caller's part.
class NewTaskDialog : public QDialog {
  Q_OBJECT

 public:
  enum class Mode {
    kNew,         // a new task
    kBatch,       // the first address of a batch: the address is fixed
    kProperties,  // a task's properties: no accepting rules, the caller applies the boxes
  };

  explicit NewTaskDialog(NewTaskContext context, QWidget* parent = nullptr, Mode mode = Mode::kNew);
  ~NewTaskDialog() override;

  Mode DialogMode() const { return mode_; }

  // The boxes filled with the defaults for an address and its referrer (MakeNewTaskRequest
  // cleans hand-overs), and the comment.
  void SetRequest(const NewTaskRequest& request);
  void SetForm(const NewTaskForm& form);
  NewTaskForm Form() const;

  // Properties: the boxes from a task (its category shown positive) and back.
  void SetTask(const Task& task);
  // Writes url, referrer, folder, name, connections, login, user, password, start style,
  // comment, proxy and the category (positive) from the boxes into `task`.
  void ApplyTo(Task& task) const;

  // The accepting rules on the current boxes, without showing anything.
  NewTaskResult Evaluate() const;
  // The template made by the last accept (null before, or when refused).
  std::unique_ptr<Task> TakeTask() { return std::move(task_); }

  // Stores the boxes as the defaults of new tasks (the options "Default split count" to
  // "Default save path"). False when the settings file could not be written.
  bool SaveAsDefaults();

  void SetMessageHandler(MessageHandler handler) { messages_ = std::move(handler); }

  void accept() override;

 private:
  void Build();
  void FillProxies();
  void FillCategories();
  void SelectCategory(int number);
  void SelectProxy(int number);
  int SelectedCategory() const;
  void AddressEdited(const QString& text);
  void CategoryChanged();
  void LoginToggled();
  void Browse();

  NewTaskContext context_;
  Mode mode_;
  MessageHandler messages_;
  std::unique_ptr<Task> task_;

  // What the name and folder boxes held when the dialog last filled them: while the user has
  // not typed over them they follow the address and the category.
  QString derivedName_;
  QString derivedFolder_;

  QLineEdit* address_ = nullptr;
  QLineEdit* referrer_ = nullptr;
  QComboBox* category_ = nullptr;
  QLineEdit* folder_ = nullptr;
  QPushButton* browse_ = nullptr;
  QLineEdit* name_ = nullptr;
  QSpinBox* connections_ = nullptr;
  QLineEdit* comment_ = nullptr;
  QComboBox* proxy_ = nullptr;
  QCheckBox* login_ = nullptr;
  QLineEdit* user_ = nullptr;
  QLineEdit* password_ = nullptr;
  QCheckBox* start_ = nullptr;
  QCheckBox* play_ = nullptr;
  QPushButton* saveDefaults_ = nullptr;
};

}  // namespace kestrix
