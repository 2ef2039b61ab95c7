#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/task.h"

namespace kestrix {

class Settings;

inline constexpr const char* kMessageCaption = "Kestrix";
inline constexpr const char* kMessageNotDownloadable = "This address cannot be downloaded.";
inline constexpr const char* kMessageBadAddress = "下载地址错误!";

// The boxes of the new-task dialog. The Qt dialog and kestrix-cli fill one and hand it to
// TemplateFromForm.
struct NewTaskForm {
  std::string address;
  std::string referrer;
  std::string folder;
  std::string name;
  int connections = 5;
  int login = 0;
  std::string user;
  std::string password;
  int startStyle = 1;
  std::string comment;
  int proxyIndex = 0;  // position in the proxy list box; 0 = direct
  int category = 2;    // category number as chosen (positive)
  bool play = false;
};

// Where new tasks go when nothing else names a folder.
struct NewTaskFolders {
  // The folder of a category, "" when it has none. Unset: no category has one.
  std::function<std::string(int category)> categoryFolder;
  // The user's download folder. Unset: DownloadDirectory().
  std::function<std::string()> downloadFolder;
};

enum class NewTaskStatus {
  kCreated,          // `task` holds the template for TaskList::AddTask
  kNothing,          // the address was empty: nothing happens, nothing is shown
  kBadAddress,       // no "://", or no server: kMessageBadAddress, the dialog stays open
  kNotDownloadable,  // kMessageNotDownloadable; from the dialog it stays open
};

struct NewTaskResult {
  NewTaskStatus status = NewTaskStatus::kNothing;
  // The text of the message box to show (caption kMessageCaption); "" when none.
  std::string message;
  std::unique_ptr<Task> task;

  bool ok() const { return status == NewTaskStatus::kCreated; }
};

// The dialog's boxes filled from the settings for `address` (and the referrer that came with
// it, "" for none): what the dialog shows before the user changes anything.
NewTaskForm DefaultNewTaskForm(std::string_view address, std::string_view referrer,
                               const Settings& settings, const NewTaskFolders& folders);

// A task made from the defaults alone, for hand-overs that skip the dialog.
NewTaskResult TemplateFromDefaults(std::string_view address, std::string_view referrer,
                                   const Settings& settings, const NewTaskFolders& folders,
                                   std::string_view comment = {});

// The user accepted the dialog with these boxes.
NewTaskResult TemplateFromForm(const NewTaskForm& form, const NewTaskFolders& folders);

// Whether the address names a server after its "://" ("http://" and "ftp://user@/a" do not).
bool NamesAServer(std::string_view address);

// The download check: a scheme this system fetches and a non-empty file name. An "http://" or
// "https://" address with nothing after its host gets the root path "/" appended.
bool CheckDownloadable(std::string& address, std::string_view fileName);

// The file name an address suggests: the text after its last "/", cut before the first "?",
// through DecodeFileName.
std::string NameFromAddress(std::string_view address);

// Whether a new task may be fetched front to back for playing: a streaming scheme ("rts",
// "mms") or a media file extension.
bool PlayableTarget(std::string_view address, std::string_view fileName);

}  // namespace kestrix
