// What an FTP server says on the control connection, in pieces of any size: the reply reader
// reaches the same verdict as on the whole text, and the PASV, EPSV, SIZE and MDTM readers only
// ever return usable values.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "net/ftp_reply.h"

using namespace kestrix;

namespace {

struct Verdict {
  FtpReplyState state = FtpReplyState::NeedMore;
  int code = 0;
  std::size_t used = 0;
  std::vector<std::string> lines;
};

Verdict Read(std::string_view text, std::size_t piece, bool completion) {
  FtpReplyReader reader(completion);
  Verdict v;
  while (v.used < text.size() && reader.State() == FtpReplyState::NeedMore) {
    const std::string_view part = text.substr(v.used, piece);
    const std::size_t took = reader.Feed(part);
    FUZZ_CHECK(took <= part.size());
    v.used += took;
    if (took < part.size()) break;
  }
  v.state = reader.State();
  v.code = reader.Code();
  v.lines = reader.Lines();
  if (const auto port = reader.DataPort()) FUZZ_CHECK(*port >= 1 && *port <= 65535);
  FUZZ_CHECK(reader.LastLine().size() < static_cast<std::size_t>(kFtpReplyCapacity));
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::size_t piece = 1 + in.Byte() % 32;
  const std::string_view text = in.Rest();

  for (bool completion : {false, true}) {
    const Verdict whole = Read(text, text.size() + 1, completion);
    const Verdict split = Read(text, piece, completion);
    FUZZ_CHECK(whole.state == split.state);
    if (whole.state == FtpReplyState::Complete) {
      FUZZ_CHECK(whole.code == split.code && whole.used == split.used);
      FUZZ_CHECK(whole.lines == split.lines);
    }
  }

  FtpReplyCode(text);
  if (const auto port = ParsePasvPort(text)) FUZZ_CHECK(*port >= 1 && *port <= 65535);
  if (const auto port = ParseEpsvPort(text)) FUZZ_CHECK(*port >= 1 && *port <= 65535);
  if (const auto bytes = ParseSizeReply(text)) FUZZ_CHECK(*bytes >= 0);
  ParseMdtmReply(text);
  LoggedCommand(text);
  return 0;
}
