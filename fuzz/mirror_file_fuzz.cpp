// Any bytes as MirrorUrl.dat: a look-up of any set and slot stays inside the set's record and
// returns no more than its text bytes, and a record built from addresses gives them back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/mirror_file.h"
#include "fuzz/fuzz_input.h"

using namespace kestrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const int32_t set = static_cast<int32_t>(in.U32());
  const int32_t n = static_cast<int32_t>(in.U32());
  const std::string_view bytes = in.Rest();

  const fuzz::MemoryFile file(bytes);
  if (!file.ok()) return 0;
  for (const int32_t s : {set, 1, 2}) {
    for (const int32_t k : {n, 1, 2, 0, -1}) {
      FUZZ_CHECK(MirrorAddress(file.Path(), s, k).size() < kMirrorTextSize);
    }
  }

  // The same bytes as a list of addresses, one per line.
  std::vector<std::string> addresses;
  fuzz::FuzzInput lines(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  while (!lines.Rest().empty() && addresses.size() < 64) {
    std::string line(lines.Until('\n'));
    if (!line.empty() && line.find('\0') == std::string::npos) addresses.push_back(line);
  }
  std::array<uint8_t, kMirrorRecordSize> record{};
  if (addresses.empty() || !EncodeMirrorRecord(addresses, &record)) return 0;
  const fuzz::MemoryFile built(
      std::string_view(reinterpret_cast<const char*>(record.data()), record.size()));
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    FUZZ_CHECK(MirrorAddress(built.Path(), 1, static_cast<int32_t>(i + 1)) == addresses[i]);
  }
  return 0;
}
