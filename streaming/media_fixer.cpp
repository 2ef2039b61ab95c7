#include "streaming/media_fixer.h"

#include <sys/stat.h>
#include <cctype>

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

FixOutcome RunMediaFix(FixKind kind, const std::string& source, const std::string& destination,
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
