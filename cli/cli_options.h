#pragma once

// The command line of kestrix-cli:
//
//   kestrix-cli [url...] [-c:comment] [-r:referrer] [-s:folder] [-n:name] [-t:connections]
//               [-p:proxy] [--resume-all] [--trust-certificate HOST]
//   kestrix-cli --hand-over url... [-c:comment] [-r:referrer]
//   kestrix-cli --check-update
//   kestrix-cli --list
//   kestrix-cli --help
//
// The value switches follow the windowed program's "-x:value" form (the switch letter in any
// case, a value in double quotes loses them). Unlike the windowed program the values keep
// their case: a folder or a file name on Linux is a different one in another case, and so is
// the path of a referrer.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/batch_pattern.h"

namespace kestrix {

enum class CliCommand {
  kDownload,     // fetch the addresses (and, with --resume-all, every unfinished task)
  kList,         // print the tasks of the database
  kHelp,         // print the usage text
  kCheckUpdate,  // ask the update site whether a newer release exists
};

inline constexpr int kCliMinConnections = 1;
inline constexpr int kCliMaxConnections = 128;

struct CertificateTrust {
  std::string host;
  std::string fingerprint;  // "AB:CD:..." (upper case, colons between bytes)
  bool operator==(const CertificateTrust&) const = default;
};

struct CliOptions {
  CliCommand command = CliCommand::kDownload;
  // Start every unfinished task of the database too.
  bool resumeAll = false;
  // When the windowed program owns the profile, hand the addresses to it (as a second start
  // of the program would) instead of refusing.
  bool handOver = false;
  // In the order given; each becomes a task (or resumes the unfinished task it names).
  std::vector<std::string> addresses;
  // Unset: the settings' defaults apply.
  std::optional<std::string> comment;
  std::optional<std::string> referrer;
  std::optional<std::string> folder;
  std::optional<std::string> name;
  std::optional<int> connections;
  // 0: direct; n >= 1: the n-th entry of the proxy list.
  std::optional<int> proxy;
  // Certificates the user trusts although they do not verify, each named by its host and its
  // SHA-256 fingerprint as a refused connection showed it: that certificate, when the host
  // presents it, is accepted and stored in the profile (TlsTrust); any other stays refused.
  std::vector<CertificateTrust> trustCertificates;
  // --batch PATTERN --from X --to Y [--width N]: a series of new tasks (see cli/cli_batch.h).
  std::optional<BatchPattern> batch;
};

struct CliParseResult {
  CliOptions options;
  // Empty when the command line was understood; otherwise one line saying what is wrong.
  std::string error;

  bool ok() const { return error.empty(); }
};

// Parses the arguments after the program name.
CliParseResult ParseCliArguments(std::span<const std::string> args);
CliParseResult ParseCliArguments(int argc, const char* const* argv);

// The text --help prints.
std::string CliUsage();

// The folder a "-s:" value names, as an absolute path: "~" and "~/..." start at `home`, a
// relative folder starts at `cwd`; "." and ".." components are resolved lexically and one
// trailing "/" is dropped (the root stays "/"). `cwd` and `home` are absolute.
std::string ResolveFolder(std::string_view folder, std::string_view cwd, std::string_view home);

}  // namespace kestrix
