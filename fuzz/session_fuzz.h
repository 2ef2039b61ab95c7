#pragma once

// One download attempt of a streaming client against a loopback peer that answers with the
// fuzzer's input: whatever the server sends, the client returns a result, stays inside its
// buffers and writes only into its data file.

#include <memory>
#include <string>

#include "core/connection_record.h"
#include "core/task.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/loopback_peer.h"
#include "net/protocol_client.h"

namespace kestrix::fuzz {

inline LoopbackPeer& Peer() {
  static LoopbackPeer* peer = new LoopbackPeer;  // lives as long as the process
  return *peer;
}

// `scheme` is the address's ("mms", "mmsh", "rtsp"); `extra` the connection's extra value.
inline void RunSession(ProtocolClient& client, const std::string& scheme, std::string_view input,
                       int extra = 0) {
  LoopbackPeer& peer = Peer();
  peer.Serve(input);
  const std::string address =
      scheme + "://127.0.0.1:" + std::to_string(peer.Port()) + "/stream/clip.asf";
  auto task = std::make_shared<Task>();
  task->id = 1;
  task->url = address;
  task->saveDir = ScratchFolder().string();
  task->fileName = "clip.asf";
  auto connection = std::make_shared<ConnectionRecord>();
  connection->taskId = 1;
  connection->task = task;
  connection->SetAddress(address);
  connection->infoPending = 1;
  connection->requestTo = -1;
  connection->running = 1;
  task->connections[0] = connection;

  client.SetRecords(connection, task);
  client.SetTimeouts(2000, 2000, 2000);
  client.SetProxy({}, 0, false, false, {}, {}, 0);
  const int result = static_cast<int>(client.Download(connection, extra));
  FUZZ_CHECK(result >= 0 && result <= static_cast<int>(ClientResult::kCannotResume));
  task->connections[0].reset();
}

inline void EndSession() {
  Peer().Finish();
  EmptyScratchFolder();
}

// The whole body of a session target: one fresh client of type Client per input.
template <typename Client>
int FuzzSession(const std::string& scheme, const uint8_t* data, std::size_t size) {
  {
    Client client;
    RunSession(client, scheme, std::string_view(reinterpret_cast<const char*>(data), size));
  }
  EndSession();
  return 0;
}

}  // namespace kestrix::fuzz
