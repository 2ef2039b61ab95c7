/*
 * Checks ParseCommandLine, which turns arguments into a CommandLineRequest. The first plain
 * argument becomes the url, and switches may start with - or /, with their letters matched in
 * either case. DispatchOf then picks a handler from the url, and PassesAddressTest screens the
 * url. The help text is checked for its fixed lines in order and, after AlignHelpColumns turns
 * tabs into spaces, for its width. Requests are also encoded to a byte payload and decoded back,
 * and payloads of another shape are refused.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace kestrix {
namespace {

CommandLineRequest Parse(std::vector<std::string> args) {
  return ParseCommandLine(args);
}

CommandLineRequest With(std::string url) {
  CommandLineRequest r;
  r.url = std::move(url);
  return r;
}

TEST(CommandLine, ParsingTable) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    CommandLineRequest expected;
  };
  std::vector<Case> cases;

  cases.push_back({"nothing", {}, CommandLineRequest{}});
  // Only switch values are lower-cased; the url keeps its case.
  cases.push_back({"an address alone keeps its case",
                   {"http://127.0.0.1/Dir/File.ZIP"},
                   With("http://127.0.0.1/Dir/File.ZIP")});
  {
    // The first edge case of a start: comment lower-cased, dialog off.
    CommandLineRequest r = With("ftp://127.0.0.1/pub/a.iso");
    r.comment = "mirror";
    r.showDialog = false;
    cases.push_back(
        {"ftp address, c:Mirror, ne", {"ftp://127.0.0.1/pub/a.iso", "-c:Mirror", "-ne"}, r});
  }
  {
    // Every value of a switch comes from the lower-cased argument, the referrer too.
    CommandLineRequest r = With("http://h/a");
    r.referrer = "http://h/index.html";
    r.savePath = "/home/u/dl";
    r.fileName = "my file.bin";
    // -T:12 sets the thread count and -M sets optionM: switch letters match in either case.
    r.threadCount = 12;
    r.optionM = true;
    cases.push_back(
        {"all value switches",
         {"-R:HTTP://H/Index.html", "http://h/a", "/S:/Home/U/DL", "-n:My File.BIN", "-T:12", "-M"},
         r});
  }
  {
    CommandLineRequest r;
    r.comment = "a b";
    r.referrer = "";
    r.fileName = "x";
    // A value that starts with a quote loses its first and last character, whatever the last one
    // is: a lone quote leaves nothing, and "x' leaves x.
    cases.push_back({"a quoted value loses its first and last character",
                     {"-c:\"A B\"", "-r:\"", "-n:\"x'"},
                     r});
  }
  {
    CommandLineRequest r;
    r.threadCount = -7;
    // Leading spaces are skipped, the sign and digits are read, and the rest is ignored, giving
    // -7.
    cases.push_back({"t: is atoi of the value", {"-t:  -7abc"}, r});
  }
  {
    CommandLineRequest r;
    r.threadCount = 0;
    // A value with no leading digits gives 0.
    cases.push_back({"t: without digits", {"-t:many"}, r});
  }
  // The three internal words end up as the url, which DispatchOf maps to their own handlers
  // further down.
  cases.push_back({"internal form -u addurl", {"-u", "addurl"}, With("addurl")});
  cases.push_back({"internal form -u addlist", {"-u", "addlist"}, With("addlist")});
  cases.push_back({"internal form -u hooklink", {"-u", "hooklink"}, With("hooklink")});
  cases.push_back({"only the first plain argument is the url",
                   {"http://h/1", "http://h/2"},
                   With("http://h/1")});
  {
    CommandLineRequest r = With("http://h/x");
    // A switch with no value, with extra letters, or with no letter at all leaves the request
    // unchanged; "-c" alone sets no comment.
    cases.push_back({"unknown switches are ignored",
                     {"-x", "--hand-over", "-c", "-mm", "-nee", "-", "/", "http://h/x"},
                     r});
  }
  {
    CommandLineRequest r;
    r.helpRequested = true;
    r.comment = "z";
    // -? sets the help flag without stopping the parse, and the slash form still yields the
    // lower-cased comment.
    cases.push_back({"help, then the rest still parses", {"-?", "/C:Z"}, r});
  }
  {
    CommandLineRequest r;
    r.comment = "second";
    // Each switch overwrites its field, so the last one given stays.
    cases.push_back({"a later switch wins", {"-c:first", "-c:second"}, r});
  }

  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.args), c.expected) << c.what;
  }
}

TEST(CommandLine, ArgvFormSkipsTheProgramName) {
  // The count of 3 includes the program name, which is skipped.
  const char* argv[] = {"kestrix", "http://127.0.0.1/f", "-c:Hello", nullptr};
  CommandLineRequest r = ParseCommandLine(3, argv);
  EXPECT_EQ(r.url, "http://127.0.0.1/f");
  EXPECT_EQ(r.comment, "hello");
}

TEST(CommandLine, AddressTestAndDispatch) {
  struct Case {
    const char* url;
    bool passes;
    CommandLineDispatch dispatch;
  };
  // Of the five-letter schemes tried, only https passes, in either case; an empty string and text
  // without a scheme pass too. Only the lower-case words addurl, addlist and hooklink get their
  // own dispatch, other passing urls go to the command line, and failing ones to kNone.
  const std::vector<Case> cases = {
      {"", true, CommandLineDispatch::kCommandLine},
      {"http://h/a", true, CommandLineDispatch::kCommandLine},
      {"rtsp://h/a", true, CommandLineDispatch::kCommandLine},
      {"ftp://h/a", true, CommandLineDispatch::kCommandLine},
      {"://h", true, CommandLineDispatch::kCommandLine},
      // Five scheme letters put "://" at position 5; https is fetched all the same.
      {"https://h/a", true, CommandLineDispatch::kCommandLine},
      {"HTTPS://h/a", true, CommandLineDispatch::kCommandLine},
      {"abcde://h/a", false, CommandLineDispatch::kNone},
      {"httpx://h/a", false, CommandLineDispatch::kNone},
      {"no scheme at all", true, CommandLineDispatch::kCommandLine},
      {"addurl", true, CommandLineDispatch::kAddUrl},
      {"addlist", true, CommandLineDispatch::kAddList},
      {"hooklink", true, CommandLineDispatch::kHookLink},
      // The words are compared as typed.
      {"ADDURL", true, CommandLineDispatch::kCommandLine},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PassesAddressTest(c.url), c.passes) << c.url;
    EXPECT_EQ(DispatchOf(With(c.url)), c.dispatch) << c.url;
  }
}

TEST(CommandLine, HelpTextLines) {
  const std::string text = CommandLineHelpText();
  const std::vector<std::string> fixed = {
      "\t********** Kestrix Download Tools **********\n\n",
      "Usage:\n",
      "kestrix [url] [-c[:comment]] [-r[:referrer]] [-s[:savepath]]\n",
      "\t [-n[:filename]] [-t[:threadcount]] [-m] [-ne]\n",
      "\nurl\t\t The address to download",
  };
  // In this order, with exactly two example lines between the usage and the url line.
  std::size_t at = 0;
  // Each fixed line must appear after the previous match, so the search start moves past every
  // line found.
  for (const std::string& line : fixed) {
    std::size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found + line.size();
  }
  EXPECT_EQ(text.find(fixed[0]), 0u);
  // Between the second usage line and the url line there must be exactly two example lines, using
  // -c: and -r:.
  const std::size_t examplesBegin = text.find(fixed[3]) + fixed[3].size();
  const std::size_t examplesEnd = text.find(fixed[4]);
  const std::string examples = text.substr(examplesBegin, examplesEnd - examplesBegin);
  EXPECT_EQ(std::count(examples.begin(), examples.end(), '\n'), 2) << examples;
  EXPECT_NE(examples.find("-c:"), std::string::npos);
  EXPECT_NE(examples.find("-r:"), std::string::npos);

  // Every switch has its own line, explained in one piece: never wrapped, no line of the
  // aligned text wider than a terminal.
  for (const char* option :
       {"-c:[comment]\t", "-r:[referrer]\t", "-s:[savepath]\t", "-n:[filename]\t",
        "-t:[threadcount]\t", "-m\t", "-ne\t", "-?\t", "--help\t", "--version\t",
        "--register-browser\t", "--unregister-browser\t"}) {
    // Each switch starts its own line and is followed by a tab before its explanation.
    EXPECT_NE(text.find("\n" + std::string(option)), std::string::npos) << option;
  }
  // After alignment every line is at most 80 characters wide; the example lines are skipped.
  std::istringstream aligned(AlignHelpColumns(text));
  for (std::string line; std::getline(aligned, line);) {
    if (line.starts_with("e.g.:") || line.starts_with("      kestrix")) continue;
    EXPECT_LE(line.size(), 80u) << line;
  }
  // None of these spellings may appear anywhere in the text.
  for (const char* old : {"adress", "describe:", "Download comment"}) {
    EXPECT_EQ(text.find(old), std::string::npos) << old;
  }
}

TEST(CommandLine, HelpColumnsAlignWithoutTabs) {
  // A tab that opens a line becomes eight spaces. In label lines the spaces around the tabs are
  // dropped, and each explanation starts two columns past the longest label: column 11, after the
  // nine characters of -long:[x].
  const struct {
    const char* in;
    std::string out;
  } table[] = {
      {"\ttitle\n\n", "        title\n\n"},
      {"a:   \t\t\t one\n-long:[x]\t\t two\n",
       "a:" + std::string(9, ' ') + "one\n-long:[x]  two\n"},
      {"plain\n\t [more]", "plain\n         [more]"},
      {"", ""},
  };
  for (const auto& c : table) EXPECT_EQ(AlignHelpColumns(c.in), c.out) << c.in;
}

TEST(CommandLine, EncodedRequestRoundTrip) {
  CommandLineRequest r = With("http://127.0.0.1/a b");
  r.comment = "c";
  r.referrer = "http://127.0.0.1/";
  r.savePath = "/tmp/x";
  r.fileName = "n";
  r.threadCount = -3;
  r.optionM = true;
  r.showDialog = false;
  r.helpRequested = true;
  // Every field survives the round trip, including a negative thread count, a space in the url and
  // the cleared dialog flag.
  EXPECT_EQ(DecodeCommandLineRequest(EncodeCommandLineRequest(r)), r);
  EXPECT_EQ(DecodeCommandLineRequest(EncodeCommandLineRequest(CommandLineRequest{})),
            CommandLineRequest{});

  // Not a payload of ours.
  for (std::string_view bad : {std::string_view(""), std::string_view("http://h/a"),
                               std::string_view("a\0b\0c\0d\0e\0x\0"
                                                "2",
                                                13),
                               std::string_view("a\0b\0c\0d\0e\0"
                                                "1\0"
                                                "9",
                                                13),
                               std::string_view("a\0b\0c\0d\0e\0"
                                                "1\0"
                                                "2\0",
                                                14)}) {
    // Besides empty text and a plain url, three payloads of five NUL-terminated texts followed by
    // further fields are refused: one ending in "x" then "2", one in "1" then "9", and one in "1"
    // then "2" with a NUL after it.
    EXPECT_FALSE(DecodeCommandLineRequest(bad).has_value()) << bad.size();
  }
}

}  // namespace
}  // namespace kestrix
