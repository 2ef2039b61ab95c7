/*
 * Decides whether a finished download is handed to an external scanner, builds that scanner's
 * command and starts it. BuildScanCommand needs scanning to be on, a tool path set, and the file's
 * last extension to appear in the semicolon list; the command is then the tool, the
 * blank-separated arguments and the file's full path. StartProgram spawns that command with
 * default signal handling and stdin on /dev/null. ScanFinishedFile reads the settings from the
 * registry store, starts the scanner and leaves a detached thread to reap it.
 */
#include "app/virus_scan.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/registry_store.h"

extern char** environ;

namespace kestrix {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

// The dot stays in the result: "a.tar.gz" gives ".gz", and a name without a dot gives "".
std::string LastExtension(std::string_view fileName) {
  const std::size_t dot = fileName.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(fileName.substr(dot));
}

// Entries are separated by ";" and may carry blanks or tabs around them, and they are compared
// without case, so ".ZIP; .exe" lists ".zip". Entries must include the dot, as LastExtension does.
bool ExtensionListed(std::string_view extNames, std::string_view extension) {
  if (extension.empty()) return false;
  while (true) {
    const std::size_t semicolon = extNames.find(';');
    const std::string_view piece = Trim(extNames.substr(0, semicolon));
    if (!piece.empty() && EqualNoCase(piece, extension)) return true;
    if (semicolon == std::string_view::npos) return false;
    extNames.remove_prefix(semicolon + 1);
  }
}

// Arguments split only at blanks and tabs, with no quoting, so an argument cannot hold a space.
std::optional<ScanCommand> BuildScanCommand(const VirusScanSettings& settings,
                                            std::string_view folder, std::string_view fileName) {
  if (!settings.enabled || settings.toolsPath.empty()) return std::nullopt;
  const std::string extension = LastExtension(fileName);
  if (extension.empty() || !ExtensionListed(settings.extNames, extension)) return std::nullopt;

  ScanCommand command;
  command.program = settings.toolsPath;
  command.argv.push_back(settings.toolsPath);
  std::string_view args = settings.args;
  while (true) {
    while (!args.empty() && IsBlank(args.front())) args.remove_prefix(1);
    if (args.empty()) break;
    std::size_t end = 0;
    while (end < args.size() && !IsBlank(args[end])) ++end;
    command.argv.emplace_back(args.substr(0, end));
    args.remove_prefix(end);
  }
  std::string path(folder);
  // An empty folder gives "/" followed by the name.
  if (path.empty() || path.back() != '/') path += '/';
  path += fileName;
  command.argv.push_back(std::move(path));
  return command;
}

// posix_spawnp searches PATH when the program has no "/". The result is -1 when setup or the spawn
// fails, and the child's pid otherwise.
pid_t StartProgram(const ScanCommand& command) {
  if (command.program.empty() || command.argv.empty()) return -1;
  std::vector<char*> argv;
  argv.reserve(command.argv.size() + 1);
  for (const std::string& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A thread of ours may block signals or ignore SIGPIPE; the scanner starts with defaults.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, command.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

pid_t ScanFinishedFile(const RegistryStore& store, std::string_view folder,
                       std::string_view fileName) {
  // -1 means nothing was started, whether the store is unusable, the file is not to be scanned or
  // the spawn failed.
  if (!store.Usable()) return -1;
  // The values object only reads; the store itself is not changed.
  const RegistryValues values(const_cast<RegistryStore&>(store));
  const std::optional<ScanCommand> command = BuildScanCommand(values.VirusScan(), folder, fileName);
  if (!command) return -1;
  const pid_t pid = StartProgram(*command);
  if (pid <= 0) return -1;
  // Not waited for by the caller; reaped here so that no finished scanner stays a zombie.
  try {
    std::thread([pid] {
      int status = 0;
      // Retries only when a signal interrupts the wait; any other error ends the loop.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the scanner still runs; only its exit status is left unread.
  }
  return pid;
}

}  // namespace kestrix
