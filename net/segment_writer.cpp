/*
 * Moves a response body off a socket into the task's data file at one slot's positions, and
 * buffers packet by packet for clients that rewrite data before storing it. A BodySource turns
 * wire bytes into body bytes, either plainly or through the chunk decoder. Receive sizes each read
 * by the speed limiter's allowance and the buffer's room, keeps what the segment table accepts in
 * the client's data buffer, and flushes it at bufferPos_. Flush writes there or to a BufferTarget
 * and publishes the slot's start only after success. Bind must come before Receive and Flush,
 * which use its task and slot.
 */
#include "net/segment_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "core/task.h"
#include "net/transfer_client.h"
#include "platform/stop_event.h"
#include "platform/write_all.h"

namespace kestrix {
namespace {

// With the speed limiter on, a body is read in pieces of at most this size, so that many
// connections share a second's allowance evenly.
constexpr int kLimitedPiece = 8192;
// The data buffer is written out once less than this much room is left in it.
constexpr int kMinBufferRoom = 8192;

}  // namespace

// The bytes arrive unchanged, so wire and produced are the same count, and the room beyond piece
// is not used.
BodyPiece PlainBody::Read(char* into, int piece, int room, SocketStatus& status) {
  (void)room;
  const int got = socket_.ReceiveAvailable(into, piece, status);
  return {got, got, false};
}

ChunkedBody::ChunkedBody(EventSocket& socket, ChunkDecoder& decoder, int stagingSize)
    : socket_(socket), decoder_(decoder), staging_(static_cast<std::size_t>(stagingSize), 0) {}

BodyPiece ChunkedBody::Read(char* into, int piece, int room, SocketStatus& status) {
  piece = std::min(piece, static_cast<int>(staging_.size()));
  const int got = socket_.ReceiveAvailable(staging_.data(), piece, status);
  BodyPiece out;
  out.wire = got;
  if (got > 0) {
    const ChunkStep step =
        DecodeChunks(decoder_, std::string_view(staging_.data(), static_cast<std::size_t>(got)),
                     into, static_cast<std::size_t>(room));
    out.produced = static_cast<int>(step.produced);
    result_ = step.result;
  }
  // Any result other than kInputUsed ends the body; a read that brings nothing keeps the previous
  // result.
  out.ended = result_ != ChunkResult::kInputUsed;
  return out;
}

void SegmentWriter::Bind(Task* task, int slot) {
  task_ = task;
  slot_ = slot;
}

int SegmentWriter::Open(const std::string& path, bool create, FileAccess access) {
  Close();
  const int mode = access == FileAccess::ReadWrite ? O_RDWR : O_WRONLY;
  // The Close above means a second Open does not keep the first descriptor; mode 0644 matters only
  // when the file is created.
  fd_ = ::open(path.c_str(), mode | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  return fd_ < 0 ? errno : 0;
}

void SegmentWriter::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool SegmentWriter::Flush() {
  const char* data = client_.DataBuffer();
  const int64_t count = client_.DataCount();
  // With a target set, the whole buffer goes to it in one call, even an empty one; on failure
  // bufferPos_ and the buffered count stay unchanged.
  if (target_ != nullptr) {
    if (const int error = target_->Write(data, count); error != 0) {
      writeError_ = error;
      return false;
    }
    bufferPos_ += count;
    client_.SetDataCount(0);
    task_->segments.PublishStart(slot_);
    return true;
  }
  int64_t written = 0;
  while (written < count) {
    const ssize_t n = ::pwrite(fd_, data + written, static_cast<size_t>(count - written),
                               static_cast<off_t>(bufferPos_ + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 would make no progress on the next pass, so it is treated as a full
      // disk.
      writeError_ = n < 0 ? errno : ENOSPC;
      // What did reach the file still counts; the rest is fetched again.
      if (written > 0) {
        // Example: 10000 buffered and 6000 written: the last 4000 bytes move to the buffer's start
        // and bufferPos_ moves 6000 ahead, so a later flush writes them at their own position.
        std::memmove(client_.DataBuffer(), data + written, static_cast<size_t>(count - written));
        bufferPos_ += written;
        client_.SetDataCount(static_cast<int32_t>(count - written));
      }
      return false;
    }
    written += n;
  }
  bufferPos_ += count;
  client_.SetDataCount(0);
  task_->segments.PublishStart(slot_);
  return true;
}

void SegmentWriter::Begin(int64_t position) {
  bufferPos_ = position;
  writeError_ = 0;
  client_.SetDataCount(0);
}

uint8_t* SegmentWriter::Fill() {
  return reinterpret_cast<uint8_t*>(client_.DataBuffer()) + client_.DataCount();
}

int SegmentWriter::Room() const {
  return client_.DataBufferSize() - client_.DataCount();
}

void SegmentWriter::Commit(int n) {
  client_.SetDataCount(client_.DataCount() + n);
}

int64_t SegmentWriter::BufferEnd() const {
  return bufferPos_ + client_.DataCount();
}

bool SegmentWriter::WriteAt(int64_t offset, std::span<const uint8_t> bytes) {
  if (WriteAllAt(fd_, bytes.data(), bytes.size(), offset)) return true;
  writeError_ = errno;
  return false;
}

bool SegmentWriter::SetLength(int64_t length) {
  if (fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(length)) == 0) return true;
  writeError_ = fd_ >= 0 ? errno : EBADF;
  return false;
}

void SegmentWriter::KeepOnlyWritten() {
  // Unless the slot was taken away meanwhile, its positions go back to what is on disk.
  task_->segments.KeepOnlyWritten(slot_, bufferPos_ + client_.DataCount(), bufferPos_);
  client_.SetDataCount(0);
}

bool SegmentWriter::FlushFinal() {
  // On failure the slot falls back to what reached the disk, and the buffered rest is dropped
  // because no later flush follows.
  if (Flush()) return true;
  KeepOnlyWritten();
  return false;
}

BodyResult SegmentWriter::Receive(BodySource& source, int64_t streamPosition,
                                  const BodyOptions& options) {
  Task& task = *task_;
  const bool known = options.knownLength;
  client_.SetDataCount(0);
  bufferPos_ = task.segments.BeginReceive(slot_);
  writeError_ = 0;

  BodyResult result;
  auto finish = [&](BodyEnd end) {
    result.end = end;
    result.writeFailed = !FlushFinal();
    return result;
  };
  for (;;) {
    const SlotRange range = task.segments.Slot(slot_);
    const int64_t live = range.live;
    const int64_t end = range.end;
    if (known && live >= end) {
      // The segment is done: go on into the following one while nobody has begun it and the
      // body still runs exactly there.
      if (streamPosition == end &&
          task.segments.TakeOverFollowing(slot_, task.totalSize.load()).taken) {
        continue;
      }
      return finish(BodyEnd::SegmentDone);
    }
    // The body runs from another position than this slot needs: nothing of it may be written
    // here.
    if (known && live != streamPosition) return finish(BodyEnd::StreamElsewhere);
    if (client_.StopRequested()) return finish(BodyEnd::Stopped);

    // Example: 100000 bytes left in the segment with the limiter on gives min(100000, 8192) =
    // 8192, then cut to the allowance and the room; without a known length the room alone sets the
    // wish.
    const int room = client_.DataBufferSize() - client_.DataCount();
    const int64_t wanted = known ? end - live : room;
    int piece =
        static_cast<int>(std::min<int64_t>(wanted, client_.LimiterOn() ? kLimitedPiece : room));
    piece = std::min(client_.Allowance(piece), room);
    // When nothing is allowed or no room is left, the loop waits up to allowanceWaitMs, on the
    // stop signal when the client has one, then recomputes.
    if (piece <= 0) {
      if (StopEvent* stop = client_.StopSignal()) {
        stop->Wait(options.allowanceWaitMs);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(options.allowanceWaitMs));
      }
      continue;
    }
    char* into = client_.DataBuffer() + client_.DataCount();
    const BodyPiece got = source.Read(into, piece, room, result.status);
    client_.AddTraffic(got.wire);
    if (got.wire > 0) {
      int64_t accepted = got.produced;
      if (known) {
        // The table decides how much of the piece still belongs to this slot, and only that much
        // stays in the buffer.
        accepted = task.segments.Advance(slot_, live, got.produced);
      } else {
        // Without a length, the slot and the task's total size grow to the body's new end: live
        // 5000 plus 1200 produced gives 6200.
        const int64_t now = live + got.produced;
        task.segments.Grow(slot_, now);
        task.totalSize = now;
      }
      // Advances by everything produced, accepted or not, so it keeps naming the body's next byte
      // for the comparison with live.
      streamPosition += got.produced;
      client_.SetDataCount(static_cast<int32_t>(client_.DataCount() + accepted));
      // With less than 8192 bytes of room left the buffer is written now; a failed write ends the
      // body at once, without the final flush.
      if (client_.DataBufferSize() - client_.DataCount() < kMinBufferRoom && !Flush()) {
        KeepOnlyWritten();
        result.end = BodyEnd::SourceEnded;
        result.writeFailed = true;
        return result;
      }
    }
    // Checked after the bytes are buffered, so the last piece of a body is kept before the loop
    // ends.
    if (got.ended || result.status != SocketStatus::Ok) return finish(BodyEnd::SourceEnded);
  }
}

}  // namespace kestrix
