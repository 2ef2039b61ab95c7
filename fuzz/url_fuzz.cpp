// Any address text: splitting keeps every part inside the text, and the decoders give valid
// UTF-8 of bounded size and file names without the characters a name cannot hold.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/url.h"
#include "fuzz/fuzz_input.h"

using namespace kestrix;

namespace {

bool HoldsNoForbiddenCharacter(const std::string& name) {
  return name.find_first_of(std::string("/\\:\"?><|\r\n\0", 12)) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  UrlParts parts;
  if (SplitUrl(text, parts) == kSplitOk) {
    FUZZ_CHECK(parts.scheme.size() + parts.host.size() + parts.path.size() <= text.size());
    DefaultPort(parts.scheme);
    UrlHost(parts.host);
    FileNameFromUrlPath(parts.path);
  }
  std::string address(text);
  AddRootPath(address);
  IsHttpsAddress(text);

  const std::string escaped = EscapePath(text);
  for (const char c : escaped) FUZZ_CHECK(c != ' ' && static_cast<unsigned char>(c) < 0x80);
  FUZZ_CHECK(PercentDecode(text).size() <= text.size());

  const std::string decoded = DecodeUrlText(text);
  FUZZ_CHECK(decoded.size() <= 511 && IsValidUtf8(decoded));
  const std::string name = DecodeFileName(text);
  FUZZ_CHECK(IsValidUtf8(name) && HoldsNoForbiddenCharacter(name));
  FUZZ_CHECK(name != "." && name != "..");
  const std::string pathName = FileNameFromUrlPath(text);
  FUZZ_CHECK(IsValidUtf8(pathName) && HoldsNoForbiddenCharacter(pathName));
  return 0;
}
