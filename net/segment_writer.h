#pragma once

// One body loop for every protocol: the bytes a connection receives go through the client's
// data buffer into the task's data file at its slot's positions. The writer publishes what it
// received through the task's SegmentTable (so a range taken away meanwhile is never written),
// moves the slot's start only over bytes that reached the disk, and at the end of its range
// continues into the untouched segment that follows while the body still runs there. The
// protocol clients keep only their protocol: they open the file, hand the writer a body
// source, and turn how the body ended into their result and log lines.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/chunk_decoder.h"
#include "net/event_socket.h"

namespace kestrix {

class TransferClient;
struct Task;

// What one read from the wire brought: `wire` bytes were read, `produced` bytes of body (after
// any transfer decoding) went into the data buffer. `ended` says the body's own framing ended
// (the last chunk, or a chunk error).
struct BodyPiece {
  int wire = 0;
  int produced = 0;
  bool ended = false;
};

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads at most `piece` bytes from the wire; what they carry of the body goes to `into`,
  // which has room for `room` (>= piece) bytes. `status` tells why nothing more comes.
  virtual BodyPiece Read(char* into, int piece, int room, SocketStatus& status) = 0;
};

// A body as it comes off the socket: HTTP with a length or up to the close, an FTP data
// connection.
class PlainBody : public BodySource {
 public:
  explicit PlainBody(EventSocket& socket) : socket_(socket) {}
  BodyPiece Read(char* into, int piece, int room, SocketStatus& status) override;

 private:
  EventSocket& socket_;
};

// An HTTP body in chunks: wire bytes are staged, and only the chunk data reaches the buffer.
class ChunkedBody : public BodySource {
 public:
  ChunkedBody(EventSocket& socket, ChunkDecoder& decoder, int stagingSize);
  BodyPiece Read(char* into, int piece, int room, SocketStatus& status) override;
  // The decoder's last result.
  ChunkResult Result() const { return result_; }

 private:
  EventSocket& socket_;
  ChunkDecoder& decoder_;
  std::vector<char> staging_;
  ChunkResult result_ = ChunkResult::kInputUsed;
};

// How a body ended in the writer. Every end but a failed write leaves the buffer written;
// after a failed write only what reached the disk counts and the slot's positions say so.
enum class BodyEnd {
  SegmentDone,      // the slot reached its end and nothing behind it could be taken over
  SourceEnded,      // the source stopped (see the status) or its framing ended first
  Stopped,          // the connection was asked to stop
  StreamElsewhere,  // the body runs at another position than the slot needs
};

struct BodyResult {
  BodyEnd end = BodyEnd::SourceEnded;
  bool writeFailed = false;
  SocketStatus status = SocketStatus::Ok;
};

struct BodyOptions {
  // Without a length, the slot grows with what arrives and the task's size with it.
  bool knownLength = true;
  // How long to wait when the speed limiter allows nothing now.
  int allowanceWaitMs = 10;
};

// Where a flush puts the buffered bytes when they do not go into the data file at their own
// position: an RTSP connection appends its blocks of time to slots of a companion file.
class BufferTarget {
 public:
  virtual ~BufferTarget() = default;
  // Writes all `count` bytes, or nothing that counts. 0, or the errno. Every flush comes
  // here, an empty one too, so that a target that keeps a record of its bytes saves it then.
  virtual int Write(const char* data, int64_t count) = 0;
};

// How the data file is opened: a client that reads its own file back (to finish a recording's
// header from what it wrote) needs it open for reading as well.
enum class FileAccess { WriteOnly, ReadWrite };

class SegmentWriter {
 public:
  explicit SegmentWriter(TransferClient& client) : client_(client) {}
  ~SegmentWriter() { Close(); }
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;

  // The task and slot the next body belongs to.
  void Bind(Task* task, int slot);
  // Opens the data file for writing, creating it when `create`. 0, or the errno.
  int Open(const std::string& path, bool create, FileAccess access = FileAccess::WriteOnly);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // The errno of the last failed write.
  int WriteError() const { return writeError_; }

  // Receives the body into the slot, from its saved position on; the body's next byte
  // belongs at file position `streamPosition`. Leaves the file open.
  BodyResult Receive(BodySource& source, int64_t streamPosition, const BodyOptions& options);

  // Packet by packet, for the streaming clients, which rewrite every packet before it is
  // stored and move the slot's live position themselves: buffering starts empty at file
  // position `position`; Fill() is where the next bytes go, Room() how many fit, Commit()
  // takes them.
  void Begin(int64_t position);
  uint8_t* Fill();
  int Room() const;
  void Commit(int n);
  // The file position after the buffered bytes.
  int64_t BufferEnd() const;
  // Writes the buffered bytes out and publishes the slot's live position as on disk. False on
  // a failed write (see WriteError()); bytes that reached the file still count and the rest
  // stays buffered.
  bool Flush();
  // Null: flushes go into the data file at the buffer's position.
  void SetTarget(BufferTarget* target) { target_ = target; }
  // Direct writes outside the buffer (a header, an index, the file's length). False on failure.
  bool WriteAt(int64_t offset, std::span<const uint8_t> bytes);
  bool SetLength(int64_t length);

 private:
  void KeepOnlyWritten();
  // The final write of a body: the buffer, and on failure only what reached the disk.
  bool FlushFinal();

  TransferClient& client_;
  Task* task_ = nullptr;
  int slot_ = 0;
  int fd_ = -1;
  int writeError_ = 0;
  BufferTarget* target_ = nullptr;
  int64_t bufferPos_ = 0;  // file position of the first byte in the data buffer
};

}  // namespace kestrix
