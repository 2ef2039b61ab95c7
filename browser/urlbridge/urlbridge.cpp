/*
 * Implements the two C entry points the context menu calls. Each turns its arguments into lines of
 * the hand-over file, then starts the program with the matching internal command.
 */
#include "browser/urlbridge/urlbridge.h"

#include <string>
#include <vector>

#include "app/handover.h"
#include "browser/common/browser_side.h"

namespace {

std::string Text(const char* value) {
  return value ? std::string(value) : std::string();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int kx_urlbridge_add_url(const char* url,
                                                                           const char* info,
                                                                           const char* doc_url) {
  // The lines go in the order page address, link address, link text; a null argument becomes an
  // empty line.
  const std::vector<std::string> lines{Text(doc_url), Text(url), Text(info)};
  if (!kestrix::WriteHandoverFile(lines)) return KX_URLBRIDGE_FALSE;
  kestrix::browser::StartProgram({"-u", "addurl"});
  return KX_URLBRIDGE_OK;
}

extern "C" __attribute__((visibility("default"))) int kx_urlbridge_add_url_list(
    const char* const* items, long count) {
  // A negative count is treated like null items: the file is left alone, but the program still
  // starts.
  if (items && count >= 0) {
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) lines.push_back(Text(items[i]));
    kestrix::WriteHandoverFile(lines);
  }
  kestrix::browser::StartProgram({"-u", "addlist"});
  return KX_URLBRIDGE_OK;
}
