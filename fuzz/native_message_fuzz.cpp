// Any bytes from the browser on the host's standard input, in pieces of any size: frames are
// cut as announced and bounded, and every message gets an answer that is itself JSON, whatever
// it holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "browser/host/host_requests.h"
#include "browser/host/json_value.h"
#include "browser/host/native_message.h"
#include "fuzz/fuzz_input.h"

using namespace kestrix;
using namespace kestrix::browser;

namespace {

HostActions Actions() {
  HostActions actions;
  actions.addUrl = [](const std::string&, const std::string&, const std::string&) { return 1; };
  actions.addUrlList = [](const std::vector<std::string>*) { return 1; };
  actions.beforeDownload = [](const std::string& url, const std::string&, const std::string&,
                              const std::string&) { return url.size() % 2 == 0; };
  actions.menuNames = [] { return BrowserMenuNames{}; };
  return actions;
}

void Answer(const std::string& message) {
  static const HostActions actions = Actions();
  const std::string answer = AnswerMessage(message, actions);
  FUZZ_CHECK(ParseJson(answer).has_value());
  EncodeMessage(answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::size_t piece = 1 + in.Byte() % 16;
  const std::string_view stream = in.Rest();

  // The bytes as one message's JSON, and as the framed stream.
  Answer(std::string(stream));
  MessageReader reader;
  for (std::size_t at = 0; at < stream.size();) {
    std::string_view part = stream.substr(at, piece);
    at += part.size();
    while (!part.empty()) {
      std::size_t used = 0;
      const MessageReader::State state = reader.Feed(part, used);
      FUZZ_CHECK(used <= part.size());
      part.remove_prefix(used);
      if (state == MessageReader::State::kTooLong) {
        FUZZ_CHECK(reader.Announced() > kMaxIncomingMessage);
        return 0;
      }
      if (state == MessageReader::State::kMessage) {
        const std::string message = reader.Take();
        FUZZ_CHECK(message.size() <= kMaxIncomingMessage);
        Answer(message);
      } else {
        FUZZ_CHECK(part.empty());
      }
    }
  }
  return 0;
}
