#include "streaming/stream_file.h"

#include <filesystem>

#include "core/connection_record.h"
#include "core/task.h"
#include "core/task_events.h"
#include "net/http_client.h"
#include "net/segment_writer.h"
#include "platform/disk_space.h"
#include "streaming/asf_packet.h"

namespace kestrix {

void LiveTimeline::Rebase(std::span<uint8_t> packet) {
  AsfPacketHead head;
  if (ParseAsfPacketHead(packet, head) != AsfParse::Ok) return;
  if (!started_) {
    first_ = head.sendTime;
    started_ = true;
  }
  uint32_t rebased = 0;
  RebaseAsfPacketTimes(packet, first_, rebased);
  last_ = rebased;
}

bool FinishLiveFile(SegmentWriter& writer, std::vector<uint8_t>& header, const AsfHeaderInfo& info,
                    int64_t written, uint32_t lastSendTime) {
  const bool cut =
      writer.SetLength(written) && WriteIndexTrailer(writer.Fd(), written, info.videoStreamCount);
  // The play duration counts presentation times, a preroll behind the send times.
  FinalizeLiveHeader(header, info, written, lastSendTime + static_cast<uint32_t>(info.preroll));
  return writer.WriteAt(0, header) && cut;
}

bool StreamingClient::Bind(const std::shared_ptr<ConnectionRecord>& connection) {
  if (!connection || !connection->task) return false;
  if (connection->index < 0 || connection->index >= kMaxSegments) return false;
  SetRecords(connection, connection->task);
  slot_ = connection->index;
  return true;
}

std::string JoinStreamPath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

void StreamingClient::Log(int32_t kind, std::string_view text) {
  if (HasNotify()) {
    Report(kind, text, true);
    return;
  }
  Report(kind, text, false);
  if (sink_ && connection_) sink_->PostLogLine(connection_);
}

}  // namespace kestrix

namespace kestrix {

StepResult StreamingClient::ChooseDataFile(
    const std::string& folder, bool first, int64_t needed,
    const std::function<std::string(const std::string& taskName)>& nameFor, std::string& path) {
  const std::string taskName = connection_->Texts().fileName;
  // A task that ran before owns the data file its record names, and a restart goes on in it:
  // a new free name would leave the packets fetched so far in the old file and finish one
  // that lacks them.
  const bool ranBefore = task_->totalSize.load() != 0 && !taskName.empty();
  if (!first || ranBefore) {
    path = JoinStreamPath(folder, ContainedFileName(taskName));
    if (!first) return kGoOn;
    std::error_code ec;
    if (task_->segments.Start(slot_) != 0 &&
        !std::filesystem::exists(std::filesystem::symlink_status(path + ".ks!", ec))) {
      // The positions name bytes that are gone: the recording starts over.
      Log(kReportState, kLogDataFileGone);
      task_->ResetToSingleSegment();
      return ClientResult::kFailed;
    }
    // A folder that went away with the data file is made again.
    std::filesystem::create_directories(folder, ec);
    return kGoOn;
  }
  const int64_t available = FreeDiskSpace(folder);
  if (available >= 0 && available < needed) {
    Log(kReportError, NoDiskSpaceText(needed, available));
    return ClientResult::kError;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  path = UniqueTargetPath(folder, ContainedFileName(nameFor(taskName)));
  if (path.empty()) {
    Log(kReportError, kLogFileOpenError);
    return ClientResult::kError;
  }
  return kGoOn;
}

}  // namespace kestrix
