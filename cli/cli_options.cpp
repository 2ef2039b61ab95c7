/*
 * Turns the arguments of kestrix-cli into a CliOptions value or a one-line error, and supplies the
 * helpers a run needs to use them. ParseCliArguments first looks for a help or version switch,
 * then walks the arguments once, filling the options and noting which value switches were given.
 * Last, it checks how the switches combine and picks the command. ParseRate, AddressLines and
 * ResolveFolder turn a rate, the text of an input file and a -s: folder into usable values, and
 * CliUsage holds the help text. Every refusal of the parser goes through Fail, so a result carries
 * either an error or the options as parsed.
 */
#include "cli/cli_options.h"

#include "cli/cli_batch.h"
#include "net/tls_session.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>

namespace kestrix {
namespace {

char LowerAscii(char c) {
  // Only ASCII letters change, so bytes of a UTF-8 name pass through untouched whatever the
  // locale.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// A value written in double quotes loses them (a quote the shell left in place, or one that
// came through a launcher that does not strip them).
std::string Unquote(std::string_view value) {
  if (value.empty() || value.front() != '"') return std::string(value);
  value.remove_prefix(1);
  // A lone opening quote is dropped even without a closing one: "\"abc" gives "abc", and "\""
  // alone gives an empty value.
  if (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return std::string(value);
}

// A whole decimal number of at most nine digits; nothing else is taken, so that "-t:8x" or
// "-p:-1" is an error rather than a silent guess.
std::optional<int> StrictNumber(std::string_view text) {
  // Nine digits keep the value below 10^9, under the int maximum, so the loop cannot overflow;
  // "999999999" is the largest accepted.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string NameProblem(std::string_view name) {
  if (name.empty()) return "-n: needs a file name";
  // "." and ".." would name the save folder itself or its parent rather than a file in it.
  if (name == "." || name == "..") return "-n: \"" + std::string(name) + "\" is not a file name";
  for (char c : name) {
    if (c == '/') return "-n: takes a file name, not a path (use -s: for the folder)";
    // The cast keeps UTF-8 bytes (0x80 and up) from reading as negative and being taken for
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "-n: the file name holds a control character";
    }
  }
  return {};
}

CliParseResult Fail(std::string error) {
  CliParseResult result;
  result.error = std::move(error);
  return result;
}

// A task id as --list shows it: a whole number, maybe negative.
std::optional<int32_t> TaskId(std::string_view text) {
  int32_t id = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, id);
  // from_chars takes a leading minus but no plus or blanks; at != end refuses trailing text such
  // as "12x", and a value outside int32_t sets ec.
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return id;
}

bool IsHelp(std::string_view arg) {
  return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?" || arg == "-H";
}

}  // namespace

CliParseResult ParseCliArguments(std::span<const std::string> args) {
  // A first pass, so that help or version wins wherever it stands before "--", even beside a
  // switch that would fail: "--bogus --help" prints the help.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (IsHelp(arg) || arg == "--version") {
      CliParseResult result;
      result.options.command = IsHelp(arg) ? CliCommand::kHelp : CliCommand::kVersion;
      return result;
    }
  }

  CliParseResult result;
  CliOptions& o = result.options;
  bool list = false;
  bool checkUpdate = false;
  bool switchesDone = false;
  // Holds "-x:" labels in the order given; the first one names the culprit in the combination
  // errors below.
  std::vector<std::string> valueSwitches;  // for the "applies to new addresses" check
  CliBatchArguments batchArgs;
  bool batchSwitch = false;

  // One pass; a switch that takes values moves i past them itself, so each branch ends with
  // continue.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After "--" everything is an address, even text starting with '-'.
    if (switchesDone || arg.empty() || arg.front() != '-') {
      // An empty address is nothing to do, as in the new-task path.
      if (!arg.empty()) o.addresses.push_back(arg);
      continue;
    }
    if (arg == "--") {
      switchesDone = true;
      continue;
    }
    if (arg == "--list") {
      list = true;
      continue;
    }
    if (arg == "--resume-all") {
      o.resumeAll = true;
      continue;
    }
    if (arg == "--quiet" || arg == "-q") {
      o.quiet = true;
      continue;
    }
    if (arg == "--json") {
      o.json = true;
      continue;
    }
    if (arg == "--purge-failed") {
      o.purgeFailed = true;
      continue;
    }
    if (arg == "--remove") {
      // Every id that follows.
      bool any = false;
      // Takes arguments while they read as ids, so "--remove 3 -5 x" takes 3 and -5 and leaves x
      // to the loop, where it becomes an address and later trips the "take nothing else" check.
      while (i + 1 < args.size()) {
        std::optional<int32_t> id = TaskId(args[i + 1]);
        if (!id) break;
        o.removeIds.push_back(*id);
        ++i;
        any = true;
      }
      if (!any) return Fail("--remove needs the ids of tasks (as --list shows them)");
      continue;
    }
    if (arg == "--input" || arg == "--limit") {
      // The next argument is taken verbatim even when it starts with '-', which is how "--input -"
      // reaches standard input.
      if (i + 1 >= args.size()) return Fail(arg + " needs a value");
      const std::string& value = args[++i];
      if (arg == "--limit") {
        // ParseRate returns 0 for "no limit" and nullopt for bad text, so a set optional holding 0
        // passes this check.
        o.limit = ParseRate(value);
        if (!o.limit) {
          return Fail(
              "--limit wants a rate such as 500K or 2M (at least 200 bytes per "
              "second, 0 for none), not \"" +
              value + "\"");
        }
      } else {
        if (value.empty()) return Fail("--input needs a file name, or - for standard input");
        o.inputFile = value;
      }
      continue;
    }
    if (arg == "--hand-over") {
      o.handOver = true;
      continue;
    }
    if (arg == "--check-update") {
      checkUpdate = true;
      continue;
    }
    if (arg == "--trust-certificate" || arg.starts_with("--trust-certificate=")) {
      std::string host;
      if (arg == "--trust-certificate") {
        if (i + 1 >= args.size()) return Fail("--trust-certificate needs a host name");
        host = args[++i];
      } else {
        // With the "=" form the host sits in the same argument; the fingerprint still comes as the
        // next one.
        host = arg.substr(std::string_view("--trust-certificate=").size());
      }
      // A slash or blank means a URL or something else was given in place of a host name.
      if (host.empty() || host.find_first_of("/ \t") != std::string::npos) {
        return Fail("--trust-certificate wants a host name, not \"" + host + "\"");
      }
      // Only the certificate the user saw: its fingerprint, as the refusal showed it.
      if (i + 1 >= args.size()) {
        return Fail("--trust-certificate " + host +
                    " needs the SHA-256 fingerprint of the certificate to trust");
      }
      // An empty result is taken as text that does not form a fingerprint.
      std::string fingerprint = NormalizeFingerprint(args[++i]);
      if (fingerprint.empty()) {
        return Fail("--trust-certificate " + host + ": \"" + args[i] +
                    "\" is not a SHA-256 fingerprint");
      }
      // It serves resumed tasks as well as new ones: not one of the new-address switches.
      o.trustCertificates.push_back({host, std::move(fingerprint)});
      continue;
    }
    if (arg == "--duration") {
      if (i + 1 >= args.size()) return Fail("--duration needs a number of seconds");
      const std::string& value = args[++i];
      char* end = nullptr;
      const long seconds = std::strtol(value.c_str(), &end, 10);
      // strtol leaves end at the first unread character, so "10s" fails on *end; the bounds refuse
      // zero, negatives and anything over 31 days (2678400 seconds).
      if (value.empty() || *end != '\0' || seconds < 1 || seconds > 31 * 24 * 3600) {
        return Fail("--duration wants a number of seconds, not \"" + value + "\"");
      }
      o.durationSeconds = static_cast<int>(seconds);
      continue;
    }
    // The batch values are stored raw and checked together by MakeCliBatch after the loop, so
    // their order does not matter and a repeated one keeps its last value.
    if (arg == "--batch" || arg == "--from" || arg == "--to" || arg == "--width") {
      if (i + 1 >= args.size()) return Fail(arg + " needs a value");
      const std::string& value = args[++i];
      if (arg == "--batch") batchArgs.pattern = value;
      if (arg == "--from") batchArgs.from = value;
      if (arg == "--to") batchArgs.to = value;
      if (arg == "--width") batchArgs.width = value;
      batchSwitch = true;
      continue;
    }
    // Reached only by long options none of the branches above knows.
    if (arg.starts_with("--")) return Fail("unknown option " + arg);

    std::string_view body = std::string_view(arg).substr(1);
    std::string lowered = Lower(body);
    // The windowed program's "-m" and "-ne" (no dialog): there is no dialog here.
    if (lowered == "m" || lowered == "ne") continue;

    if (body.empty()) return Fail("unknown switch -");
    char key = LowerAscii(body.front());
    std::optional<std::string> value;
    // A value exists only in the "-x:value" form or as bare -c or -r; "-Cabc" has no colon, so it
    // is refused as unknown.
    if (body.size() >= 2 && body[1] == ':') {
      value = Unquote(body.substr(2));
    } else if (body.size() == 1 && (key == 'c' || key == 'r')) {
      value = std::string();  // "-c" alone: an empty comment, as "-c[:comment]" allows
    }
    if (!value) {
      // The letter is echoed in the case typed, so "-S" gets "-S: needs a value (-S:value)".
      if (body.size() == 1 && (key == 's' || key == 'n' || key == 't' || key == 'p')) {
        return Fail(std::string("-") + body.front() + ": needs a value (-" + body.front() +
                    ":value)");
      }
      return Fail("unknown switch " + arg);
    }

    switch (key) {
      case 'c':
        o.comment = *value;
        break;
      case 'r':
        o.referrer = *value;
        break;
      case 's':
        if (value->empty()) return Fail("-s: needs a folder");
        o.folder = *value;
        break;
      case 'n': {
        std::string problem = NameProblem(*value);
        if (!problem.empty()) return Fail(problem);
        o.name = *value;
        break;
      }
      case 't': {
        std::optional<int> n = StrictNumber(*value);
        if (!n || *n < kCliMinConnections || *n > kCliMaxConnections) {
          return Fail("-t: wants a number of connections from 1 to 128, not \"" + *value + "\"");
        }
        o.connections = *n;
        break;
      }
      case 'p': {
        // No upper bound here: RunCli looks the number up in the proxy list.
        std::optional<int> n = StrictNumber(*value);
        if (!n) {
          return Fail("-p: wants the number of a proxy list entry (0 direct), not \"" + *value +
                      "\"");
        }
        o.proxy = *n;
        break;
      }
      default:
        return Fail("unknown switch " + arg);
    }
    // The label uses the lowered key, so "-S:x" is recorded as "-s:".
    valueSwitches.push_back("-" + std::string(1, key) + ":");
  }

  // Removal is decided first, so its refusal takes precedence over the checks below.
  const bool removing = !o.removeIds.empty() || o.purgeFailed;
  if (removing) {
    if (checkUpdate || list || o.resumeAll || o.handOver || !o.addresses.empty() || batchSwitch ||
        o.inputFile || !valueSwitches.empty() || o.limit) {
      return Fail("--remove and --purge-failed take nothing else");
    }
    o.command = CliCommand::kRemove;
    return result;
  }
  if (o.json && !list) return Fail("--json goes with --list");
  if (checkUpdate) {
    if (list || o.resumeAll || o.handOver || !o.addresses.empty() || !valueSwitches.empty() ||
        !o.trustCertificates.empty()) {
      return Fail("--check-update takes nothing else");
    }
    o.command = CliCommand::kCheckUpdate;
    return result;
  }
  if (o.handOver) {
    if (list || o.resumeAll) return Fail("--hand-over passes addresses; it takes no other command");
    if (o.inputFile) return Fail("--hand-over takes its addresses from the command line");
    if (o.addresses.empty()) return Fail("--hand-over needs an address");
  }
  // The series is built here so a bad pattern or range fails during parsing, before any profile is
  // opened.
  if (batchSwitch) {
    if (batchArgs.pattern.empty()) return Fail("--from, --to and --width need --batch PATTERN");
    if (list) return Fail("--batch has no meaning with --list");
    if (o.name) return Fail("-n: names one file; --batch makes several");
    CliBatchResult made = MakeCliBatch(batchArgs);
    if (!made.ok()) return Fail(made.error);
    o.batch = made.batch;
  }
  if (list) {
    if (o.resumeAll) return Fail("--list and --resume-all cannot be combined");
    if (!o.addresses.empty() || o.inputFile) return Fail("--list takes no addresses");
    if (o.limit) return Fail("--limit has no meaning with --list");
    if (!valueSwitches.empty()) return Fail(valueSwitches.front() + " has no meaning with --list");
    if (!o.trustCertificates.empty()) return Fail("--trust-certificate has no meaning with --list");
    o.command = CliCommand::kList;
    return result;
  }
  // A bare --resume-all has work to do, but value switches would then have no new task to apply
  // to.
  if (o.addresses.empty() && !o.batch && !o.inputFile) {
    if (!o.resumeAll) return Fail("no address given");
    // Resumed tasks keep the settings they were made with.
    if (!valueSwitches.empty()) {
      return Fail(valueSwitches.front() + " applies to new addresses, and none was given");
    }
  }
  // One name for several files would send them all into one file.
  if (o.name && (o.addresses.size() > 1 || o.inputFile)) {
    return Fail("-n: names one file; give one address");
  }
  return result;
}

std::optional<int64_t> ParseRate(std::string_view text) {
  // Digits and dots form the number; what follows is the unit.
  std::size_t digits = 0;
  while (digits < text.size() &&
         ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.'))
    ++digits;
  const std::string_view number = text.substr(0, digits);
  // At most twelve characters, no leading dot and one dot at most: "1.5" passes, ".5" and "1.2.3"
  // fail, "1." reads as 1.
  if (number.empty() || number.size() > 12 || number.front() == '.' ||
      number.find('.') != number.rfind('.')) {
    return std::nullopt;
  }
  const std::string unit = Lower(text.substr(digits));
  double factor = 1;
  if (unit.empty() || unit == "b") {
    factor = 1;
  } else if (unit == "k" || unit == "kb" || unit == "kib") {
    factor = 1024.0;
  } else if (unit == "m" || unit == "mb" || unit == "mib") {
    factor = 1024.0 * 1024;
  } else if (unit == "g" || unit == "gb" || unit == "gib") {
    factor = 1024.0 * 1024 * 1024;
  } else {
    return std::nullopt;
  }
  const double value = std::stod(std::string(number)) * factor;
  // Zero in any unit means no limit and skips the 200 floor.
  if (value == 0) return int64_t{0};
  if (value < 200 || value > 1e15) return std::nullopt;
  // The cast truncates: "0.5K" is 512, "1.3K" is 1331.
  return static_cast<int64_t>(value);
}

// Returns the address lines of an --input file in file order.
std::vector<std::string> AddressLines(std::string_view text) {
  std::vector<std::string> addresses;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Trimming "\r" lets files with CRLF line ends work; blanks inside a line are kept.
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    const std::size_t last = line.find_last_not_of(" \t\r");
    addresses.emplace_back(line.substr(first, last - first + 1));
  }
  return addresses;
}

CliParseResult ParseCliArguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ParseCliArguments(args);
}

std::string CliUsage() {
  return "Usage: kestrix-cli [url...] [--input FILE] [-c:comment] [-r:referrer] [-s:folder]\n"
         "                  [-n:name] [-t:connections] [-p:proxy] [--limit RATE] [--quiet]\n"
         "                  [--resume-all] [--trust-certificate HOST SHA256]\n"
         "       kestrix-cli --batch PATTERN --from X --to Y [--width N] [-s:folder] ...\n"
         "       kestrix-cli --hand-over url... [-c:comment] [-r:referrer]\n"
         "       kestrix-cli --remove ID... | --purge-failed\n"
         "       kestrix-cli --check-update\n"
         "       kestrix-cli --list [--json]\n"
         "       kestrix-cli --fix SOURCE [DEST]\n"
         "       kestrix-cli --help | --version\n"
         "\n"
         "Downloads each address as a Kestrix task (the same profile, settings and task\n"
         "database as the Kestrix program) and runs until every task has completed or failed.\n"
         "An address that is already an unfinished task resumes that task.\n"
         "\n"
         "  url              address to download (http://, https://, ftp://, mms://, rtsp://)\n"
         "  -c:comment       comment of the new tasks\n"
         "  -r:referrer      referrer sent with the requests\n"
         "  -s:folder        folder to save into (default: \"Default save path\")\n"
         "  -n:name          file name (one address only)\n"
         "  -t:connections   connections per task, 1 to 128 (default: \"Default split count\")\n"
         "  -p:proxy         N-th entry of the proxy list, 0 for a direct connection\n"
         "  --input FILE     also every address of FILE, one per line (- reads standard\n"
         "                   input; empty lines and lines starting with # are skipped)\n"
         "  --limit RATE     at most RATE bytes per second in this run: 500K, 2M, 1.5M\n"
         "                   (0 for no limit); the settings stay as they are\n"
         "  -q, --quiet      print nothing but errors (on standard error)\n"
         "  --resume-all     also start every unfinished task of the database\n"
         "  --duration SECONDS\n"
         "                   end live recordings (mms://, mmsh://, rtsp://) after SECONDS; Ctrl-C\n"
         "                   ends them too, and either way the recording is finalised into a\n"
         "                   complete file\n"
         "  --trust-certificate HOST SHA256\n"
         "                   trust the TLS certificate of HOST with this SHA-256 fingerprint\n"
         "                   (as a refused connection showed it) although it does not verify\n"
         "                   (a self-signed or company certificate): when HOST presents it, it\n"
         "                   is accepted and remembered in the profile for later runs\n"
         "  --hand-over      when the Kestrix program owns the profile, hand the addresses\n"
         "                   to it as the browser hands over a link (taken only while its\n"
         "                   browser catching is on, and never twice); otherwise download\n"
         "                   them here\n"
         "  --check-update   ask the Kestrix site whether a newer release exists\n"
         "  --batch PATTERN --from X --to Y [--width N]\n"
         "                   one task per value of a series: PATTERN holds \"(*)\", which\n"
         "                   becomes every number from X to Y written with N digits (2 by\n"
         "                   default), or every letter from X to Y; the other switches apply\n"
         "                   to every task of the series\n"
         "  --remove ID...   remove these tasks (ids as --list shows them) with their\n"
         "                   unfinished data; a finished file stays\n"
         "  --purge-failed   remove every failed task likewise\n"
         "  --list           print the tasks of the database and exit\n"
         "  --json           with --list: print them as JSON, for scripts\n"
         "  --fix SOURCE [DEST]\n"
         "                   repair a RealMedia (.rm, .rmvb) or ASF (.asf, .wmv, .wma) file\n"
         "                   into DEST (default: SOURCE with \"_fix\" before its extension)\n"
         "  --help           print this text and exit\n"
         "  --version        print the version and exit\n"
         "\n"
         "Example:\n"
         "  kestrix-cli http://example.org/file.iso -t:8 -s:~/Downloads -c:\"nightly image\"\n"
         "\n"
         "Results go to standard output, errors and failures to standard error.\n"
         "Exit status: 0 when every task completed, 1 when a task failed, 2 for a bad\n"
         "argument or address, or when nothing could be started (profile in use, unknown\n"
         "task id), 128 + the signal's number after\n"
         "Ctrl-C (130) or SIGTERM (143): the tasks are stopped and saved, and the same command\n"
         "resumes them.\n"
         "The profile is $KESTRIX_HOME, else ~/.local/share/kestrix.\n";
}

std::string ResolveFolder(std::string_view folder, std::string_view cwd, std::string_view home) {
  std::filesystem::path path;
  // "~" takes substr(1), which is empty; "~/dl" takes substr(2), giving "dl"; "~user" is not
  // expanded and counts as a relative folder.
  if (folder == "~" || folder.starts_with("~/")) {
    path = std::filesystem::path(home) / std::string(folder.substr(folder.size() > 1 ? 2 : 1));
  } else if (!folder.starts_with("/")) {
    path = std::filesystem::path(cwd) / std::string(folder);
  } else {
    path = std::string(folder);
  }
  // lexically_normal folds "." and ".." without touching the disk, so a missing folder still
  // resolves: "x/../y/" under "/home/u" gives "/home/u/y/", and the loop then strips every
  // trailing "/" but the root's.
  std::string out = path.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace kestrix
