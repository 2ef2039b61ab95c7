// A response header from any server, read against the address that asked: every reader stays
// inside the text, a redirect always leads to an address that splits and holds no control byte,
// and a name from the server is always one the download folder can hold.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/url.h"
#include "fuzz/fuzz_input.h"
#include "net/http_response.h"

using namespace kestrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::string_view currentUrl = in.Until('\n');
  const std::string_view header = in.Rest();

  const ResponseFacts facts = ReadResponseHeader(header, currentUrl, currentUrl, "");
  if (facts.verdict == ResponseVerdict::kRedirect) {
    UrlParts parts;
    FUZZ_CHECK(SplitUrl(facts.url, parts) == kSplitOk);
    FUZZ_CHECK(std::none_of(facts.url.begin(), facts.url.end(), IsControlByte));
  }
  FUZZ_CHECK(facts.contentLength >= 0 && facts.contentLength <= kMaxHttpBodyBytes);
  FUZZ_CHECK(facts.announcedName.size() <= kMaxSafeFileNameBytes);
  FUZZ_CHECK(facts.announcedName.find('/') == std::string::npos);

  const HeaderLookup location = FindHeader(header, "Location");
  const RedirectTarget target = ResolveRedirect(currentUrl, location.value);
  if (target.verdict == ResponseVerdict::kRedirect) {
    UrlParts parts;
    FUZZ_CHECK(SplitUrl(target.url, parts) == kSplitOk);
    FUZZ_CHECK(std::none_of(target.url.begin(), target.url.end(), IsControlByte));
  }
  // A location of the raw text, so that relative forms the header lines cannot hold are tried.
  ResolveRedirect(currentUrl, header);

  const std::string name = SafeFileName(header);
  FUZZ_CHECK(name.size() <= kMaxSafeFileNameBytes && IsValidUtf8(name));
  FUZZ_CHECK(name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos);

  if (const auto range = ReadContentRange(header)) {
    FUZZ_CHECK(range->last >= range->first);
    RangeAnswerMatches(range, range->first, range->last - range->first + 1,
                       range->completeLength.value_or(0));
  }
  const ContentLength length = ReadContentLength(header);
  if (length.value) FUZZ_CHECK(*length.value >= 0 && *length.value <= kMaxHttpBodyBytes);
  if (const auto code = ParseStatusLine(header)) ClassifyStatus(*code);
  if (const auto wait = RetryAfterSeconds(header, 1'800'000'000)) FUZZ_CHECK(*wait >= 0);
  FindAllHeaders(header, "Set-Cookie");
  RedirectCookies(header);
  ResponseCookie(header);
  ContentDispositionName(header);
  StatusLineText(header);
  IsChunked(header);
  return 0;
}
