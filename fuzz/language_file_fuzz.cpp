// Any bytes as a language file: reading stays inside them, and every section and key it
// reports can be looked up again (the first of a name wins).

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "app/language_file.h"
#include "fuzz/fuzz_input.h"

using namespace kestrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  LanguageFile file;
  if (!file.LoadText(bytes)) return 0;
  std::set<std::string> seenSections;
  for (const LanguageFile::Section& section : file.Sections()) {
    FUZZ_CHECK(section.name.size() <= LanguageFile::kMaxNameChars);
    // A later section of the same name is never found.
    const bool first = seenSections.insert(section.name).second;
    std::set<std::string> seenKeys;
    for (const LanguageFile::Entry& entry : section.entries) {
      FUZZ_CHECK(entry.key.size() <= LanguageFile::kMaxNameChars);
      // Looked up for the first entries only, so that a long file does not cost its square.
      if (first && seenKeys.size() < 64 && seenKeys.insert(entry.key).second) {
        FUZZ_CHECK(file.Find(section.name, entry.key) == entry.value);
      }
    }
  }
  file.Get("Message String", "M1000", "fallback");
  return 0;
}
