#pragma once

// The command line of the windowed program:
//
//   kestrix [url] [-c[:comment]] [-r[:referrer]] [-s[:savepath]] [-n[:filename]]
//           [-t[:threadcount]] [-m] [-ne] [-?]
//
// and the internal forms "-u addurl", "-u addlist" and "-u hooklink" with which the browser
// side starts the program after it wrote the hand-over file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrix {

struct CommandLineRequest {
  // The first argument that does not begin with "-" or "/": an address, or one of the words
  // "addurl", "addlist", "hooklink". Kept as typed (only switches are lower-cased).
  std::string url;
  std::string comment;      // "-c:"
  std::string referrer;     // "-r:"
  std::string savePath;     // "-s:", parsed and kept, not used further
  std::string fileName;     // "-n:", parsed and kept, not used further
  int32_t threadCount = 0;  // "-t:", atoi of the value; parsed and kept, not used further
  bool optionM = false;     // "-m", parsed and kept, not used further
  bool showDialog = true;   // "-ne" clears it
  // "-?" was given: the caller shows CommandLineHelpText() in a box titled "Kestrix" and
  // then goes on starting as usual.
  bool helpRequested = false;

  bool operator==(const CommandLineRequest&) const = default;
};

// Parses the arguments after the program name. A switch argument (leading "-" or "/") is
// lower-cased whole before its value is taken; a value that begins with a double quote loses
// its first and last character. Switches that are not known ("-u" among them) are ignored.
CommandLineRequest ParseCommandLine(std::span<const std::string> args);
// The same for a process's own argc and argv: argv[0], the program, is skipped.
CommandLineRequest ParseCommandLine(int argc, const char* const* argv);

// The text of the "-?" box (title "Kestrix").
std::string CommandLineHelpText();

// The address test of a start: "://" stands at a position of 4 or less, or nowhere (an empty
// url passes; the handlers drop it later at their scheme test), or the url is an "https://"
// one.
bool PassesAddressTest(std::string_view url);

// What a start does with its parsed command line once it knows it is in charge (or hands it to
// the instance that is).
enum class CommandLineDispatch {
  kAddUrl,       // "addurl": AddUrlMessage (an address waits in the hand-over file)
  kAddList,      // "addlist": AddListMessage (an address list waits there)
  kHookLink,     // "hooklink": HookLinkMessage (a caught browser link waits there)
  kCommandLine,  // an address of the command line itself
  kNone,         // an address that fails the address test: nothing happens
};
CommandLineDispatch DispatchOf(const CommandLineRequest& request);

// The request as the payload of a CommandLineMessage frame and back. Decoding refuses a
// payload that is not one written by EncodeCommandLineRequest.
std::string EncodeCommandLineRequest(const CommandLineRequest& request);
std::optional<CommandLineRequest> DecodeCommandLineRequest(std::string_view payload);

}  // namespace kestrix
