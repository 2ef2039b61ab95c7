/*
 * Shared helpers for the browser side. One locates the instance socket from the profile and run
 * directories. One starts the program detached through a double fork. The others decide whether a
 * clicked link is handed over. StartProgram reports success only when exec in the grandchild
 * succeeded, which it learns from a close-on-exec pipe. CatchesLink joins three tests: the scheme,
 * the "Monitor IE" switch and the extension.
 */
#include "browser/common/browser_side.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/registry_values.h"
#include "platform/instance_channel.h"
#include "platform/profile_dir.h"
#include "platform/registry_store.h"

namespace kestrix::browser {

namespace {

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::filesystem::path InstanceSocket() {
  const DirResult profile = ProfileDirectory();
  const DirResult run = RunDirectory();
  if (!profile || !run) return {};
  return InstanceSocketPath(run.path, profile.path);
}

bool StartProgram(std::initializer_list<const char*> args) {
  std::unique_ptr<RegistryStore> store = RegistryStore::Default();
  const std::string dir = RegistryValues(*store).ProgramDirectory();
  if (dir.empty()) return false;
  const std::string program = (std::filesystem::path(dir) / kProgramName).string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const char* a : args) argv.push_back(const_cast<char*>(a));
  argv.push_back(nullptr);

  // Everything the child needs is ready before the fork: it only calls what is safe there.
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return false;
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(devNull);
    return false;
  }
  // The first child starts a new session and forks again, then exits. The program therefore runs
  // as a grandchild with no tie to the caller, and the waitpid below reaps the short-lived child
  // at once.
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    ::execv(program.c_str(), argv.data());
    // Tells the parent that nothing started.
    const char failed = 1;
    [[maybe_unused]] ssize_t n = ::write(ready[1], &failed, 1);
    ::_exit(127);
  }
  ::close(devNull);
  ::close(ready[1]);
  bool started = false;
  if (child > 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes without a byte when exec succeeded (close-on-exec).
    char byte = 0;
    ssize_t n;
    // The read returns 0 once every write end is closed. The parent closed its own above, and the
    // grandchild's closes on a successful exec. A byte means exec failed. When fork fails, started
    // stays false.
    while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    started = n == 0;
  }
  ::close(ready[0]);
  return started;
}

bool HasHandoverScheme(std::string_view address) {
  std::string head;
  for (char c : address.substr(0, 8))
    head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view scheme :
       {"http://", "https://", "mmsh://", "mmst://", "rtsp://", "ftp://", "mms://"}) {
    if (std::string_view(head).starts_with(scheme)) return true;
  }
  return false;
}

bool ExtensionWatched(std::string_view address, std::string_view fileTypes) {
  const std::size_t dot = address.rfind('.');
  if (dot == std::string_view::npos) return false;
  // The extension runs to the end of the address, so "a.zip?x=1" gives ".zip?x=1".
  std::string_view extension = address.substr(dot);
  while (!extension.empty() && extension.back() == ' ') extension.remove_suffix(1);
  // A bare "." names no type; it would match every list.
  if (extension.size() <= 1) return false;
  // This is a plain substring test: "file.zip" gives ".ZIP", which is found in ".EXE .ZIP".
  return UpperCase(fileTypes).find(UpperCase(extension)) != std::string::npos;
}

bool CatchesLink(std::string_view target, bool monitorIe, std::string_view fileTypes) {
  // The scheme is tested before the switch and the extension.
  return HasHandoverScheme(target) && monitorIe && ExtensionWatched(target, fileTypes);
}

}  // namespace kestrix::browser
