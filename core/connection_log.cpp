/*
 * Builds log lines as one kind character, a time text and the first line of a message.
 * ConnectionLog keeps them behind a mutex, so a worker can append while views poll Size and read
 * Lines(from) for incremental refresh.
 */
#include "core/connection_log.h"

#include "platform/local_time.h"

namespace kestrix {

// Anything after the first CR or LF is dropped, so each entry stays one line.
std::string FormatLogLine(LogKind kind, std::string_view timeText, std::string_view text) {
  auto cut = text.find_first_of("\r\n");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  std::string line;
  line.reserve(1 + timeText.size() + text.size());
  line += static_cast<char>(kind);
  line += timeText;
  line += text;
  return line;
}

void ConnectionLog::Append(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

void ConnectionLog::Append(LogKind kind, std::string_view text) {
  Append(FormatLogLine(kind, LocalTimeText(), text));
}

std::size_t ConnectionLog::Size() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::vector<std::string> ConnectionLog::Lines(std::size_t from) const {
  std::lock_guard lock(mutex_);
  // A start index at or past the end gives an empty list instead of an error, so a view that is
  // already up to date reads nothing.
  if (from >= lines_.size()) return {};
  return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
}

void ConnectionLog::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace kestrix
