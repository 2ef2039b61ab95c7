/*
 * Turns a typed or handed-over address into a Task template. DefaultNewTaskForm fills the dialog's
 * boxes from Settings, the address and the folder callbacks. TemplateFromDefaults builds a task
 * from that form directly, and TemplateFromForm builds one from boxes the user has edited. Both
 * clean the address, choose folder and file name, clamp the connection count and store the
 * category negated. They refuse through Refused when CheckDownloadable, the length limits or
 * HoldsStorableTexts fail.
 */
#include "core/new_task.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/settings.h"
#include "core/stored_record_check.h"
#include "core/url.h"
#include "platform/profile_dir.h"

namespace kestrix {
namespace {

// Folders longer than this are refused, not cut.
constexpr std::size_t kMaxStoredText = 511;  // a 512-byte field with its NUL
// Longer addresses are kept whole beside the record (see LongText).
constexpr std::size_t kMaxAddress = kMaxTaskTextBytes;
// "Downloaded": where a task goes when no category was named.
constexpr int kDefaultNewTaskCategory = kCategoryDownloaded;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(s[i]) != LowerAscii(prefix[i])) return false;
  }
  return true;
}

// An address as typed or pasted: leading blanks go, and so do line breaks (which would
// otherwise end up inside a request line) and trailing blanks.
std::string CleanAddress(std::string_view typed) {
  std::string out;
  for (char c : TrimLeft(typed)) {
    if (c != '\r' && c != '\n') out += c;
  }
  while (!out.empty() && IsBlank(out.back())) out.pop_back();
  return out;
}

// Folder texts are kept without a trailing slash, except the root itself.
std::string WithoutTrailingSlash(std::string folder) {
  // size() > 1 keeps "/" as it is. Only one trailing separator goes: "C:\\dl\\" becomes "C:\\dl".
  if (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder;
}

std::string DownloadFolder(const NewTaskFolders& folders) {
  if (folders.downloadFolder) return folders.downloadFolder();
  return DownloadDirectory().string();
}

// A name typed by the user is kept as typed, except for what no file name here can hold.
std::string CleanTypedName(std::string_view typed) {
  std::string out;
  // Slashes are dropped after WithoutControls. A result of "." or ".." becomes empty, so
  // TemplateFromForm falls back to the derived name.
  for (char c : WithoutControls(typed)) {
    if (c != '/') out += c;
  }
  if (out == "." || out == "..") out.clear();
  return out;
}

NewTaskResult Refused(NewTaskStatus status, const char* message) {
  NewTaskResult result;
  result.status = status;
  result.message = message;
  return result;
}

}  // namespace

std::string NameFromAddress(std::string_view address) {
  std::size_t slash = address.rfind('/');
  std::string_view name = slash == std::string_view::npos ? address : address.substr(slash + 1);
  name = name.substr(0, name.find('?'));
  return DecodeFileName(name);
}

bool CheckDownloadable(std::string& address, std::string_view fileName) {
  static constexpr std::array<std::string_view, 7> kSchemes = {
      "http://", "https://", "mmsh://", "mmst://", "rtsp://", "ftp://", "mms://"};
  bool known = std::any_of(kSchemes.begin(), kSchemes.end(), [&](std::string_view scheme) {
    return StartsWithNoCase(address, scheme);
  });
  if (!known || fileName.empty()) return false;
  // Runs only on success, and may change the caller's address in place.
  AddRootPath(address);
  return true;
}

bool NamesAServer(std::string_view address) {
  const std::size_t separator = address.find("://");
  if (separator == std::string_view::npos) return false;
  const std::size_t start = separator + 3;
  // With no '/', '?' or '#', npos - start overshoots and substr clamps it to the end.
  std::string_view authority = address.substr(start, address.find_first_of("/?#", start) - start);
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  // "[::1]" passes; "[]" fails, since ']' is found at 1.
  if (authority.starts_with('[')) return authority.find(']') > 1;
  return !authority.substr(0, authority.find(':')).empty();
}

bool PlayableTarget(std::string_view address, std::string_view fileName) {
  if (StartsWithNoCase(address, "rts") || StartsWithNoCase(address, "mms")) return true;
  std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 9> kMedia = {
      ".rm", ".rmvb", ".mp3", ".wmv", ".wma", ".rma", ".asf", ".mpg", ".avi"};
  // The dot is kept and the case is folded: "A.MP3" gives ".mp3".
  std::string ext = Lower(fileName.substr(dot));
  return std::find(kMedia.begin(), kMedia.end(), ext) != kMedia.end();
}

NewTaskForm DefaultNewTaskForm(std::string_view address, std::string_view referrer,
                               const Settings& settings, const NewTaskFolders& folders) {
  NewTaskForm form;
  form.address = CleanAddress(address);
  int32_t category = settings.GetOptionNumber("Default category");
  // A negative stored category counts by its magnitude, and 0 falls back to the default.
  form.category = category < 0 ? -category : category;
  if (form.category == 0) form.category = kDefaultNewTaskCategory;
  form.connections = settings.GetOptionNumber("Default split count");
  form.startStyle = settings.GetOptionNumber("Default start style");
  form.play = settings.GetOptionNumber("Default download can play") != 0;
  form.proxyIndex = 0;

  // A referrer handed over with the address wins over the configured one.
  form.referrer = referrer.empty() ? settings.GetOptionString("Default Referrer adress")
                                   : std::string(referrer);

  // Folder order: the saved default, then the category's folder, then the download folder.
  std::string folder = settings.GetOptionString("Default save path");
  if (folder.empty() && folders.categoryFolder) folder = folders.categoryFolder(form.category);
  if (folder.empty()) folder = DownloadFolder(folders);
  form.folder = WithoutTrailingSlash(std::move(folder));

  form.name = std::string(Trim(NameFromAddress(form.address)));

  UrlParts parts;
  SplitUrl(form.address, parts);
  form.user = parts.user;
  form.password = parts.password;
  // A user name in the address forces login to 1 and keeps the address's credentials.
  form.login = parts.user.empty() ? settings.GetOptionNumber("Default login to server") : 1;
  if (parts.user.empty() && form.login != 0) {
    form.user = settings.GetOptionString("Default user name");
    form.password = settings.GetOptionString("Default pass word");
  }
  return form;
}

NewTaskResult TemplateFromDefaults(std::string_view address, std::string_view referrer,
                                   const Settings& settings, const NewTaskFolders& folders,
                                   std::string_view comment) {
  if (address.empty()) return {};
  NewTaskForm form = DefaultNewTaskForm(address, referrer, settings, folders);
  // An address of only blanks and line breaks gives kNothing with no message.
  if (form.address.empty()) return {};

  // A copy, because CheckDownloadable may append "/".
  std::string url = form.address;
  if (!CheckDownloadable(url, form.name) || url.size() > kMaxAddress ||
      form.folder.size() > kMaxStoredText) {
    return Refused(NewTaskStatus::kNotDownloadable, kMessageNotDownloadable);
  }

  auto task = std::make_unique<Task>();
  // Stored negated; a negative category marks the record as unfinished.
  task->category = -form.category;
  // Out-of-range counts are pulled in: 0 becomes 1.
  task->splitCount = std::clamp(form.connections, 1, kMaxSegments);
  task->referrer = form.referrer;
  task->saveDir = form.folder;
  task->fileName = form.name;
  task->login = form.login;
  task->userName = form.user;
  task->password = form.password;
  task->comment = WithoutControls(comment);
  task->url = url;
  task->playWhileDownloading = form.play ? 1 : 0;
  task->startStyle = form.startStyle;
  task->contiguousBytes = 0;
  task->reserved12 = 0;
  task->keepFileName = 0;
  task->proxy = 0;
  if (!HoldsStorableTexts(*task))
    return Refused(NewTaskStatus::kNotDownloadable, kMessageNotDownloadable);

  NewTaskResult result;
  result.status = NewTaskStatus::kCreated;
  result.task = std::move(task);
  return result;
}

NewTaskResult TemplateFromForm(const NewTaskForm& form, const NewTaskFolders& folders) {
  // Checked on the raw form text, before CleanAddress.
  if (form.address.find("://") == std::string::npos || !NamesAServer(form.address)) {
    return Refused(NewTaskStatus::kBadAddress, kMessageBadAddress);
  }
  std::string url = CleanAddress(form.address);

  auto task = std::make_unique<Task>();
  task->referrer = Trim(form.referrer);
  // Only a negative category marks a stored record as unfinished: 0 would lose the task.
  int category = form.category == 0 ? kDefaultNewTaskCategory : form.category;
  // The category becomes -3 whether the form gives 3 or -3.
  task->category = category < 0 ? category : -category;

  std::string folder(Trim(form.folder));
  if (folder.empty()) folder = DownloadFolder(folders);
  folder = WithoutTrailingSlash(std::move(folder));

  std::string derived = NameFromAddress(url);
  // An HTTP(S) address ending in '/' gets "index.htm". Other schemes keep an empty name and fail
  // CheckDownloadable below.
  if (derived.empty() && (url.starts_with("http://") || url.starts_with("https://"))) {
    derived = "index.htm";
  }
  std::string typed = CleanTypedName(form.name);
  std::string name = derived;
  task->keepFileName = 0;
  // A typed name that differs only in letter case from the derived one does not count as chosen:
  // keepFileName stays 0 and the derived name is used.
  if (!typed.empty() && Lower(typed) != Lower(derived)) {
    name = typed;
    task->keepFileName = 1;
  }

  task->splitCount = std::clamp(form.connections, 1, kMaxSegments);
  task->login = form.login;
  task->userName = form.user;  // the field keeps at most 63 bytes
  task->password = form.password;
  task->startStyle = form.startStyle;
  task->comment = WithoutControls(Trim(form.comment));
  task->proxy = form.proxyIndex < 0 ? 0 : form.proxyIndex;
  // Playing needs both the user's choice and a playable scheme or extension.
  task->playWhileDownloading = form.play && PlayableTarget(url, name) ? 1 : 0;

  // The check comes after the name is chosen, since an empty name is refused here.
  if (!CheckDownloadable(url, name) || url.size() > kMaxAddress || folder.size() > kMaxStoredText) {
    return Refused(NewTaskStatus::kNotDownloadable, kMessageNotDownloadable);
  }
  // The texts are assigned only once the checks have passed.
  task->url = url;
  task->saveDir = folder;
  task->fileName = name;
  if (!HoldsStorableTexts(*task))
    return Refused(NewTaskStatus::kNotDownloadable, kMessageNotDownloadable);

  NewTaskResult result;
  result.status = NewTaskStatus::kCreated;
  result.task = std::move(task);
  return result;
}

}  // namespace kestrix
