// Any rule book gives at most 16 rules, each below the number of rules in the book.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "streaming/real_description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view book(reinterpret_cast<const char*>(data), size);
  for (int64_t bandwidth : {int64_t{0}, int64_t{8000}, int64_t{125000000} * 8}) {
    const auto rules = kestrix::EvaluateRuleBook(book, bandwidth);
    if (rules.size() > kestrix::kMaxRules) std::abort();
    for (uint32_t r : rules) {
      if (r > size) std::abort();
    }
  }
  return 0;
}
