// Any RTSP response head: the header readers stay inside it and the RN5 answer to any challenge
// is one header line.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "streaming/rtsp_wire.h"

using namespace kestrix;

// Treats the whole input as one response head, with no framing, so each reader below has to find
// its own limits in arbitrary bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view response(reinterpret_cast<const char*>(data), size);
  RtspStatusCode(response);
  FUZZ_CHECK(RtspContentLength(response) >= -1);
  // Each listed header's value is also run through the session parser, even when it is not a
  // Session header, so that parser meets any text at all.
  for (const char* name : {"Session", "CSeq", "Content-Base", "Transport", "RealChallenge1",
                           "WWW-Authenticate", "Content-Type", "Location", "Range"}) {
    const std::string value = RtspHeaderValue(response, name);
    FUZZ_CHECK(value.size() <= response.size());
    const RtspSessionValue session = ParseRtspSession(value);
    FUZZ_CHECK(session.id.size() <= value.size() && session.timeoutMs >= 0);
  }
  const std::string challenge = RtspHeaderValue(response, "WWW-Authenticate");
  QuotedParameter(challenge, "nonce");
  // The realm is searched for across the whole response, not just one header, so the
  // quoted-parameter scan gets unbounded text.
  QuotedParameter(response, "realm");
  const std::string line = Rn5AuthorizationLine(challenge, "user", "password");
  // An empty line means no answer was built; any other line must be exactly one header, with CRLF
  // at its end and no other newline, so challenge text cannot add a line.
  if (!line.empty()) {
    FUZZ_CHECK(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0);
    FUZZ_CHECK(line.find('\n') == line.size() - 1);
  }
  EscapeRtspText(response);
  return 0;
}
