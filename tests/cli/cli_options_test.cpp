/*
 * Checks the command-line parser against tables of accepted and refused argument lists, and also
 * checks the argv overload, the usage text and folder resolution. Each accepted case builds an
 * Expected by chaining setters from Want(), so a case names only the fields it sets, and every
 * other field must still hold its default. AcceptedCommandLines compares every option field after
 * a parse. RefusedCommandLines only requires failure and that the error message contains a given
 * fragment. SCOPED_TRACE labels each failure with the case name or the bracketed arguments, so a
 * failure shows which table entry caused it.
 */
#include "cli/cli_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrix {
namespace {

// What a parse must give; unset members must stay unset. Built fluently so that a case names
// only what it sets.
struct Expected {
  // Defaults to kDownload, so a case that sets no command expects a download of its addresses.
  CliCommand command = CliCommand::kDownload;
  bool resumeAll = false;
  std::vector<std::string> addresses;
  // nullopt means the switch must not appear at all; a set empty string, as a bare -c gives, is a
  // different result and compares unequal.
  std::optional<std::string> comment;
  std::optional<std::string> referrer;
  std::optional<std::string> folder;
  std::optional<std::string> name;
  std::optional<int> connections;
  std::optional<int> proxy;
  std::vector<CertificateTrust> trustCertificates;

  // Every setter returns *this so calls chain, e.g. Want().Addresses({kUrl}).Connections(3) sets
  // two fields and leaves the rest at their defaults.
  Expected& Command(CliCommand v) {
    command = v;
    return *this;
  }
  Expected& ResumeAll() {
    resumeAll = true;
    return *this;
  }
  Expected& Addresses(std::vector<std::string> v) {
    addresses = std::move(v);
    return *this;
  }
  Expected& Comment(std::string v) {
    comment = std::move(v);
    return *this;
  }
  Expected& Referrer(std::string v) {
    referrer = std::move(v);
    return *this;
  }
  Expected& Folder(std::string v) {
    folder = std::move(v);
    return *this;
  }
  Expected& Name(std::string v) {
    name = std::move(v);
    return *this;
  }
  Expected& Connections(int v) {
    connections = v;
    return *this;
  }
  Expected& Proxy(int v) {
    proxy = v;
    return *this;
  }
  Expected& Trust(std::vector<CertificateTrust> v) {
    trustCertificates = std::move(v);
    return *this;
  }
};

// The starting point of every chain: a value-initialised Expected with all defaults.
Expected Want() {
  return {};
}

struct GoodCase {
  const char* what;
  std::vector<std::string> args;
  Expected expected;
};

// Its mixed-case path is compared byte for byte in many cases, so any case folding of addresses
// would fail them.
const char* kUrl = "http://127.0.0.1/File.BIN";
// A SHA-256 fingerprint as a refusal shows it, and the same written plainly.
const char* kFingerprint =
    "0B:30:55:7A:9F:C4:E9:0E:33:58:7D:A2:C7:EC:11:36:5B:80:A5:CA:EF:14:39:5E:83:A8:CD:F2:17:3C:61:"
    "86";
// The trust case passes this form but expects kFingerprint back, so the parser must store the
// colon-separated upper-case form whichever way the fingerprint was written.
const char* kFingerprintPlain = "0b30557a9fc4e90e33587da2c7ec11365b80a5caef14395e83a8cdf2173c6186";

// Rules these cases fix: -t accepts 128 and leading zeros, -r with no colon means an empty
// referrer, a repeated switch keeps its last value, --trust-certificate takes the host either as
// the next argument or after '=', followed by a fingerprint, -? gives help even when -t:0 is also
// given, and after -- every argument is an address, help words included.
std::vector<GoodCase> GoodCases() {
  return {
      {"one address", {kUrl}, Want().Addresses({kUrl})},
      {"several addresses in order",
       {"http://a/1", "ftp://b/2", "http://c/3"},
       Want().Addresses({"http://a/1", "ftp://b/2", "http://c/3"})},
      {"every value switch, values keep their case",
       {kUrl, "-c:Nightly Image", "-r:http://Host/Page.HTML", "-s:/srv/Down Loads", "-n:Image.ISO",
        "-t:8", "-p:2"},
       Want()
           .Addresses({kUrl})
           .Comment("Nightly Image")
           .Referrer("http://Host/Page.HTML")
           .Folder("/srv/Down Loads")
           .Name("Image.ISO")
           .Connections(8)
           .Proxy(2)},
      {"switch letters in upper case",
       {"-T:3", "-S:/Data", kUrl},
       Want().Addresses({kUrl}).Folder("/Data").Connections(3)},
      {"switches before and after the address",
       {"-t:1", kUrl, "-c:x"},
       Want().Addresses({kUrl}).Comment("x").Connections(1)},
      {"quoted values lose their quotes",
       {kUrl, "-c:\"two words\"", "-n:\"a b.txt\""},
       Want().Addresses({kUrl}).Comment("two words").Name("a b.txt")},
      {"a lone opening quote only loses itself",
       {kUrl, "-c:\"open"},
       Want().Addresses({kUrl}).Comment("open")},
      {"value may hold colons",
       {kUrl, "-r:http://h:8080/p"},
       Want().Addresses({kUrl}).Referrer("http://h:8080/p")},
      {"empty comment and referrer",
       {kUrl, "-c:", "-r"},
       Want().Addresses({kUrl}).Comment("").Referrer("")},
      {"bare -c is an empty comment", {kUrl, "-c"}, Want().Addresses({kUrl}).Comment("")},
      {"the last of a repeated switch wins",
       {kUrl, "-t:2", "-t:16"},
       Want().Addresses({kUrl}).Connections(16)},
      {"connection limits", {kUrl, "-t:128"}, Want().Addresses({kUrl}).Connections(128)},
      {"leading zeros", {kUrl, "-t:08"}, Want().Addresses({kUrl}).Connections(8)},
      {"direct connection", {kUrl, "-p:0"}, Want().Addresses({kUrl}).Proxy(0)},
      {"-m and -ne of the windowed program are accepted",
       {kUrl, "-m", "-NE"},
       Want().Addresses({kUrl})},
      {"-- ends the switches", {"--", "-odd-name"}, Want().Addresses({"-odd-name"})},
      {"empty arguments are no addresses", {"", kUrl, ""}, Want().Addresses({kUrl})},
      {"list", {"--list"}, Want().Command(CliCommand::kList)},
      {"resume all", {"--resume-all"}, Want().ResumeAll()},
      {"resume all with new addresses and switches",
       {"--resume-all", kUrl, "-t:4"},
       Want().ResumeAll().Addresses({kUrl}).Connections(4)},
      {"trust a host's certificate",
       {kUrl, "--trust-certificate", "h.test", kFingerprint, "--trust-certificate=::1",
        kFingerprintPlain},
       Want().Addresses({kUrl}).Trust({{"h.test", kFingerprint}, {"::1", kFingerprint}})},
      {"trust with resumed tasks only",
       {"--resume-all", "--trust-certificate", "h.test", kFingerprint},
       Want().ResumeAll().Trust({{"h.test", kFingerprint}})},
      {"help", {"--help"}, Want().Command(CliCommand::kHelp)},
      {"-h", {"-h"}, Want().Command(CliCommand::kHelp)},
      {"-? wins over other problems", {"-t:0", "-?"}, Want().Command(CliCommand::kHelp)},
      {"after -- a help word is an address",
       {kUrl, "--", "--help"},
       Want().Addresses({kUrl, "--help"})},
  };
}

TEST(CliOptionsTest, AcceptedCommandLines) {
  for (const GoodCase& c : GoodCases()) {
    SCOPED_TRACE(c.what);
    // Goes through the vector overload; the argv form is checked separately below.
    CliParseResult result = ParseCliArguments(c.args);
    // ASSERT leaves the whole test function, so one refused good case stops the loop and skips the
    // cases after it.
    ASSERT_TRUE(result.ok()) << result.error;
    const CliOptions& o = result.options;
    const Expected& e = c.expected;
    // Every field is compared, not just the ones a case set, so a stray extra setting also fails.
    EXPECT_EQ(o.command, e.command);
    EXPECT_EQ(o.resumeAll, e.resumeAll);
    EXPECT_EQ(o.addresses, e.addresses);
    EXPECT_EQ(o.comment, e.comment);
    EXPECT_EQ(o.referrer, e.referrer);
    EXPECT_EQ(o.folder, e.folder);
    EXPECT_EQ(o.name, e.name);
    EXPECT_EQ(o.connections, e.connections);
    EXPECT_EQ(o.proxy, e.proxy);
    EXPECT_EQ(o.trustCertificates, e.trustCertificates);
  }
}

struct BadCase {
  std::vector<std::string> args;
  const char* errorPart;  // a piece of the message that says what is wrong
};

TEST(CliOptionsTest, RefusedCommandLines) {
  // Limits shown by these cases: -t must be an integer from 1 to 128, -p a non-negative integer,
  // and -s and -n non-empty. An -n value must be a single file name with no separators or control
  // characters, and it is refused with more than one address. --list allows no addresses, and
  // --resume-all allows no -s. An empty -c is allowed, but an empty -s is refused.
  const std::vector<BadCase> cases = {
      {{}, "no address"},
      {{"-t:8"}, "no address"},
      {{kUrl, "-t:0"}, "-t:"},
      {{kUrl, "-t:129"}, "-t:"},
      {{kUrl, "-t:8x"}, "-t:"},
      {{kUrl, "-t:"}, "-t:"},
      {{kUrl, "-t"}, "needs a value"},
      {{kUrl, "-p:-1"}, "-p:"},
      {{kUrl, "-p:one"}, "-p:"},
      {{kUrl, "-s:"}, "-s:"},
      {{kUrl, "-n:"}, "-n:"},
      {{kUrl, "-n:sub/file"}, "not a path"},
      {{kUrl, "-n:.."}, "not a file name"},
      {{kUrl, "-n:a\x1b[2Jb"}, "control"},
      {{"http://a/1", "http://a/2", "-n:one"}, "one address"},
      {{kUrl, "-x:1"}, "unknown switch -x:1"},
      {{kUrl, "-u"}, "unknown switch -u"},
      {{kUrl, "-"}, "unknown switch"},
      {{kUrl, "--bogus"}, "unknown option --bogus"},
      {{"--list", kUrl}, "--list takes no addresses"},
      {{"--list", "-t:3"}, "-t:"},
      {{"--list", "--resume-all"}, "cannot be combined"},
      {{"--resume-all", "-s:/tmp"}, "applies to new addresses"},
      {{kUrl, "--trust-certificate"}, "needs a host name"},
      {{kUrl, "--trust-certificate="}, "wants a host name"},
      {{kUrl, "--trust-certificate", "h/x", kFingerprint}, "wants a host name"},
      // Never a certificate the user did not see: the fingerprint is required.
      {{kUrl, "--trust-certificate", "h"}, "needs the SHA-256 fingerprint"},
      {{kUrl, "--trust-certificate", "h", "AB:CD"}, "is not a SHA-256 fingerprint"},
      {{kUrl, "--trust-certificate", "h", kUrl}, "is not a SHA-256 fingerprint"},
      {{"--list", "--trust-certificate", "h", kFingerprint}, "no meaning with --list"},
  };
  for (const BadCase& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    CliParseResult result = ParseCliArguments(c.args);
    EXPECT_FALSE(result.ok());
    // A substring match, so the rest of the message can be reworded without breaking the test.
    EXPECT_NE(result.error.find(c.errorPart), std::string::npos) << result.error;
  }
}

TEST(CliOptionsTest, ArgvFormSkipsTheProgramName) {
  const char* argv[] = {"kestrix-cli", "http://h/x", "-t:3", nullptr};
  // argc is 3, so it counts the program name and two arguments; argv[0] must be skipped and the
  // trailing nullptr lies beyond argc.
  CliParseResult result = ParseCliArguments(3, argv);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.options.addresses, std::vector<std::string>{"http://h/x"});
  EXPECT_EQ(result.options.connections, 3);
}

TEST(CliOptionsTest, UsageNamesEverySwitch) {
  std::string usage = CliUsage();
  // Each word must appear somewhere in the help text, so dropping a switch or the exit-status
  // section from it fails here.
  for (const char* word : {"-c:", "-r:", "-s:", "-n:", "-t:", "-p:", "--list", "--resume-all",
                           "--trust-certificate", "https://", "--help", "Exit status"}) {
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
}

TEST(CliOptionsTest, ResolveFolder) {
  struct Case {
    const char* folder;
    const char* expected;
  };
  // With working folder /work/Here and home /home/User: a relative path is joined to the working
  // folder, "." and ".." are resolved ("./x/../y" gives /work/Here/y), doubled and trailing
  // slashes go but "/" stays, and "~" or "~/" become the home. "~other" stays a plain relative
  // name.
  const Case cases[] = {
      {"/srv/Data", "/srv/Data"},
      {"/srv/Data/", "/srv/Data"},
      {"/", "/"},
      {"Down Loads", "/work/Here/Down Loads"},
      {"./x/../y", "/work/Here/y"},
      {"..", "/work"},
      {"~", "/home/User"},
      {"~/Downloads/ISO", "/home/User/Downloads/ISO"},
      {"~other", "/work/Here/~other"},  // another user's home is not guessed
      {"/a//b/./c/", "/a/b/c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveFolder(c.folder, "/work/Here", "/home/User"), c.expected) << c.folder;
  }
}

}  // namespace
}  // namespace kestrix
