/*
 * Holds each task's failure reason in a map that mirrors a line-based text file. Open loads the
 * map with Read and keeps the path; Set and Retain change the map and rewrite the whole file
 * through Write; Close forgets both.
 */
#include "engine/failure_reasons.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/atomic_file.h"

namespace kestrix {

std::string FailureReasons::PathFor(std::string_view recordPath) {
  return std::string(recordPath) + ".reasons";
}

std::map<int32_t, std::string> FailureReasons::Read(const std::string& path) {
  std::map<int32_t, std::string> reasons;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    const std::size_t tab = line.find('\t');
    // Skips lines with no tab or with nothing after it, such as "7\t".
    if (tab == std::string::npos || tab + 1 == line.size()) continue;
    int32_t id = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + tab, id);
    // The id must fill all the text before the tab, so "7x\tdisk full", or an id beyond int32_t
    // range, is skipped.
    if (ec != std::errc() || end != line.data() + tab) continue;
    // A later line with the same id replaces the earlier one.
    reasons[id] = line.substr(tab + 1);
  }
  return reasons;
}

void FailureReasons::Open(const std::string& path) {
  path_ = path;
  reasons_ = Read(path);
}

void FailureReasons::Close() {
  path_.clear();
  reasons_.clear();
}

std::string FailureReasons::Get(int32_t id) const {
  const auto it = reasons_.find(id);
  return it == reasons_.end() ? std::string() : it->second;
}

bool FailureReasons::Set(int32_t id, std::string_view reason) {
  std::string text(reason);
  for (char& c : text) {
    // Keeps each reason on one line with a single tab, as Read expects.
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  const auto it = reasons_.find(id);
  if (text.empty()) {
    if (it == reasons_.end()) return true;
    reasons_.erase(it);
  } else {
    // An unchanged reason skips the rewrite and counts as success.
    if (it != reasons_.end() && it->second == text) return true;
    reasons_[id] = std::move(text);
  }
  return Write();
}

bool FailureReasons::Retain(const std::function<bool(int32_t id)>& keep) {
  const std::size_t before = reasons_.size();
  std::erase_if(reasons_, [&keep](const auto& entry) { return !keep(entry.first); });
  // The file is rewritten only when something was erased.
  return reasons_.size() == before || Write();
}

bool FailureReasons::Write() const {
  // Before Open or after Close there is no path, so the change stays in memory and the caller gets
  // false.
  if (path_.empty()) return false;
  std::ostringstream out;
  for (const auto& [id, reason] : reasons_) out << id << '\t' << reason << '\n';
  return WriteFileAtomically(path_, out.str());
}

}  // namespace kestrix
