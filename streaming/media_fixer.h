#pragma once

// The streaming media file fixer: copies the packets of a damaged RealMedia or ASF file into a
// new file, drops what cannot be used, and rebuilds the counts, durations and index its header
// announces. The repairs are plain functions (media_fixer_realmedia.h, media_fixer_asf.h); this
// file holds what the front ends share: the kind of a file, the proposed destination, the
// messages, and the worker thread with its progress and cancel flag.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrix {

enum class FixKind { kNone = 0, kRealMedia = 1, kAsf = 2 };

// What a repair ends with; the front ends show it through the language file's
// "Message String" section (FixMessageKey in app/).
enum class FixMessage {
  kNone,              // cancelled: nothing to show
  kFixed,             // "The RealMedia file was repaired."
  kCannotOpenRead,    // "Cannot open the media file for reading."
  kCannotOpenWrite,   // "Cannot open the media file for writing." (ASF)
  kNotRealMedia,      // "This file is not a RealMedia file."
  kHeaderError,       // "The media header of the file is damaged."
  kCannotCreateSave,  // "Cannot create the file to save to." (RealMedia)
  kWriteFailed,       // the destination could not be written to the end (disk full)
};

// Shared between a repair and whoever watches it: progress 0..100 and the cancel flag.
struct FixControl {
  std::atomic<int> progress{0};
  std::atomic<bool> cancel{false};
};

struct FixOutcome {
  FixMessage message = FixMessage::kNone;
  bool cancelled = false;
  int64_t packetsWritten = 0;
  int64_t packetsDropped = 0;    // packets (ASF) or damaged regions (RealMedia) left out
  int64_t bytesSkipped = 0;      // source bytes that were not copied
  std::vector<std::string> log;  // notes such as the ASF bitrate records
};

// ".rm"/".rmvb" -> RealMedia, ".asf"/".wmv"/".wma" -> ASF (any case), else none.
FixKind FixKindOfPath(std::string_view path);

// The source name with "_fix" before its extension when the extension (with its dot) is shorter
// than 5 characters, else the source path + "_FIX".
std::string ProposeFixDestination(std::string_view source);

// Source and destination name the same file: equal without case, or the same file on disk.
bool SameFixPath(const std::string& source, const std::string& destination);

// Runs one repair at a time on its own thread.
class MediaFixer {
 public:
  MediaFixer() = default;
  MediaFixer(const MediaFixer&) = delete;
  MediaFixer& operator=(const MediaFixer&) = delete;
  ~MediaFixer();  // cancels and joins a running repair

  // Starts the repair of `kind`; false (nothing started) for FixKind::kNone or while one runs.
  bool Start(FixKind kind, const std::string& source, const std::string& destination);
  bool Running() const { return running_.load(); }
  int Progress() const { return control_ ? control_->progress.load() : 0; }
  void Cancel();
  // Waits for the repair to end and gives its outcome.
  FixOutcome Wait();

 private:
  std::shared_ptr<FixControl> control_;
  std::shared_ptr<FixOutcome> outcome_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// Runs the repair of `kind` on the calling thread.
FixOutcome RunMediaFix(FixKind kind, const std::string& source, const std::string& destination,
                       FixControl& control);

}  // namespace kestrix
