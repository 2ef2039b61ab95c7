/*
 * Records one slot of an MMS-over-TCP stream into an ASF file. Download parses the address and
 * calls Attempt. Attempt either runs Open on a new socket or reuses the socket kept from the part
 * before. Open performs the whole opening exchange and leaves header_, info_ and fileId_ set for
 * every later step. Attempt then derives startPacket_ from the slot's written position, sends the
 * start command, opens the data file and hands over to Record, which writes the header and
 * trailers on a first start; ReceivePackets then stores each packet at the fixed packet length
 * through writer_, while NextStreamItem separates packets from server commands and answers pings
 * on the way.
 */
#include "streaming/mms_tcp_session.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "core/connection_record.h"
#include "core/task.h"
#include "core/task_events.h"
#include "core/url.h"
#include "net/attempt_guard.h"
#include "net/auth.h"
#include "net/http_client.h"
#include "net/peer_answer.h"
#include "net/proxy_connector.h"
#include "platform/disk_space.h"
#include "streaming/asf_packet.h"
#include "streaming/le_bytes.h"

namespace kestrix {

namespace {

// Every streamed item starts with these 8 bytes. For a command, bytes 4 to 7 are the signature;
// for a packet, byte 4 is its id, byte 5 its flags, and bytes 6 and 7 its little-endian total
// length including these 8 bytes.
constexpr std::size_t kPacketHeadSize = 8;
// NextStreamItem returns this for a packet, and every loop tells packets from commands by
// comparing against it.
constexpr int kPacketItem = 0;
constexpr uint8_t kHeaderPacketId = 0x02;
constexpr uint8_t kHeaderPacketIdAlt = 0xFF;
constexpr uint8_t kLastHeaderPiece = 0x08;
// When Prefix2 of the connect answer equals this value, Open runs the packet-pair exchange before
// the funnel.
constexpr uint32_t kPacketPairAsked = 0xF0F0F0F0;
// The server marks the packet-pair replies still to come; the byte-swapped value is what
// older clients expected and is taken as well.
constexpr uint32_t kPacketPairMore = 0xF0F0F0F1;
constexpr uint32_t kPacketPairMoreSwapped = 0xF1F0F0F0;
// When Prefix1 of an end-of-stream command holds this value, another stream follows, so
// ReceivePackets keeps reading instead of completing.
constexpr uint32_t kEndMoreToCome = 1;
// The loop runs for pings 0 through 64, so 65 consecutive pings make ReadReply give up with -3.
constexpr int kMaxPingsBetweenReplies = 64;
// Bounds the commands and non-header packets that ReadHeader skips; past it, ReadHeader fails with
// -3 instead of waiting forever for header pieces.
constexpr int kMaxForeignPacketsInHeader = 256;
// Reaching this many items without an end-of-stream command makes DrainAfterStop return -1.
constexpr int kMaxDrainPackets = 100000;
constexpr std::size_t kNtlmMessageLimit = 200;

// The output is cut to the 512-byte buffer, since snprintf truncates longer text and still
// terminates it.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// Only spaces and tabs are removed; CR, LF and other whitespace stay in the text.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A zero-terminated UTF-16 text at `offset`, narrowed (non-ASCII units as '?'); the offset
// moves past its terminator.
std::string NarrowText(const std::vector<uint8_t>& bytes, std::size_t& offset) {
  std::string text;
  // Without a terminator the text ends where the bytes end, so a short reply yields the texts
  // found so far and empty texts after them.
  while (offset + 1 < bytes.size()) {
    const uint16_t unit = LoadLe16(bytes.data() + offset);
    offset += 2;
    if (unit == 0) break;
    text += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return text;
}

uint32_t ByteSwapped(uint32_t v) {
  // Reverses the byte order, e.g. 0x11223344 becomes 0x44332211; the error logs show server result
  // codes this way.
  return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

}  // namespace

MmsTcpSession::MmsTcpSession(int32_t dataBufferKb) : StreamingClient(dataBufferKb) {}

MmsTcpSession::~MmsTcpSession() = default;

void MmsTcpSession::Diagnostic(const std::string& text) {
  // Goes to stderr, not to the task's log.
  std::fputs(text.c_str(), stderr);
}

bool MmsTcpSession::SendCommand(uint32_t code, uint32_t prefix1, uint32_t prefix2,
                                const std::vector<uint8_t>& body) {
  // An oversized body is refused before a sequence number is taken. Otherwise sequence_ advances
  // whether or not the send works, and a short send counts as a failure.
  if (body.size() > kMmsBodyCapacity) return false;
  const std::vector<uint8_t> bytes = BuildMmsCommand(code, prefix1, prefix2, body, sequence_++);
  SocketStatus status = SocketStatus::Ok;
  const int sent = socket_.Send(bytes.data(), static_cast<int>(bytes.size()), status);
  return sent == static_cast<int>(bytes.size());
}

// Completes one command in reply.bytes. The first 12 bytes are the head, plus, while streaming,
// the 4 bytes read here. Bytes 8 to 11 give a length, and length + 4 more bytes follow; e.g. a
// length of 32 makes a 12 + 36 = 48 byte reply. Returns the reply's code, -1 on a short read, or
// -2 when the length passes kMmsMaxReplyLength.
int MmsTcpSession::ReadCommandRest(const uint8_t* head, MmsReply& reply, bool streaming) {
  // `head` holds the first 8 bytes during streaming, 12 during the opening.
  reply.bytes.assign(head, head + (streaming ? kPacketHeadSize : 12));
  SocketStatus status = SocketStatus::Ok;
  if (streaming) {
    uint8_t length[4];
    if (socket_.Receive(length, 4, status) != 4) return -1;
    reply.bytes.insert(reply.bytes.end(), length, length + 4);
  }
  const uint32_t length = LoadLe32(reply.bytes.data() + 8);
  if (length > kMmsMaxReplyLength) {
    Log(kReportError, Format("Reply length %u is over the buffer!", length));
    return -2;
  }
  const std::size_t rest = length + 4;
  reply.bytes.resize(12 + rest);
  if (socket_.Receive(reply.bytes.data() + 12, static_cast<int>(rest), status) !=
      static_cast<int>(rest)) {
    return -1;
  }
  return static_cast<int>(reply.Code());
}

int MmsTcpSession::ReadReply(MmsReply& reply) {
  for (int pings = 0; pings <= kMaxPingsBetweenReplies; ++pings) {
    uint8_t head[12];
    SocketStatus status = SocketStatus::Ok;
    if (socket_.Receive(head, 12, status) != 12) return -1;
    const int code = ReadCommandRest(head, reply, false);
    // Each ping is answered with a ping and the next command read in its place.
    if (code != kMmsPing) return code;
    if (!SendCommand(kMmsPing, 0, 0, {})) return -1;
  }
  return -3;
}

// Prefix2 of each security reply picks the step: step 1 sends the NTLM negotiate message, and step
// 2 sends the authenticate message built from the reply's challenge and flags with User() and
// Password(). Any other step just reads the next reply. An open-file report with result 0, 2 or 3
// ends it with kGoOn; any other result, a failed send or an unexpected code fails.
StepResult MmsTcpSession::Authenticate(MmsReply& reply) {
  int code = kMmsSecurity;
  while (code == kMmsSecurity) {
    if (StopRequested()) return ClientResult::kStopped;
    const uint32_t step = reply.Prefix2();
    if (step == 1) {
      const auto message = NtlmNegotiate();
      Log(kReportState, "Send negotiate information!");
      if (!SendCommand(kMmsSecurity, 1, 1, MmsSecurityBody(message, true))) {
        return ClientResult::kFailed;
      }
    } else if (step == 2) {
      NtlmServerChallenge challenge{};
      for (std::size_t i = 0; i < challenge.size(); ++i) {
        // Bytes past the reply's end stay zero, so a short reply gives a partly zero challenge.
        challenge[i] = 102 + i < reply.bytes.size() ? reply.bytes[102 + i] : 0;
      }
      // A reply shorter than 102 bytes gives flags of 0.
      const uint32_t flags = reply.bytes.size() >= 102 ? LoadLe32(reply.bytes.data() + 98) : 0;
      std::vector<uint8_t> message = NtlmAuthenticate(User(), Password(), challenge, flags);
      if (message.size() > kNtlmMessageLimit) message.resize(kNtlmMessageLimit);
      Log(kReportState, "Send username and password!");
      if (!SendCommand(kMmsSecurity, 1, 2, MmsSecurityBody(message, false))) {
        return ClientResult::kFailed;
      }
    }
    code = ReadReply(reply);
    if (code == kMmsReportOpenFile) {
      const uint32_t result = reply.Prefix1();
      if (result == 2) {
        Log(kReportState, "Basic authentication request!");
      } else if (result == 3) {
        Log(kReportState, "NTLM authentication request!");
      } else if (result != 0) {
        Log(kReportError,
            Format("An error code receive from server:%0.8X,login fail!", ByteSwapped(result)));
        return ClientResult::kFailed;
      }
      Log(kReportState, "Authentication is succeed!");
      return kGoOn;
    }
    // Negative codes from ReadReply also leave the loop here and end in the diagnostic below.
    if (code != kMmsSecurity) break;
  }
  Diagnostic(Format("libmms: unexpected response: %02x (0x06 or 0x1A)\n", code));
  return ClientResult::kFailed;
}

int MmsTcpSession::NextStreamItem(uint8_t* head, MmsReply& command) {
  SocketStatus status = SocketStatus::Ok;
  if (socket_.Receive(head, kPacketHeadSize, status) != static_cast<int>(kPacketHeadSize)) {
    return -1;
  }
  // For a packet, only its 8-byte head has been read; the caller must read or drop its body before
  // the next item.
  if (LoadLe32(head + 4) != kMmsSignature) return kPacketItem;
  const int code = ReadCommandRest(head, command, true);
  if (code == kMmsPing && !SendCommand(kMmsPing, 0, 0, {})) return -1;
  return code;
}

// Appends header-packet bodies to header_ until the last-piece flag is set or the length announced
// inside the header is reached. Commands and packets of other ids are skipped. The header is then
// parsed into info_. Returns 0 on success, or: -2 on a stop, -3 after too many skipped items, -4
// for a packet length below 8, -5 when the header passes kAsfHeaderCapacity, -6 when it is too
// short to parse, -7 for an unusable packet length. Failures from NextStreamItem pass through.
int MmsTcpSession::ReadHeader() {
  header_.clear();
  int foreign = 0;
  for (;;) {
    if (StopRequested()) return -2;
    uint8_t head[kPacketHeadSize];
    MmsReply command;
    const int item = NextStreamItem(head, command);
    if (item < 0) return item;
    SocketStatus status = SocketStatus::Ok;
    if (item != kPacketItem) {
      if (++foreign > kMaxForeignPacketsInHeader) return -3;
      continue;
    }
    const std::size_t length = LoadLe16(head + 6);
    if (length < kPacketHeadSize) return -4;
    const std::size_t n = length - kPacketHeadSize;
    if (head[4] != kHeaderPacketId && head[4] != kHeaderPacketIdAlt) {
      // A data packet of an earlier stream: dropped.
      std::vector<uint8_t> drop(n);
      if (n > 0 &&
          socket_.Receive(drop.data(), static_cast<int>(n), status) != static_cast<int>(n)) {
        return -1;
      }
      if (++foreign > kMaxForeignPacketsInHeader) return -3;
      continue;
    }
    if (header_.size() + n > kAsfHeaderCapacity) return -5;
    const std::size_t at = header_.size();
    header_.resize(at + n);
    if (n > 0 &&
        socket_.Receive(header_.data() + at, static_cast<int>(n), status) != static_cast<int>(n)) {
      return -1;
    }
    // The piece flag ends the header; a server that sets no flags ends it by its size.
    const std::size_t announced = AsfAnnouncedHeaderLength(header_);
    if ((head[5] & kLastHeaderPiece) != 0 || (announced != 0 && header_.size() >= announced)) {
      break;
    }
  }
  if (header_.size() < kAsfHeaderObjectHeadSize + kAsfDataObjectHeadSize) return -6;
  std::vector<AsfLogLine> log;
  // info_ is rebuilt from scratch, but the live flag that Open took from the open-file report
  // survives.
  const bool live = info_.live;
  info_ = AsfHeaderInfo{};
  info_.live = live;
  InterpretHeader(AsfVariant::MmsTcp, header_, info_, log);
  for (const AsfLogLine& line : log) Log(line.kind, line.text);
  // Every packet must fit the data buffer whole.
  if (info_.packetLength == 0 || info_.packetLength > static_cast<uint32_t>(DataBufferSize()) ||
      info_.packetLength > 0xFFFF) {
    return -7;
  }
  return 0;
}

StepResult MmsTcpSession::ReadFirstAnswer(MmsReply& reply, int& code) {
  uint8_t head[12];
  SocketStatus status = SocketStatus::Ok;
  const int got = socket_.Receive(head, sizeof head, status);
  if (StopRequested()) return ClientResult::kStopped;
  if (got <= 0) {
    Log(kReportError, NoAnswerText(status, ReceiveTimeout()));
    return ClientResult::kFailed;
  }
  std::string answer(reinterpret_cast<const char*>(head), static_cast<std::size_t>(got));
  // Only a full 12-byte head carrying the signature counts as MMS. One ping is answered here and
  // the following reply read in its place.
  if (got == sizeof head && LoadLe32(head + 4) == kMmsSignature) {
    code = ReadCommandRest(head, reply, false);
    if (code == kMmsPing) code = SendCommand(kMmsPing, 0, 0, {}) ? ReadReply(reply) : -1;
    return kGoOn;
  }
  // Anything else (a web server's "400 Bad Request", noise) says the same to every attempt.
  char more[256];
  // Up to 256 further bytes are read so the log shows enough of the foreign answer to recognise
  // it.
  const int extra = socket_.ReadPlain(more, sizeof more);
  if (extra > 0) answer.append(more, static_cast<std::size_t>(extra));
  Log(kReportError, ForeignAnswerText("MMS", answer));
  return ClientResult::kError;
}

// Runs the opening steps in a fixed order: connect, packet-pair exchange when asked, funnel, open
// file with authentication when asked, read block, then the ASF header. Each reply must carry the
// expected code or the attempt fails. kGoOn holds no result, so the callers' if-tests go on with
// it.
StepResult MmsTcpSession::Open() {
  PrepareSocket(socket_);
  if (socket_.Create() < 0) return ClientResult::kFailed;
  // As for every other protocol, a server that could not be reached within the connect
  // time-out is an error, not a failure to be tried again a hundred times; a refusal is
  // tried again after the retry delay.
  if (const ProxyConnectResult connected = ConnectVia(*this, socket_, host_, port_, true);
      connected != ProxyConnectResult::kConnected) {
    return AsClientResult(connected);
  }
  if (StopRequested()) return ClientResult::kStopped;

  MmsReply reply;
  if (!SendCommand(kMmsConnect, 0xF0F0F0F0, 0x0004000B, MmsConnectBody(MmsRandomGuid(), host_))) {
    return ClientResult::kFailed;
  }
  int code = 0;
  if (const StepResult r = ReadFirstAnswer(reply, code)) return *r;
  if (code != kMmsConnect) {
    Log(kReportError, Format("error on getanswer: %d", code));
    return ClientResult::kFailed;
  }
  // Four zero-terminated UTF-16 texts follow one another in the connect answer; NarrowText moves
  // `at` past each in turn.
  std::size_t at = 96;
  const std::string server = NarrowText(reply.bytes, at);
  const std::string tool = NarrowText(reply.bytes, at);
  const std::string update = NarrowText(reply.bytes, at);
  const std::string encryption = NarrowText(reply.bytes, at);
  Log(kReportReply, Format("Server:%s Tool:%s Update URL:%s Encryption:%s", server.c_str(),
                           tool.c_str(), update.c_str(), encryption.c_str()));
  packetPair_ = reply.Prefix2() == kPacketPairAsked;
  if (StopRequested()) return ClientResult::kStopped;

  if (packetPair_) {
    if (!SendCommand(kMmsPacketPair, 0xF0F0F000, 0x0004000B, {})) return ClientResult::kFailed;
    // At most three read-block replies are read. A Prefix2 that is neither of the two "more"
    // values ends the exchange early, and any other code fails the open.
    for (int i = 0; i < 3; ++i) {
      code = ReadReply(reply);
      if (code != kMmsReadBlock) {
        Log(kReportError, Format("error on getanswer: %d", code));
        return ClientResult::kFailed;
      }
      const uint32_t more = reply.Prefix2();
      if (more != kPacketPairMore && more != kPacketPairMoreSwapped) break;
    }
    if (StopRequested()) return ClientResult::kStopped;
  }

  // The funnel names the local end of this very connection.
  const auto local = socket_.LocalEndpoint();
  // Without a known local endpoint, the funnel names LOCAL and port 0.
  const std::string address = local ? local->address.Text() : "LOCAL";
  const uint32_t localPort = local ? static_cast<uint32_t>(local->port) : 0;
  if (!SendCommand(kMmsFunnel, 0xF0F0F0F1, 0xFFFFFFFF, MmsFunnelBody(address, localPort))) {
    return ClientResult::kFailed;
  }
  // Up to three read-block replies are passed over; the fourth, or any other code, must be the
  // funnel answer.
  for (int skipped = 0;; ++skipped) {
    code = ReadReply(reply);
    if (code == kMmsReadBlock && skipped < 3) continue;
    break;
  }
  if (code != kMmsFunnel) {
    Log(kReportError, Format("error on getanswer: %d", code));
    return ClientResult::kFailed;
  }
  if (StopRequested()) return ClientResult::kStopped;

  std::string_view openPath = path_;
  // The path goes without its leading slash, e.g. /media/clip.wmv is sent as media/clip.wmv.
  if (!openPath.empty() && openPath.front() == '/') openPath.remove_prefix(1);
  if (!SendCommand(kMmsOpenFile, 1, 0xFFFFFFFF, MmsOpenFileBody(openPath))) {
    return ClientResult::kFailed;
  }
  code = ReadReply(reply);
  if (code == kMmsSecurity) {
    Log(kReportState, "The server request authentication!");
    if (const StepResult r = Authenticate(reply)) return *r;
  } else if (code == kMmsReportOpenFile) {
    const uint32_t result = reply.Prefix1();
    // Results 2 and 3 are only logged, and the open goes on as for 0.
    if (result == 2) {
      Log(kReportState, "Basic authentication request!");
    } else if (result == 3) {
      Log(kReportState, "NTLM authentication request!");
    } else if (result != 0) {
      Log(kReportError, Format("the server answered with error code %0.8X", ByteSwapped(result)));
      return ClientResult::kFailed;
    }
  } else {
    Diagnostic(Format("libmms: unexpected response: %02x (0x06 or 0x1A)\n", code));
    return ClientResult::kFailed;
  }
  // The server's own file id goes into every later command about this file.
  fileId_ = reply.U32(48);
  info_.live = MmsBroadcast(reply);
  if (info_.live) Log(kReportState, "Live Media!");
  if (StopRequested()) return ClientResult::kStopped;

  if (!SendCommand(kMmsReadBlock, fileId_, 0, MmsReadBlockBody())) return ClientResult::kFailed;
  code = ReadReply(reply);
  if (code != kMmsReportReadBlock) {
    Log(kReportError, Format("error on getanswer: %d", code));
    return ClientResult::kFailed;
  }
  // The header packets follow the read-block report on the same connection.
  const int header = ReadHeader();
  if (header != 0) {
    Log(kReportError, Format("error on get header: %d", header));
    return ClientResult::kFailed;
  }
  return kGoOn;
}

bool MmsTcpSession::StartPlaying() {
  // timeline_ restarts so that Rebase in ReceivePackets begins afresh with the first packet of
  // this play.
  timeline_.Reset();
  return SendCommand(kMmsStartPlaying, fileId_, 0x0000FFFF, MmsStartPlayingBody(startPacket_));
}

// Reads and discards items after the stop command until end of stream, answering pings on the way,
// and returns 0 then. It returns negative on a read failure, a packet length below 8, or after
// kMaxDrainPackets items. Packet bodies land in packet_ and are never stored.
int MmsTcpSession::DrainAfterStop() {
  for (int i = 0; i < kMaxDrainPackets; ++i) {
    uint8_t head[kPacketHeadSize];
    MmsReply command;
    const int item = NextStreamItem(head, command);
    if (item < 0) return item;
    if (item == kMmsEndOfStream) return 0;
    if (item != kPacketItem) continue;
    SocketStatus status = SocketStatus::Ok;
    const std::size_t length = LoadLe16(head + 6);
    if (length < kPacketHeadSize) return -1;
    packet_.resize(length - kPacketHeadSize);
    if (!packet_.empty() && socket_.Receive(packet_.data(), static_cast<int>(packet_.size()),
                                            status) != static_cast<int>(packet_.size())) {
      return -1;
    }
  }
  return -1;
}

// The receive loop: 0 complete, 2 stopped, 3 failed.
ClientResult MmsTcpSession::ReceivePackets(int64_t& received, int64_t& written) {
  Task& task = *task_;
  // Fixed for the whole loop; a new stream must keep it, since every packet slot in the file has
  // this length.
  const uint32_t packetLength = info_.packetLength;
  for (;;) {
    if (StopRequested()) return ClientResult::kStopped;
    uint8_t head[kPacketHeadSize];
    MmsReply command;
    const int code = NextStreamItem(head, command);
    if (code < 0) {
      if (StopRequested()) return ClientResult::kStopped;
      Log(kReportError, Format("Breaked the receive loop! code:%d", code));
      return ClientResult::kFailed;
    }
    if (code != kPacketItem) {
      // Stream switches, repeated open-file commands and pings are passed over.
      if (code == kMmsStreamSwitch || code == kMmsOpenFile || code == kMmsPing) continue;
      if (code == kMmsEndOfStream) {
        // Live streams go on; on demand, "more to come" announces a new stream.
        if (info_.live || command.Prefix1() == kEndMoreToCome) continue;
        return ClientResult::kComplete;
      }
      if (code == kMmsStreamChange) {
        Log(kReportState, "Receive a new stream!");
        const std::size_t headerLength = header_.size();
        const int header = ReadHeader();
        // The stream goes on into the same file: its packets must keep their places.
        if (header != 0 || header_.size() != headerLength || info_.packetLength != packetLength) {
          Diagnostic("bad header\n");
          return ClientResult::kFailed;
        }
        // The new stream restarts at the packet that holds the received position, e.g. header
        // 5000, packet length 1000 and received 17000 give packet 12.
        startPacket_ =
            static_cast<uint32_t>((received - static_cast<int64_t>(headerLength)) / packetLength);
        if (!StartPlaying()) return ClientResult::kFailed;
        continue;
      }
      Log(kReportError, Format("Breaked the receive loop! code:%d", code));
      return ClientResult::kFailed;
    }

    const std::size_t total = LoadLe16(head + 6);
    // A body longer than packetLength cannot fit its slot; shorter bodies are stored at full
    // packet length by StoreAsfPacket.
    if (total < kPacketHeadSize || total - kPacketHeadSize > packetLength) {
      Log(kReportError, Format("Breaked the receive loop! code:%d", -4));
      return ClientResult::kFailed;
    }
    packet_.resize(total - kPacketHeadSize);
    if (ReceiveLimited(socket_, packet_.data(), static_cast<int32_t>(packet_.size())) !=
        static_cast<int32_t>(packet_.size())) {
      if (StopRequested()) return ClientResult::kStopped;
      Log(kReportError, Format("Breaked the receive loop! code:%d", -1));
      return ClientResult::kFailed;
    }
    // Without room for a whole packet, the buffer is flushed first; `written` then follows
    // received, since everything up to it is on disk.
    if (writer_.Room() < static_cast<int>(packetLength)) {
      if (!writer_.Flush()) {
        Log(kReportError, kLogFileWriteError);
        return ClientResult::kError;
      }
      written = received;
    }
    // The packet is built directly at the writer's fill position at full packet length. A live
    // packet goes through timeline_.Rebase before the commit.
    std::span<uint8_t> slotBytes(writer_.Fill(), packetLength);
    StoreAsfPacket(packet_, packetLength, slotBytes);
    if (info_.live) timeline_.Rebase(slotBytes);
    writer_.Commit(static_cast<int>(packetLength));
    received += packetLength;
    task.segments.SetLive(slot_, received);

    // Live: the slot's end and the task's total size follow each packet, the total one below
    // received, and the loop goes on until a stop or a failure.
    if (info_.live) {
      task.segments.SetEnd(slot_, received);
      task.totalSize = received - 1;
      continue;
    }
    // On demand, reaching the slot's end finishes the download when that end is the total size.
    // Otherwise the server is stopped and the rest drained, and the socket stays open for the next
    // part, since Download closes it only on a result other than complete. A failed drain closes
    // it here.
    const int64_t end = task.segments.End(slot_);
    if (received >= end) {
      if (end >= task.totalSize.load()) return ClientResult::kComplete;
      if (!writer_.Flush()) {
        Log(kReportError, kLogFileWriteError);
        return ClientResult::kError;
      }
      written = received;
      SendCommand(kMmsStopPlaying, fileId_, 0x42, {});
      if (DrainAfterStop() != 0) socket_.Close();
      return ClientResult::kComplete;
    }
  }
}

// On a first start of an empty file, sizes the file and writes the header and index trailer, sets
// the slot and sends the file-info notice. On a resume, writes the header again only when the
// start lies inside it. Then ReceivePackets runs from `written`, a final flush follows, and the
// slot's live position is set to what reached the disk.
ClientResult MmsTcpSession::Record(bool first) {
  Task& task = *task_;
  const int64_t headerLength = static_cast<int64_t>(header_.size());
  int64_t written = task.segments.Start(slot_);

  if (first && written == 0) {
    if (!writer_.SetLength(info_.contentLength) || !writer_.WriteAt(0, header_) ||
        !WriteIndexTrailer(writer_.Fd(), info_.contentLength, info_.videoStreamCount)) {
      Log(kReportError, kLogFileWriteError);
      return ClientResult::kError;
    }
    written = headerLength;
    // A live slot's end starts one packet past the header and grows with each packet; on demand it
    // is the content length.
    const int64_t end = info_.live ? headerLength + info_.packetLength : info_.contentLength;
    task.segments.SetSlot(slot_, written, end, written);
    FileInfoNotice notice;
    notice.taskId = task.id;
    notice.size = info_.live ? end : info_.contentLength;
    notice.from = written;
    notice.to = end;
    notice.address = connection_->Address();
    notice.name = std::filesystem::path(dataFilePath_).filename().string();
    notice.resume = 0;
    if (sink_) sink_->SendFileInfo(notice);
    if (info_.live) {
      // The planner's division does not apply: one connection records the broadcast.
      task.segments.SetSlot(slot_, written, end);
      task.totalSize = end;
      task.splitCount = 1;
      task.segments.SetCount(1);
    }
  } else {
    // Bytes below the header's end are the header: a start there writes it first.
    if (written < headerLength) {
      if (!writer_.WriteAt(0, header_)) {
        Log(kReportError, kLogFileWriteError);
        return ClientResult::kError;
      }
      written = headerLength;
      task.segments.SetStart(slot_, written);
    }
    if (first) {
      FileInfoNotice notice;
      notice.taskId = task.id;
      notice.size = task.totalSize.load();
      notice.from = written;
      notice.to = task.segments.End(slot_);
      notice.address = connection_->Address();
      notice.name = std::filesystem::path(dataFilePath_).filename().string();
      notice.resume = 1;
      if (sink_) sink_->SendFileInfo(notice);
    }
  }
  // Download passes infoPending as `first`, so clearing it makes later attempts for this
  // connection count as resumes.
  connection_->infoPending = 0;

  Log(kReportState, Format("Start position:%" PRId64 ", end position:%" PRId64, written,
                           task.segments.End(slot_)));
  int64_t received = written;
  task.segments.SetLive(slot_, received);
  writer_.Begin(written);

  ClientResult result = ReceivePackets(received, written);

  // A write that failed in the loop has been reported, and what stayed buffered behind it is
  // not tried again: the slot's start stays at the last flush, the end of what is on disk.
  if (writer_.WriteError() == 0) {
    if (writer_.Flush()) {
      written = received;
    } else {
      Log(kReportError, kLogFileWriteError);
      if (result == ClientResult::kComplete) result = ClientResult::kFailed;
    }
  }
  task.segments.SetLive(slot_, written);

  // A live recording always ends complete: the file is finalised around what was written, the slot
  // and total size are set to it, and the stop request and socket are cleared.
  if (info_.live) {
    if (!FinishLiveFile(writer_, header_, info_, written, timeline_.LastSendTime())) {
      Log(kReportError, kLogFileWriteError);
    }
    task.segments.SetEnd(slot_, written);
    task.totalSize = written;
    result = ClientResult::kComplete;
    task.state = kStateDownloading;
    connection_->stopRequest = 0;
    socket_.Close();
  }

  Log(kReportState, Format("Finished task at %d", static_cast<int>(task.segments.End(slot_))));
  if (result == ClientResult::kComplete) task.segments.Complete(slot_);
  return result;
}

// Takes host, port (0 means 1755) and path from the trimmed address. A login in the task's texts
// replaces one taken from the URL. An empty address, an unparsable URL or a port outside 0 to
// 65535 is an error; an empty save folder is a failure.
ClientResult MmsTcpSession::Download(std::shared_ptr<ConnectionRecord> connection, int /*extra*/) {
  if (!Bind(connection)) return ClientResult::kError;
  slot_ = Slot();

  const std::string url(TrimBlanks(connection->Address()));
  if (url.empty()) return ClientResult::kError;
  UrlParts parts;
  if (SplitUrl(url, parts) != kSplitOk || parts.port < 0 || parts.port > 65535) {
    return ClientResult::kError;
  }
  host_ = parts.host;
  port_ = parts.port == 0 ? kDefaultPort : parts.port;
  path_ = parts.path;
  if (!parts.user.empty()) SetLogin(parts.user, parts.password, true);
  const TaskTexts texts = connection->Texts();
  if (texts.login) SetLogin(texts.userName, texts.password, true);
  const std::string folder(TrimBlanks(texts.saveDir));
  if (folder.empty()) return ClientResult::kFailed;

  // The connection to the server is not the guard's: after a part that came complete the next
  // part is asked for on it, and every other end of an attempt closes it.
  const AttemptGuard guard(writer_, {});
  const ClientResult result = Attempt(texts, folder, connection->infoPending.load() != 0);
  if (result != ClientResult::kComplete) socket_.Close();
  return result;
}

ClientResult MmsTcpSession::Attempt(const TaskTexts& texts, const std::string& folder, bool first) {
  Task& task = *task_;
  if (!socket_.IsOpen()) {
    // When a stop was asked meanwhile, a failed open reports kStopped, whatever Open returned.
    if (const StepResult r = Open()) return StopRequested() ? ClientResult::kStopped : *r;
  } else {
    // Whatever the server sent after the last part ended belongs to no part.
    std::vector<char> drop(static_cast<std::size_t>(DataBufferSize()));
    // One read of up to DataBufferSize() bytes discards what is pending on the kept connection.
    socket_.ReadPlain(drop.data(), static_cast<int>(drop.size()));
  }

  // Resume at the start of the packet that holds the written position.
  const int64_t headerLength = static_cast<int64_t>(header_.size());
  int64_t written = task.segments.Start(slot_);
  startPacket_ = 0;
  // E.g. header 5000, packet length 1000 and written 7500 give packet 2, with written moved back
  // to 7000. A start inside the header restarts from 0, so Record writes the header again.
  if (!first || written != 0) {
    if (written >= headerLength) {
      startPacket_ = static_cast<uint32_t>((written - headerLength) / info_.packetLength);
      written = static_cast<int64_t>(startPacket_) * info_.packetLength + headerLength;
    } else {
      written = 0;
    }
    task.segments.SetStart(slot_, written);
    task.segments.SetLive(slot_, written);
  }
  if (StopRequested() || !StartPlaying()) {
    return StopRequested() ? ClientResult::kStopped : ClientResult::kFailed;
  }
  if (info_.live) {
    // A live broadcast has no known size and is recorded by this one connection.
    task.sizeUnknown = 1;
    task.splitCount = 1;
    task.segments.SetCount(1);
  }

  const bool keepName = texts.keepFileName == 1;
  const StepResult r = ChooseDataFile(
      folder, first, info_.contentLength,
      [this, keepName](const std::string& taskName) {
        if (keepName && !taskName.empty()) return taskName;
        std::string name = FileNameFromUrlPath(path_);
        const std::size_t cut = name.find('?');
        if (cut != std::string::npos) name.erase(cut);
        if (name.find('.') == std::string::npos) name += ".asf";
        return name;
      },
      dataFilePath_);
  if (r) return *r;
  writer_.Bind(task_.get(), slot_);
  if (writer_.Open(dataFilePath_ + ".ks!", true) != 0) {
    Log(kReportError, kLogFileOpenError);
    return ClientResult::kError;
  }
  return Record(first);
}

}  // namespace kestrix
