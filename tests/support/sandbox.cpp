/*
 * Gives each test a private temporary folder plus small file and socket helpers. Sandbox::SetUp
 * makes the folder with owner-only home and run subfolders and points KESTRIX_HOME and
 * XDG_RUNTIME_DIR at them, process-wide; TearDown deletes the folder. FreePort and
 * OpenDescriptorCount query the kernel.
 */
#include "support/sandbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kestrix::test {

std::filesystem::path MakeTempDir(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp overwrites the six X's in templ's buffer and creates the folder with mode 0700.
  char* made = mkdtemp(templ.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  return made;
}

void Sandbox::SetUp() {
  dir_ = MakeTempDir();
  std::filesystem::create_directories(dir_ / "home");
  std::filesystem::create_directories(dir_ / "run");
  // owner_all replaces the whole mode, so both folders become 0700 whatever the umask gave.
  std::filesystem::permissions(dir_ / "home", std::filesystem::perms::owner_all);
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  setenv("KESTRIX_HOME", (dir_ / "home").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
}

void Sandbox::TearDown() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  std::filesystem::remove_all(dir_, ec);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets bind choose a free port, read back by getsockname; once closed, another process
  // may take it first.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

long OpenDescriptorCount() {
  // The iterator's own open descriptor is counted too.
  return static_cast<long>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                         std::filesystem::directory_iterator{}));
}

}  // namespace kestrix::test
