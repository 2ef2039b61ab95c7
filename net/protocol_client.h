#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/connection_record.h"
#include "net/transfer_client.h"

namespace kestrix {

class TaskEventSink;
struct ConnectionRecord;

// What a download worker drives: a TransferClient (time-outs, login, proxy, log, data buffer,
// speed limit) that can fetch one connection's segment. The HTTP, FTP, MMS and RTSP clients
// derive from it, so one worker loop serves every protocol family and tests can plug in a
// client that needs no sockets.
//
// Configuration by the worker before the first Download, in this order: SetRecords,
// SetEventSink, SetNotify, SetTimeouts, ConfigureLogin, SetProxy.
class ProtocolClient : public TransferClient {
 public:
  using TransferClient::TransferClient;

  // Where the client reports to the engine: the file information of the first connection
  // (SendFileInfo, synchronous) and log lines (PostLogLine). Must outlive the client.
  void SetEventSink(TaskEventSink* sink) { sink_ = sink; }
  TaskEventSink* EventSink() const { return sink_; }

  // The connection's login. Clients whose protocol always logs in (FTP, with the anonymous
  // account when the user is empty) override it.
  virtual void ConfigureLogin(const std::string& user, const std::string& password) {
    SetLogin(user, password, true);
  }

  // Fetches the connection's segment from its saved position up to its end and writes the data
  // into the task's data file. Returns a ClientResult: 0 segment complete, 2 stopped on
  // request, 3 failed (worth a retry), 4 error, 5 redirected to another protocol (the
  // connection's address already holds the new one), 7 redirected within RTSP, 8 cannot
  // resume. `extra` is the connection's `extra` value.
  virtual ClientResult Download(std::shared_ptr<ConnectionRecord> connection, int extra) = 0;

 protected:
  TaskEventSink* sink_ = nullptr;
};

}  // namespace kestrix
