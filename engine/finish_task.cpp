#include "engine/finish_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/xml_document.h"

namespace kestrix {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Moves `from` to `to` unless `to` exists; never replaces it, not even when another process
// creates it at the same moment.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  // The file system cannot rename without replacing: a hard link cannot replace either.
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  if (Exists(to)) return false;
  return std::rename(from.c_str(), to.c_str()) == 0;
}

bool PlainFileOfSize(const std::string& path, int64_t size) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

std::string Join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// Playlist tags and attributes are matched without regard to case: players accept "ASX",
// "Entry", "REF" and "HREF" as well, and real files use every spelling.
std::string AttributeAnyCase(XmlDocument& doc, bool child, std::string_view name) {
  const std::string lower = Lower(name);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  std::string capital = lower;
  capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
  for (const std::string& n : {lower, upper, capital}) {
    std::string value = child ? doc.GetChildAttribute(n) : doc.GetAttribute(n);
    if (!value.empty()) return value;
  }
  return {};
}

// Puts the cursor on the children of the document's first element when that element is
// `root`; false otherwise.
bool EnterRoot(XmlDocument& doc, std::string_view root) {
  doc.ResetPosition();
  if (!doc.FindNextElement()) return false;
  if (Lower(doc.GetTagName()) != root) return false;
  doc.EnterChild();
  return true;
}

std::vector<std::string> AsxAddresses(XmlDocument& doc) {
  std::vector<std::string> out;
  if (!EnterRoot(doc, "asx")) return out;
  while (doc.FindNextElement()) {
    if (Lower(doc.GetTagName()) != "entry") continue;
    while (doc.FindNextChild()) {
      if (Lower(doc.GetChildTagName()) != "ref") continue;
      std::string href = AttributeAnyCase(doc, true, "href");
      if (!href.empty()) out.push_back(std::move(href));
    }
  }
  return out;
}

std::vector<std::string> SmilAddresses(XmlDocument& doc) {
  std::vector<std::string> out;
  if (!EnterRoot(doc, "smil")) return out;
  while (doc.FindNextElement()) {
    if (Lower(doc.GetTagName()) != "body") continue;
    while (doc.FindNextChild()) {
      if (Lower(doc.GetChildTagName()) != "video") continue;
      std::string src = AttributeAnyCase(doc, true, "src");
      const auto at = src.find("://");
      if (at != std::string::npos && at >= 1) out.push_back(std::move(src));
    }
    break;
  }
  return out;
}

}  // namespace

std::string DataFilePath(std::string_view folder, std::string_view fileName) {
  return Join(folder, fileName) + ".ks!";
}

std::string NumberedName(std::string_view name, int n) {
  const std::string number = "(" + std::to_string(n) + ")";
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name) + number;
  return std::string(name.substr(0, dot)) + number + std::string(name.substr(dot));
}

FinishedFile RenameDataFile(std::string_view folder, std::string_view fileName, int64_t size) {
  FinishedFile result;
  result.fileName = std::string(fileName);
  result.path = Join(folder, fileName);
  const std::string data = DataFilePath(folder, fileName);
  if (!Exists(data)) {
    const int gone = errno;
    if (size >= 0 && PlainFileOfSize(result.path, size)) {
      result.placed = true;
    } else {
      result.error = gone;
      result.failed = data;
    }
    return result;
  }

  // The finished download must not stay hidden under ".ks!" because a file of its name
  // appeared while it ran: it takes the first free numbered name instead.
  constexpr int kMaxNumbered = 10000;
  for (int n = -1; n < kMaxNumbered; ++n) {
    const std::string name = n < 0 ? std::string(fileName) : NumberedName(fileName, n);
    const std::string target = Join(folder, name);
    if (Exists(target)) continue;
    if (RenameNoReplace(data, target)) {
      result.placed = true;
      result.renamed = true;
      result.fileName = name;
      result.path = target;
      return result;
    }
    // Taken at this very moment: the next number. Any other reason holds for every name.
    if (errno != EEXIST || !Exists(data)) break;
  }
  result.error = errno != 0 ? errno : EEXIST;
  result.failed = data;
  return result;
}

bool FinishedFileInPlace(std::string_view folder, std::string_view fileName, int64_t size) {
  return size > 0 && !fileName.empty() && !Exists(DataFilePath(folder, fileName)) &&
         PlainFileOfSize(Join(folder, fileName), size);
}

bool SetModificationTime(const std::string& path, int64_t utcSeconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(utcSeconds);
  times[1].tv_nsec = 0;
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::vector<std::string> PlaylistAddresses(const std::string& path, std::string_view fileName) {
  const std::string name = Lower(fileName);
  const bool asx = EndsWith(name, ".asx");
  const bool smil = EndsWith(name, ".smil");
  if (!asx && !smil) return {};
  XmlDocument doc;
  if (!doc.LoadFile(path)) return {};
  return asx ? AsxAddresses(doc) : SmilAddresses(doc);
}

}  // namespace kestrix
