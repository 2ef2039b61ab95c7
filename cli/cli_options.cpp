#include "cli/cli_options.h"

#include "cli/cli_batch.h"
#include "net/tls_session.h"

#include <filesystem>

namespace kestrix {
namespace {

char LowerAscii(char c) {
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
  if (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return std::string(value);
}

// A whole decimal number of at most nine digits; nothing else is taken, so that "-t:8x" or
// "-p:-1" is an error rather than a silent guess.
std::optional<int> StrictNumber(std::string_view text) {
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
  if (name == "." || name == "..") return "-n: \"" + std::string(name) + "\" is not a file name";
  for (char c : name) {
    if (c == '/') return "-n: takes a file name, not a path (use -s: for the folder)";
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

bool IsHelp(std::string_view arg) {
  return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?" || arg == "-H";
}

}  // namespace

CliParseResult ParseCliArguments(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (IsHelp(arg)) {
      CliParseResult result;
      result.options.command = CliCommand::kHelp;
      return result;
    }
  }

  CliParseResult result;
  CliOptions& o = result.options;
  bool list = false;
  bool checkUpdate = false;
  bool switchesDone = false;
  std::vector<std::string> valueSwitches;  // for the "applies to new addresses" check
  CliBatchArguments batchArgs;
  bool batchSwitch = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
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
        host = arg.substr(std::string_view("--trust-certificate=").size());
      }
      if (host.empty() || host.find_first_of("/ \t") != std::string::npos) {
        return Fail("--trust-certificate wants a host name, not \"" + host + "\"");
      }
      // Only the certificate the user saw: its fingerprint, as the refusal showed it.
      if (i + 1 >= args.size()) {
        return Fail("--trust-certificate " + host +
                    " needs the SHA-256 fingerprint of the certificate to trust");
      }
      std::string fingerprint = NormalizeFingerprint(args[++i]);
      if (fingerprint.empty()) {
        return Fail("--trust-certificate " + host + ": \"" + args[i] +
                    "\" is not a SHA-256 fingerprint");
      }
      // It serves resumed tasks as well as new ones: not one of the new-address switches.
      o.trustCertificates.push_back({host, std::move(fingerprint)});
      continue;
    }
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
    if (arg.starts_with("--")) return Fail("unknown option " + arg);

    std::string_view body = std::string_view(arg).substr(1);
    std::string lowered = Lower(body);
    // The windowed program's "-m" and "-ne" (no dialog): there is no dialog here.
    if (lowered == "m" || lowered == "ne") continue;

    if (body.empty()) return Fail("unknown switch -");
    char key = LowerAscii(body.front());
    std::optional<std::string> value;
    if (body.size() >= 2 && body[1] == ':') {
      value = Unquote(body.substr(2));
    } else if (body.size() == 1 && (key == 'c' || key == 'r')) {
      value = std::string();  // "-c" alone: an empty comment, as "-c[:comment]" allows
    }
    if (!value) {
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
    valueSwitches.push_back("-" + std::string(1, key) + ":");
  }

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
    if (o.addresses.empty()) return Fail("--hand-over needs an address");
  }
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
    if (!o.addresses.empty()) return Fail("--list takes no addresses");
    if (!valueSwitches.empty()) return Fail(valueSwitches.front() + " has no meaning with --list");
    if (!o.trustCertificates.empty()) return Fail("--trust-certificate has no meaning with --list");
    o.command = CliCommand::kList;
    return result;
  }
  if (o.addresses.empty() && !o.batch) {
    if (!o.resumeAll) return Fail("no address given");
    // Resumed tasks keep the settings they were made with.
    if (!valueSwitches.empty()) {
      return Fail(valueSwitches.front() + " applies to new addresses, and none was given");
    }
  }
  // One name for several files would send them all into one file.
  if (o.name && o.addresses.size() > 1) return Fail("-n: names one file; give one address");
  return result;
}

CliParseResult ParseCliArguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ParseCliArguments(args);
}

std::string CliUsage() {
  return "Usage: kestrix-cli [url...] [-c:comment] [-r:referrer] [-s:folder] [-n:name]\n"
         "                  [-t:connections] [-p:proxy] [--resume-all]\n"
         "                  [--trust-certificate HOST SHA256]\n"
         "       kestrix-cli --batch PATTERN --from X --to Y [--width N] [-s:folder] ...\n"
         "       kestrix-cli --hand-over url... [-c:comment] [-r:referrer]\n"
         "       kestrix-cli --check-update\n"
         "       kestrix-cli --list\n"
         "       kestrix-cli --help\n"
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
         "  --resume-all     also start every unfinished task of the database\n"
         "  --trust-certificate HOST SHA256\n"
         "                   trust the TLS certificate of HOST with this SHA-256 fingerprint\n"
         "                   (as a refused connection showed it) although it does not verify\n"
         "                   (a self-signed or company certificate): when HOST presents it, it\n"
         "                   is accepted and remembered in the profile for later runs\n"
         "  --hand-over      when the Kestrix program owns the profile, hand the addresses\n"
         "                   to it as a second start of the program would (taken only while\n"
         "                   its browser catching is on); otherwise download them here\n"
         "  --check-update   ask the Kestrix site whether a newer release exists\n"
         "  --batch PATTERN --from X --to Y [--width N]\n"
         "                   one task per value of a series: PATTERN holds \"(*)\", which\n"
         "                   becomes every number from X to Y written with N digits (2 by\n"
         "                   default), or every letter from X to Y; the other switches apply\n"
         "                   to every task of the series\n"
         "  --list           print the tasks of the database and exit\n"
         "  --help           print this text and exit\n"
         "\n"
         "Example:\n"
         "  kestrix-cli http://example.org/file.iso -t:8 -s:~/Downloads -c:\"nightly image\"\n"
         "\n"
         "Exit status: 0 when every task completed, 1 when a task failed, 2 when nothing\n"
         "could be started (bad arguments, profile in use), 128 + the signal's number after\n"
         "Ctrl-C (130) or SIGTERM (143): the tasks are stopped and saved, and the same command\n"
         "resumes them.\n"
         "The profile is $KESTRIX_HOME, else ~/.local/share/kestrix.\n";
}

std::string ResolveFolder(std::string_view folder, std::string_view cwd, std::string_view home) {
  std::filesystem::path path;
  if (folder == "~" || folder.starts_with("~/")) {
    path = std::filesystem::path(home) / std::string(folder.substr(folder.size() > 1 ? 2 : 1));
  } else if (!folder.starts_with("/")) {
    path = std::filesystem::path(cwd) / std::string(folder);
  } else {
    path = std::string(folder);
  }
  std::string out = path.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace kestrix
