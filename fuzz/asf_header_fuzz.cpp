// Any bytes as a received ASF header: the walk, the three interpretations and the live
// finalisation must stay inside the buffer and terminate.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "streaming/asf_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > kestrix::kAsfHeaderCapacity) size = kestrix::kAsfHeaderCapacity;
  for (auto variant :
       {kestrix::AsfVariant::MmsTcp, kestrix::AsfVariant::MmsHttp, kestrix::AsfVariant::RtspWm}) {
    for (bool live : {false, true}) {
      // An exact-size copy, so that a read past the header is a read past the allocation.
      std::vector<uint8_t> header(data, data + size);
      kestrix::AsfHeaderInfo info;
      info.live = live;
      std::vector<kestrix::AsfLogLine> log;
      kestrix::InterpretHeader(variant, header, info, log);
      kestrix::FinalizeLiveHeader(header, info, static_cast<int64_t>(size) + 12345, 777);
    }
  }
  std::vector<uint8_t> header(data, data + size);
  kestrix::AsfAnnouncedHeaderLength(header);
  for (const kestrix::AsfObjectRef& o : kestrix::WalkAsfHeader(header)) {
    if (o.offset + o.available > size) __builtin_trap();
  }
  return 0;
}
