// Any bytes from a server as the answer to RtspSession: every reply, header, chunk and packet
// reader stays inside what arrived, and the attempt ends with a result whatever was sent.
// Connections after the first get the next part of the input (see loopback_peer.h).

#include <cstddef>
#include <cstdint>

#include "fuzz/session_fuzz.h"
#include "streaming/rtsp_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  return kestrix::fuzz::FuzzSession<kestrix::RtspSession>("rtsp", data, size);
}
