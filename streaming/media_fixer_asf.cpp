#include "streaming/media_fixer_asf.h"

namespace kestrix {

FixOutcome RepairAsf(const std::string&, const std::string&, FixControl&) {
  FixOutcome o;
  o.message = FixMessage::kHeaderError;
  return o;
}

}  // namespace kestrix
