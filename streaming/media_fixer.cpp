#include "streaming/media_fixer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>

#include "streaming/media_fixer_asf.h"
#include "streaming/media_fixer_realmedia.h"

namespace kestrix {

namespace {

std::string_view Extension(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  std::size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

}  // namespace

FixKind FixKindOfPath(std::string_view path) {
  std::string_view ext = Extension(path);
  for (std::string_view rm : {".rm", ".rmvb"}) {
    if (EqualNoCase(ext, rm)) return FixKind::kRealMedia;
  }
  for (std::string_view asf : {".asf", ".wmv", ".wma"}) {
    if (EqualNoCase(ext, asf)) return FixKind::kAsf;
  }
  return FixKind::kNone;
}

std::string ProposeFixDestination(std::string_view source) {
  std::string_view ext = Extension(source);
  if (!ext.empty() && ext.size() < 5) {
    std::string out(source.substr(0, source.size() - ext.size()));
    return out + "_fix" + std::string(ext);
  }
  return std::string(source) + "_FIX";
}

bool SameFixPath(const std::string& source, const std::string& destination) {
  if (EqualNoCase(source, destination)) return true;
  // Two spellings of one file (a link, "./") would have the repair truncate its own source.
  struct stat a {
  }, b{};
  return ::stat(source.c_str(), &a) == 0 && ::stat(destination.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace {

FixOutcome RunRepair(FixKind kind, const std::string& source, const std::string& destination,
                     FixControl& control) {
  switch (kind) {
    case FixKind::kRealMedia:
      return RepairRealMedia(source, destination, control);
    case FixKind::kAsf:
      return RepairAsf(source, destination, control);
    case FixKind::kNone:
      break;
  }
  return {};
}

// A new, empty file beside `destination` that only this repair uses; empty when none can be
// made there.
std::string CreateWorkFile(const std::string& destination) {
  const std::size_t slash = destination.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : destination.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = folder + "." + name + ".fixing-" + std::to_string(::getpid()) + "-" +
                             std::to_string(attempt);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) break;
  }
  return {};
}

}  // namespace

FixOutcome RunMediaFix(FixKind kind, const std::string& source, const std::string& destination,
                       FixControl& control) {
  // A device or a pipe (/dev/null, a reader waiting on a FIFO) takes the bytes as they come.
  struct stat existing {};
  if (::stat(destination.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    return RunRepair(kind, source, destination, control);
  }
  // The repair writes a work file that takes the destination's name only when it holds a
  // repaired (or, cancelled, a shorter but consistent) file: a failed repair leaves no empty
  // or half-written file behind, and never spoils a file that already had the name.
  const std::string work = destination.empty() ? std::string() : CreateWorkFile(destination);
  if (work.empty()) return RunRepair(kind, source, destination, control);
  FixOutcome outcome = RunRepair(kind, source, work, control);
  const bool keep = outcome.message == FixMessage::kFixed ||
                    (outcome.message == FixMessage::kNone && outcome.cancelled);
  if (keep && std::rename(work.c_str(), destination.c_str()) == 0) return outcome;
  if (keep) outcome.message = FixMessage::kCannotCreateSave;
  ::unlink(work.c_str());
  return outcome;
}

MediaFixer::~MediaFixer() {
  Cancel();
  if (thread_.joinable()) thread_.join();
}

bool MediaFixer::Start(FixKind kind, const std::string& source, const std::string& destination) {
  if (kind == FixKind::kNone || running_.load()) return false;
  if (thread_.joinable()) thread_.join();
  control_ = std::make_shared<FixControl>();
  outcome_ = std::make_shared<FixOutcome>();
  running_ = true;
  thread_ = std::thread([this, kind, source, destination, control = control_, outcome = outcome_] {
    *outcome = RunMediaFix(kind, source, destination, *control);
    running_ = false;
  });
  return true;
}

void MediaFixer::Cancel() {
  if (control_) control_->cancel = true;
}

FixOutcome MediaFixer::Wait() {
  if (thread_.joinable()) thread_.join();
  return outcome_ ? *outcome_ : FixOutcome{};
}

}  // namespace kestrix
