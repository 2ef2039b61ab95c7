#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

// The kind character that starts every log line.
enum class LogKind : char {
  State = '0',
  CommandSent = '1',
  Error = '2',
  ServerReply = '3',
};

// The per-connection list of log lines: the kind character, the local time as
// "%04d-%02d-%02d %02d:%02d:%02d", then the text. Written by the connection's worker, read by
// the views on the main thread.
class ConnectionLog {
 public:
  void Append(std::string line);
  // Appends kind + current local time + text cut at its first CR or LF.
  void Append(LogKind kind, std::string_view text);
  std::size_t Size() const;
  // Lines from index `from` on (for incremental view refresh).
  std::vector<std::string> Lines(std::size_t from = 0) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// "kind" + time text + text cut at its first CR or LF.
std::string FormatLogLine(LogKind kind, std::string_view timeText, std::string_view text);

}  // namespace kestrix
