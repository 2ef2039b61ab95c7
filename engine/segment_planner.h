#pragma once

// Every decision about how a task's file is divided between its connections, as functions on
// the task's segment table: no sockets, settings or clocks, so each rule is tested on a bare
// Task. Each decision runs under the table's lock (SegmentTable::Edit), the same lock under
// which the protocol clients' segment writers take over and advance, so a byte range is never
// handed to two slots.
//
// Contract for protocol clients that fetch a segment of known length:
//   - publish received bytes only through SegmentTable::Advance. It accepts nothing when the
//     slot's range was taken away meanwhile and never lets the live position pass the slot's
//     end, which the planner may lower at any time; bytes it refuses belong to another slot and
//     must be dropped, not written;
//   - after writing the buffer, publish the start through SegmentTable::PublishStart, which
//     reads the live position from the table, not from a local copy, so an emptied slot stays
//     emptied.
//
// An emptied slot holds totalSize in its start, end and live position.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection_record.h"
#include "core/segment_table.h"
#include "core/task.h"
#include "core/task_events.h"

namespace kestrix {

// Smallest remaining piece that is still split off for another connection.
inline constexpr int64_t kMinSplitPiece = 102400;
// Segment length when "Min Segment Size" is 0.
inline constexpr int64_t kDefaultSegmentLength = 204800;
// blockSize is only ever set to values below this.
inline constexpr int64_t kBlockSizeLimit = 2000000000;

// ---- worker choice ----------------------------------------------------------------------

enum class WorkerKind { Http, Ftp, MmsTcp, MmsHttp, Rtsp };

struct WorkerChoice {
  bool start = false;  // false: no procedure serves this address, no thread is started
  WorkerKind kind = WorkerKind::Http;
  bool setLogin = false;  // true: `user` and `pass` become the connection's login
  std::string user;
  std::string pass;
};

// Chooses the worker procedure from the first five characters of `address`, lower-cased
// ("https" is served by the HTTP client as "http:" is).
// A connection proxy of 1 or a task proxy of 2 forces HTTP when that entry is an HTTP
// (full-URL) proxy (`entryIsHttpProxy`): only such a proxy fetches other schemes for its
// client. Through a SOCKS or CONNECT entry every address keeps its own client. FTP always
// gets a login (the task's when `login` is set, else "anonymous" with `anonymousPassword`);
// HTTP gets the task's login when `login` is set. Changes nothing.
WorkerChoice ChooseWorker(std::string_view address, int32_t connectionProxy, const Task& task,
                          std::string_view anonymousPassword, bool entryIsHttpProxy = false);

// True when the first five characters of `address`, lower-cased, contain "rtsp:".
bool AddressIsRtsp(std::string_view address);

// Sequential (front to back) hand-out applies in play-while-downloading mode and to rtsp
// addresses.
bool IsSequentialMode(const Task& task);

// blockSize as a usable divisor: the stored value, or the initial 512000 when a record holds
// zero or a negative value.
int64_t EffectiveBlockSize(const Task& task);

// ---- start of a task --------------------------------------------------------------------

// True when nothing is left to fetch: the remaining bytes over the first segmentCount slots
// sum to 0 or less and the last non-zero segment end (in slot order) is positive. A fresh task
// (all ends 0) is not complete. Changes nothing.
bool AllSegmentsComplete(const Task& task);
bool AllSegmentsComplete(const SegmentLayout& layout);

// Orders the first segmentCount segments by position (start, then end), keeping each start
// with its own end. Changes segmentStart, segmentEnd.
void SortSegments(Task& task);
void SortSegments(SegmentLayout& layout);

struct FirstSegment {
  int64_t from = 0;    // where connection 0 starts: its requestFrom
  int movedFrom = -1;  // the slot whose range moved into slot 0, or -1
};

// Connection 0 before it starts: every live position restarts from the saved position, and
// when the size is known and segment 0 is finished, the first unfinished slot's range moves
// into slot 0 and that slot is emptied.
// Changes livePositions (all 128), and on a move segmentStart/segmentEnd of slots 0 and j.
FirstSegment PrepareFirstSegment(Task& task);

// True when `slot`'s live position equals its end and is not 0: starting its connection
// would fetch nothing, so the engine runs OnSegmentDone for it instead. Changes nothing.
bool SegmentAlreadyComplete(const Task& task, int slot);

// ---- file information of the first connection ------------------------------------------

struct ConnectionStart {
  int slot = 0;
  int64_t from = 0;  // the connection's requestFrom (= segmentStart[slot])
};

struct FileInfoPlan {
  // The connections the engine starts now, in slot order, each prepared from the notice
  // (address or mirror address, cookie, extra) with infoPending 0.
  std::vector<ConnectionStart> starts;
};

// The file information (TaskEvent 4). For a fresh download (`resume` 0) sets the size, the
// effective address and the file name and divides the file: L = minSegmentSizeKb * 1024 (or
// 204800), at most size / L segments, segment 0 of `blockSize` in play mode, else equal
// segments of size / splitCount with the last one ending at the size. Then lists every slot
// 1 .. splitCount-1 whose connection is absent or not running; slots with start 0 are emptied.
// When splitCount exceeds segmentCount, the slots in between are cleared and segmentCount is
// raised to splitCount.
// A fresh division discards every range slots 1..127 held before (the whole file is fetched
// again, so an old range would only overlap a new one).
// Changes totalSize, effectiveUrl, fileName, splitCount, blockSize (fresh download only);
// segmentCount, segmentStart, segmentEnd, livePositions.
FileInfoPlan PlanFileInfo(Task& task, const FileInfoNotice& notice, int64_t minSegmentSizeKb);

// ---- a connection finished its segment -------------------------------------------------

struct SegmentGrant {
  bool end = true;        // true: the connection ends (stopRequest 1, running 0)
  int slot = 0;           // the connection's slot
  int64_t from = 0;       // new range (requestFrom, segmentStart[slot]); empty when `end`
  int64_t to = 0;         // segmentEnd[slot]
  bool failTask = false;  // status 4 on a one-connection task: the task's state becomes failed
  int orphan = -1;        // the slot whose whole range was taken over, or -1
  int split = -1;         // the slot that was cut in two, or -1
};

// TaskEvent 3. Status 4 or any other non-zero status ends the connection, and so does a slot
// at or beyond segmentCount. Status 0 empties
// the slot, then gives it, in this order: the first unfinished slot whose connection is absent
// or not running (whole range), else the second half of the largest remaining piece (in
// sequential mode cut at the next blockSize boundary), else nothing when that piece is below
// 102400 bytes (sequential: below 2 * blockSize). Sets contiguousBytes to the lowest segment
// start unless the task's address is rtsp.
// Changes (status 0 only): segmentStart, segmentEnd, livePositions of `slot` and of the orphan
// or split slot; contiguousBytes. The engine copies the grant into the connection record
// (requestFrom, infoPending 0, stopRequest and running from `end`).
SegmentGrant OnSegmentDone(Task& task, int slot, ClientResult status);

}  // namespace kestrix
