// Any bytes on the instance socket: frames are cut without reading past what arrived, a frame
// read back encodes to the bytes it came from, and the payloads the program decodes (a command
// line, a browser session) never read outside themselves.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/command_line.h"
#include "app/handover.h"
#include "fuzz/fuzz_input.h"
#include "platform/instance_channel.h"

using namespace kestrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The payload decoders on the raw bytes too, since a frame's payload may be anything.
  if (const auto request = DecodeCommandLineRequest(bytes)) {
    FUZZ_CHECK(DecodeCommandLineRequest(EncodeCommandLineRequest(*request)) == request);
  }
  DecodeBrowserSession(bytes);

  while (!bytes.empty()) {
    InstanceFrame frame;
    std::size_t used = 0;
    const FrameParse parse = DecodeInstanceFrame(bytes, frame, used);
    if (parse != FrameParse::kComplete) break;
    FUZZ_CHECK(used >= kInstanceFrameHeaderSize && used <= bytes.size());
    FUZZ_CHECK(frame.payload.size() <= kMaxInstancePayload);
    FUZZ_CHECK(EncodeInstanceFrame(frame) == bytes.substr(0, used));
    if (frame.message == kCommandLineMessage) DecodeCommandLineRequest(frame.payload);
    if (frame.message == kHookLinkMessage) DecodeBrowserSession(frame.payload);
    bytes.remove_prefix(used);
  }
  return 0;
}
