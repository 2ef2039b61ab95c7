// Any SDP text parses without reading out of bounds, and what parses builds a header whose
// serialised form says its own data offset.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "streaming/real_description.h"
#include "streaming/real_media.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);
  const auto description = kestrix::ParseDescription(sdp);
  if (!description) return 0;
  if (description->streams.size() > kestrix::kMaxRealStreams) std::abort();
  const auto build = kestrix::BuildRealHeader(*description, 50000);
  if (!build) return 0;
  const std::string bytes = kestrix::SerializeRealHeader(build->header);
  if (build->header.dataOffset != bytes.size() - 18) std::abort();
  return 0;
}
