// libFuzzer target: both repairs of the media file fixer on arbitrary bytes. The input is put
// into an anonymous in-memory file; the repaired output goes to /dev/null. Neither repair may
// crash, read out of bounds or hang, whatever the bytes.
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKESTRIX_FUZZ=ON
//   cmake --build build-fuzz --target media_fixer_fuzz
//   build-fuzz/fuzz/media_fixer_fuzz -max_len=200000 CORPUS_DIR

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "streaming/media_fixer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  int fd = memfd_create("kestrix-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const std::string source = "/proc/self/fd/" + std::to_string(fd);
  for (kestrix::FixKind kind : {kestrix::FixKind::kRealMedia, kestrix::FixKind::kAsf}) {
    kestrix::FixControl control;
    kestrix::RunMediaFix(kind, source, "/dev/null", control);
  }
  ::close(fd);
  return 0;
}
