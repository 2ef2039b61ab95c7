/*
 * Turns each worker's task event into a call of the matching Engine handler, made through this
 * link's post (queued, returns at once) or send (blocks until the main loop has run or dropped the
 * call).
 */
#include "engine/engine_link.h"

#include "engine/engine.h"

namespace kestrix {

void EngineLink::PostLogLine(const std::shared_ptr<ConnectionRecord>& connection) {
  post([this, connection] { Target()->OnLogLine(connection); });
}
void EngineLink::SendLogLine(const std::shared_ptr<ConnectionRecord>& connection) {
  send([this, connection] { Target()->OnLogLine(connection); });
}
void EngineLink::SendSegmentDone(const std::shared_ptr<ConnectionRecord>& connection) {
  send([this, connection] { Target()->OnSegmentDone(connection); });
}
void EngineLink::SendFileInfo(const FileInfoNotice& notice) {
  // Capturing notice by reference relies on send not returning before the call has run or been
  // dropped.
  send([this, &notice] { Target()->OnFileInfo(notice); });
}
void EngineLink::PostConnectionEnded(const std::shared_ptr<ConnectionRecord>& connection) {
  post([this, connection] { Target()->OnConnectionEnded(connection); });
}
void EngineLink::SendRestart(const std::shared_ptr<ConnectionRecord>& connection) {
  send([this, connection] { Target()->OnRestart(connection); });
}

}  // namespace kestrix
