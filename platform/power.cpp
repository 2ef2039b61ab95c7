/*
 * Runs outside programs without a shell and uses them to power off and to hang up dial-up lines.
 * RunProgram spawns a child with a pipe as its standard output, reads until end of file, then
 * reaps it. RequestPowerOff and HangUpDialUpConnections only build argument vectors for it, and
 * the hang-up parses nmcli's terse listing through DialUpConnectionUuids before bringing each
 * match down. SystemPowerActions bundles both for the engine.
 */
#include "platform/power.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace kestrix {

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty() || argv[0].empty()) return -1;
  int pipeFds[2] = {-1, -1};
  // O_CLOEXEC on both ends keeps the pipe out of other children; the dup2 action still leaves this
  // child a write end as its standard output.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // The child starts with no signal blocked and every signal at its default action, whatever this
  // process masks or ignores.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write end is closed at once; while it stays open, the read loop below never sees
  // end of file after the child exits.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    return -1;
  }

  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(pipeFds[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (output) *output = std::move(text);
  // A child ended by a signal counts as failure, the same -1 as a spawn that failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool RequestPowerOff() {
  // interactive=false: the user already confirmed in the program's own dialog.
  if (RunProgram({"busctl", "call", "org.freedesktop.login1", "/org/freedesktop/login1",
                  "org.freedesktop.login1.Manager", "PowerOff", "b", "false"}) == 0) {
    return true;
  }
  return RunProgram({"systemctl", "poweroff"}) == 0;
}

namespace {

// Splits one line of nmcli's terse output at the colons that are not escaped.
std::vector<std::string> TerseFields(const std::string& line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // A backslash copies the next character literally, so "a\:b" stays one field "a:b"; a lone
    // backslash at the end is kept as it is.
    if (c == '\\' && i + 1 < line.size()) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

bool DialUpType(const std::string& type) {
  return type == "ppp" || type == "gsm" || type == "cdma" || type == "pppoe";
}

}  // namespace

std::vector<std::string> DialUpConnectionUuids(const std::string& nmcliOutput) {
  std::vector<std::string> uuids;
  std::size_t start = 0;
  while (start < nmcliOutput.size()) {
    std::size_t end = nmcliOutput.find('\n', start);
    if (end == std::string::npos) end = nmcliOutput.size();
    std::string line = nmcliOutput.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto fields = TerseFields(line);
    if (fields.size() < 3) continue;
    // UUID and TYPE are counted from the end: "Home\:Net:abc:pppoe" splits into "Home:Net", "abc"
    // and "pppoe", so "abc" is kept.
    const std::string& uuid = fields[fields.size() - 2];
    if (!uuid.empty() && DialUpType(fields.back())) uuids.push_back(uuid);
  }
  return uuids;
}

bool HangUpDialUpConnections() {
  std::string listing;
  if (RunProgram({"nmcli", "-t", "-f", "NAME,UUID,TYPE", "connection", "show", "--active"},
                 &listing) != 0) {
    return false;
  }
  for (const auto& uuid : DialUpConnectionUuids(listing)) {
    // Connections after the first one that fails to go down are left up.
    if (RunProgram({"nmcli", "connection", "down", "uuid", uuid}) != 0) return false;
  }
  return true;
}

PowerActions SystemPowerActions() {
  return PowerActions{&RequestPowerOff, &HangUpDialUpConnections};
}

}  // namespace kestrix
