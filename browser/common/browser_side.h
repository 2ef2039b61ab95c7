#pragma once

// What the browser side (the two libraries and the native messaging host) shares: where the
// program of the default profile listens, how it is started when it does not run, and which
// links a browser hands to it.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kestrix::browser {

// The executable the browser side starts, in the folder the program records at every start.
inline constexpr char kProgramName[] = "kestrix";

// The instance socket of the profile (KESTRIX_HOME or the default one); empty when the profile
// or the run directory cannot be used.
std::filesystem::path InstanceSocket();

// Starts "<program directory>/kestrix" with `args`, detached from the caller: its own session,
// standard input and output on /dev/null (the host's own output is the browser's message
// channel), reaped at once. False when no program directory is recorded or the start failed.
bool StartProgram(std::initializer_list<const char*> args);

// The schemes whose links are handed over, compared without case: "http://", "https://",
// "mmsh://", "mmst://", "rtsp://", "ftp://", "mms://".
bool HasHandoverScheme(std::string_view address);

// The extension test of a link: the text from its last "." to the end, trailing blanks removed
// and upper-cased, occurs in the upper-cased `fileTypes` ("File Type") as plain text. A link
// without a "." never passes.
bool ExtensionWatched(std::string_view address, std::string_view fileTypes);

// The whole decision on a clicked link with the program's switches: a hand-over scheme,
// "Monitor IE" on, and a watched extension.
bool CatchesLink(std::string_view target, bool monitorIe, std::string_view fileTypes);

}  // namespace kestrix::browser
