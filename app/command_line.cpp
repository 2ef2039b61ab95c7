/*
 * Turns the program's arguments into a CommandLineRequest, builds and aligns the help text,
 * decides what a start does with the request, and packs the request into a payload for a running
 * instance and back. ParseCommandLine hands each switch to ParseSwitch, DispatchOf relies on
 * PassesAddressTest, and EncodeCommandLineRequest and DecodeCommandLineRequest must agree on the
 * seven NUL-separated fields and the flag bits kFlagM, kFlagShowDialog and kFlagHelp.
 */
#include "app/command_line.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/settings.h"
#include "core/url.h"

namespace kestrix {
namespace {

// Only the ASCII letters A to Z change, so bytes of multi-byte UTF-8 characters in a value are
// kept as they are.
std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A quoted value loses its first and last character, whatever the last one is.
std::string Unquote(std::string_view value) {
  if (value.empty() || value.front() != '"') return std::string(value);
  // A value that is one double quote alone becomes an empty string.
  if (value.size() < 2) return {};
  return std::string(value.substr(1, value.size() - 2));
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The argument arrives without its leading '-' or '/' and is lowered whole, so "-C:Setup" sets the
// comment to "setup". A bare "-c" without its colon matches no branch and changes nothing.
void ParseSwitch(std::string_view argument, CommandLineRequest& request) {
  const std::string text = LowerAscii(argument);
  const std::string_view param = text;
  if (StartsWith(param, "c:")) {
    request.comment = Unquote(param.substr(2));
  } else if (StartsWith(param, "r:")) {
    request.referrer = Unquote(param.substr(2));
  } else if (StartsWith(param, "s:")) {
    request.savePath = Unquote(param.substr(2));
  } else if (StartsWith(param, "n:")) {
    request.fileName = Unquote(param.substr(2));
  } else if (StartsWith(param, "t:")) {
    request.threadCount = AtoiText(Unquote(param.substr(2)));
  } else if (param == "m") {
    request.optionM = true;
  } else if (param == "ne") {
    request.showDialog = false;
  } else if (param == "?") {
    request.helpRequested = true;
  }
  // Anything else ("u" of the internal forms among it) is ignored.
}

constexpr char kFieldSeparator = '\0';
constexpr int kFlagM = 1;
constexpr int kFlagShowDialog = 2;
constexpr int kFlagHelp = 4;
constexpr std::size_t kEncodedFields = 7;

// Accepts only a whole decimal int32 with an optional minus sign: "", "7x", "+7" and values beyond
// the int32 range are all refused.
bool ParseInt(std::string_view text, int32_t& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

CommandLineRequest ParseCommandLine(std::span<const std::string> args) {
  CommandLineRequest request;
  for (const std::string& argument : args) {
    // An empty argument is not a switch, and assigning it leaves url empty, so a later plain
    // argument can still become the url. Only the first non-empty plain argument is kept.
    if (!argument.empty() && (argument[0] == '-' || argument[0] == '/')) {
      ParseSwitch(std::string_view(argument).substr(1), request);
    } else if (request.url.empty()) {
      request.url = argument;
    }
  }
  return request;
}

CommandLineRequest ParseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // A null argv entry is read as an empty argument.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return ParseCommandLine(args);
}

std::string CommandLineHelpText() {
  std::string text;
  text += "\t********** Kestrix Download Tools **********\n\n";
  text += "Usage:\n";
  text += "kestrix [url] [-c[:comment]] [-r[:referrer]] [-s[:savepath]]\n";
  text += "\t [-n[:filename]] [-t[:threadcount]] [-m] [-ne]\n";
  text +=
      "e.g.: kestrix http://www.example.com/pub/setup.exe -c:setup "
      "-r:http://www.example.com/pub/\n";
  text +=
      "      kestrix ftp://ftp.example.com/pub/music.mp3 -c:\"new song\" "
      "-r:ftp://ftp.example.com/pub/ -ne\n";
  text += "\nurl\t\t The address to download (http, https, ftp, mms, rtsp)\n";
  text += "-c:[comment]\t\t The comment of the new task\n";
  text += "-r:[referrer]\t\t The page on which the address was found\n";
  text += "-s:[savepath]\t\t Accepted, not used: the new-task dialog sets the folder\n";
  text += "-n:[filename]\t\t Accepted, not used: the new-task dialog sets the name\n";
  text += "-t:[threadcount]\t\t Accepted, not used: the dialog sets the connections\n";
  text += "-m\t\t Accepted, not used\n";
  text += "-ne\t\t Add the task at once, without the new-task dialog\n";
  text += "-?\t\t Show this text in a box, then start\n";
  text += "--help\t\t Print this text and end\n";
  text += "--version\t\t Print the version and end\n";
  text += "--register-browser\t\t Let Chromium and Firefox start the browser host\n";
  text += "--unregister-browser\t\t Undo --register-browser\n";
  text += "\nSwitch values are read in lower case. While Kestrix runs, a later start hands\n";
  text += "its address to it (its new-task dialog, or added at once with -ne).\n";
  return text;
}

// Splits each line at its first tab. A line with no tab is kept. A line that begins with tabs gets
// eight spaces per leading tab. Any other line becomes a left part, with trailing blanks cut, and
// a right part, with the leading tabs and blanks cut, which starts two columns past the widest
// left part. Example: the widest left part of the help text is "--unregister-browser" (20
// characters), so "-c:[comment]" (12) is followed by 10 spaces and each description starts at
// column 22.
std::string AlignHelpColumns(std::string_view text) {
  struct Line {
    std::string left;
    std::string right;
    bool split = false;
  };
  std::vector<Line> lines;
  std::size_t width = 0;
  // With <=, a text that ends in a newline yields a last empty line, so the joined result ends in
  // a newline too.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    Line out;
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      out.left = line;
    } else if (tab == 0) {
      std::size_t rest = line.find_first_not_of('\t');
      if (rest == std::string_view::npos) rest = line.size();
      out.left = std::string(8 * rest, ' ') + std::string(line.substr(rest));
    } else {
      std::string_view left = line.substr(0, tab);
      while (!left.empty() && left.back() == ' ') left.remove_suffix(1);
      std::size_t rest = line.find_first_not_of("\t ", tab);
      if (rest == std::string_view::npos) rest = line.size();
      out.left = left;
      out.right = line.substr(rest);
      out.split = true;
      width = std::max(width, out.left.size());
    }
    lines.push_back(std::move(out));
    start = end + 1;
  }
  std::string result;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    result += line.left;
    if (line.split) result += std::string(width + 2 - line.left.size(), ' ') + line.right;
    if (i + 1 < lines.size()) result += '\n';
  }
  return result;
}

bool PassesAddressTest(std::string_view url) {
  const std::size_t at = url.find("://");
  // "https" is the one five-letter scheme the program fetches.
  return at == std::string_view::npos || at <= 4 || IsHttpsAddress(url);
}

CommandLineDispatch DispatchOf(const CommandLineRequest& request) {
  // The words are compared with the case they were typed in, because ParseCommandLine keeps the
  // url unchanged.
  if (request.url == "addurl") return CommandLineDispatch::kAddUrl;
  if (request.url == "addlist") return CommandLineDispatch::kAddList;
  if (request.url == "hooklink") return CommandLineDispatch::kHookLink;
  if (PassesAddressTest(request.url)) return CommandLineDispatch::kCommandLine;
  return CommandLineDispatch::kNone;
}

std::string EncodeCommandLineRequest(const CommandLineRequest& request) {
  // The bits are 1, 2 and 4; DecodeCommandLineRequest refuses any flags value outside 0 to 7.
  int flags = (request.optionM ? kFlagM : 0) | (request.showDialog ? kFlagShowDialog : 0) |
              (request.helpRequested ? kFlagHelp : 0);
  std::string out;
  for (const std::string* field :
       {&request.url, &request.comment, &request.referrer, &request.savePath, &request.fileName}) {
    out += *field;
    out += kFieldSeparator;
  }
  // Each of the five text fields ends in a separator, so the payload splits into exactly seven
  // pieces, with the thread count and flags last.
  out += std::to_string(request.threadCount);
  out += kFieldSeparator;
  out += std::to_string(flags);
  return out;
}

std::optional<CommandLineRequest> DecodeCommandLineRequest(std::string_view payload) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = payload.find(kFieldSeparator, start);
    fields.push_back(
        payload.substr(start, end == std::string_view::npos ? payload.npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A text field that holds a NUL byte splits into extra pieces, so such a payload is refused as
  // well.
  if (fields.size() != kEncodedFields) return std::nullopt;
  CommandLineRequest request;
  int32_t flags = 0;
  if (!ParseInt(fields[5], request.threadCount) || !ParseInt(fields[6], flags)) {
    return std::nullopt;
  }
  if (flags < 0 || flags > (kFlagM | kFlagShowDialog | kFlagHelp)) return std::nullopt;
  request.url = fields[0];
  request.comment = fields[1];
  request.referrer = fields[2];
  request.savePath = fields[3];
  request.fileName = fields[4];
  request.optionM = (flags & kFlagM) != 0;
  request.showDialog = (flags & kFlagShowDialog) != 0;
  request.helpRequested = (flags & kFlagHelp) != 0;
  return request;
}

}  // namespace kestrix
