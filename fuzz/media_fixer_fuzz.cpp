// Both repairs of the media file fixer on any bytes: the input is put into an in-memory file and
// the repaired output goes to /dev/null. Neither repair may crash, read out of bounds or hang,
// whatever the bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "streaming/media_fixer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const kestrix::fuzz::MemoryFile source(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!source.ok()) return 0;
  for (kestrix::FixKind kind : {kestrix::FixKind::kRealMedia, kestrix::FixKind::kAsf}) {
    kestrix::FixControl control;
    kestrix::RunMediaFix(kind, source.Path(), "/dev/null", control);
  }
  return 0;
}
