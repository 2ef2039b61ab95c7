#include "core/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrix {
namespace {

struct SplitCase {
  std::string url;
  int result;
  UrlParts parts;
};

TEST(SplitUrl, Table) {
  const std::vector<SplitCase> cases = {
      // No "/" after the authority: empty path, port 0.
      {"http://127.0.0.1", kSplitOk, {"http", "", "", "127.0.0.1", 0, ""}},
      {"ftp://bob:secret@127.0.0.1:2121/pub/a.iso",
       kSplitOk,
       {"ftp", "bob", "secret", "127.0.0.1", 2121, "/pub/a.iso"}},
      {"ftp://bob@host/f", kSplitOk, {"ftp", "bob", "", "host", 0, "/f"}},
      {"ftp://bob:@host/f", kSplitOk, {"ftp", "bob", "", "host", 0, "/f"}},
      // The last "@" ends the user information, so a password may hold "@".
      {"http://u:p@ss@host/x", kSplitOk, {"http", "u", "p@ss", "host", 0, "/x"}},
      // A "/" inside the password ends the authority early.
      {"ftp://u:pa/ss@host/x", kSplitOk, {"ftp", "", "", "u", 0, "/ss@host/x"}},
      {"http://host:8080", kSplitOk, {"http", "", "", "host", 8080, ""}},
      {"http://host:8080/", kSplitOk, {"http", "", "", "host", 8080, "/"}},
      {"http://host:80x/a", kSplitOk, {"http", "", "", "host", 80, "/a"}},
      {"http://host:abc/a", kSplitOk, {"http", "", "", "host", 0, "/a"}},
      {"http://host:/a", kSplitOk, {"http", "", "", "host", 0, "/a"}},
      {"http://host:99999999999999/a", kSplitOk, {"http", "", "", "host", 2147483647, "/a"}},
      // A colon or "@" at the very start does not split.
      {"http://:80/a", kSplitOk, {"http", "", "", ":80", 0, "/a"}},
      {"http://@host/a", kSplitOk, {"http", "", "", "@host", 0, "/a"}},
      // A "/" right after "://" leaves everything in the authority.
      {"http:///path", kSplitOk, {"http", "", "", "/path", 0, ""}},
      // Query and fragment stay in the path; nothing is folded or unescaped.
      {"HTTP://Host/A%20B?x=1&y=/2#f", kSplitOk, {"HTTP", "", "", "Host", 0, "/A%20B?x=1&y=/2#f"}},
      {"rtsp://media.example:554/live.rm",
       kSplitOk,
       {"rtsp", "", "", "media.example", 554, "/live.rm"}},
      // A bracketed IPv6 literal: its colons belong to it, the port follows the "]".
      {"http://[::1]:8080/a", kSplitOk, {"http", "", "", "::1", 8080, "/a"}},
      {"https://[2001:db8::7]/x.iso", kSplitOk, {"https", "", "", "2001:db8::7", 0, "/x.iso"}},
      {"ftp://bob:pw@[::1]:2121/pub/f", kSplitOk, {"ftp", "bob", "pw", "::1", 2121, "/pub/f"}},
      {"http://[::1]", kSplitOk, {"http", "", "", "::1", 0, ""}},
      {"http://[::1]x:81/a", kSplitOk, {"http", "", "", "::1", 0, "/a"}},
      // Without its "]" the bracket is an ordinary character: the first colon splits.
      {"http://[::1/a", kSplitOk, {"http", "", "", "[", 0, "/a"}},
      // Only a leading "[" opens a literal.
      {"http://h[::1]:80/a", kSplitOk, {"http", "", "", "h[", 0, "/a"}},
      {"https://host/a", kSplitOk, {"https", "", "", "host", 0, "/a"}},
      // Only the first "://" separates the scheme.
      {"http://host/redirect?to=ftp://x/y",
       kSplitOk,
       {"http", "", "", "host", 0, "/redirect?to=ftp://x/y"}},
      // Bad input.
      {"ftp://:secret@host/f", kSplitEmptyUser, {}},
      {"ftp://:@host/f", kSplitEmptyUser, {}},
      {"127.0.0.1/file.zip", kSplitNoScheme, {}},
      {"://host/file", kSplitNoScheme, {}},
      {"", kSplitNoScheme, {}},
      {"http:/host/file", kSplitNoScheme, {}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.url);
    UrlParts parts{"old", "old", "old", "old", 99, "old"};
    EXPECT_EQ(SplitUrl(c.url, parts), c.result);
    EXPECT_EQ(parts.scheme, c.parts.scheme);
    EXPECT_EQ(parts.user, c.parts.user);
    EXPECT_EQ(parts.password, c.parts.password);
    EXPECT_EQ(parts.host, c.parts.host);
    EXPECT_EQ(parts.port, c.parts.port);
    EXPECT_EQ(parts.path, c.parts.path);
  }
}

TEST(UrlHelpers, HostsPortsAndSchemes) {
  EXPECT_EQ(UrlHost("example.org"), "example.org");
  EXPECT_EQ(UrlHost("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(UrlHost("::1"), "[::1]");
  EXPECT_EQ(UrlHost("2001:db8::7"), "[2001:db8::7]");

  const std::pair<const char*, int> ports[] = {{"http", 80},   {"HTTP", 80}, {"https", 443},
                                               {"Https", 443}, {"ftp", 21},  {"rtsp", 0},
                                               {"mms", 0},     {"", 0}};
  for (const auto& [scheme, port] : ports) EXPECT_EQ(DefaultPort(scheme), port) << scheme;

  EXPECT_TRUE(IsHttpsAddress("https://h/a"));
  EXPECT_TRUE(IsHttpsAddress("HTTPS://h"));
  EXPECT_FALSE(IsHttpsAddress("http://h/a"));
  EXPECT_FALSE(IsHttpsAddress(" https://h/a"));
  EXPECT_FALSE(IsHttpsAddress("https:/"));
}

TEST(SplitUrl, TextWithoutSchemeSplitsOnceHttpIsPrefixed) {
  const std::string typed = "127.0.0.1:8080/dir/file.zip";
  UrlParts parts;
  ASSERT_EQ(SplitUrl(typed, parts), kSplitNoScheme);
  ASSERT_EQ(SplitUrl("http://" + typed, parts), kSplitOk);
  EXPECT_EQ(parts.host, "127.0.0.1");
  EXPECT_EQ(parts.port, 8080);
  EXPECT_EQ(parts.path, "/dir/file.zip");
}

TEST(EscapePath, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"/", "/"},
      {"/a b/c d", "/a%20b/c%20d"},
      {"/already%20escaped%41", "/already%20escaped%41"},
      {"/x?q=a+b&c=%", "/x?q=a+b&c=%"},
      {"/\xE4\xB8\xAD.txt", "/%E4%B8%AD.txt"},
      {"/\x80\xFF\xab", "/%80%FF%AB"},
      {"/tab\there", "/tab%09here"},
      {"/echo\rX-Injected: yes", "/echo%0DX-Injected:%20yes"},
      {"/a\nb", "/a%0Ab"},
      {std::string("/nul\0x", 6), "/nul%00x"},
      {"/\x01\x1f\x7f", "/%01%1F%7F"},
      {"/~user/#frag", "/~user/#frag"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapePath(c.in), c.out) << c.in;
}

TEST(EscapeControlBytes, OnlyControlBytesChange) {
  EXPECT_EQ(EscapeControlBytes("http://h/a b/\xE4?q=%41"), "http://h/a b/\xE4?q=%41");
  EXPECT_EQ(EscapeControlBytes(std::string("/x\r\n\t\0\x7f", 7)), "/x%0D%0A%09%00%7F");
  EXPECT_EQ(EscapeControlBytes(""), "");
}

TEST(HoldsLineBreakOrNul, Table) {
  struct Case {
    std::string text;
    bool holds;
  } cases[] = {
      {"", false},
      {"/dir/a.bin", false},
      {"/dir/a%0D%0ADELE x.bin", false},  // still escaped: nothing to refuse yet
      {PercentDecode("/dir/a%0D%0ADELE%20x.bin"), true},
      {PercentDecode("/dir/a%0ADELE%20x.bin"), true},
      {PercentDecode("/dir/a%0D"), true},
      {PercentDecode("us%00er"), true},
      {std::string("pass\0word", 9), true},
      {"\r", true},
      {"\n", true},
      {PercentDecode("/dir/tab%09and%1Besc%7F.bin"), false},  // other control bytes travel fine
      {PercentDecode("/dir/%E4%C3%A9.bin"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HoldsLineBreakOrNul(c.text), c.holds) << EscapeControlBytes(c.text);
  }
}

TEST(EscapePath, WorstCaseIsThreeTimesTheInput) {
  std::string in(100, '\xC3');
  std::string out = EscapePath(in);
  EXPECT_EQ(out.size(), 300u);
  EXPECT_EQ(out.substr(0, 6), "%C3%C3");
}

TEST(IsValidUtf8, Table) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xE4\xB8\xAD\xE6\x96\x87", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},              // cut sequence
      {"\xE4\xB8", false},          // cut sequence
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF\xFE", false},          // never valid
      {"\xD6\xD0\xCE\xC4", false},  // GBK bytes
      {"a\x80z", false},            // lone continuation byte
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
}

TEST(PercentDecode, KeepsTheRawBytes) {
  EXPECT_EQ(PercentDecode("/%D6%D0.txt"), "/\xD6\xD0.txt");
  EXPECT_EQ(PercentDecode("/a%20b%2"), "/a b%2");
  EXPECT_EQ(PercentDecode("/%2520"), "/%20");
}

TEST(DecodeUrlText, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a%20b%20c", "a b c"},
      {"%41%62%63", "Abc"},
      {"%4a%4A", "JJ"},
      // Incomplete or malformed escapes are copied unchanged.
      {"100%", "100%"},
      {"50%25", "50%"},
      {"%4", "%4"},
      {"a%zz", "a%zz"},
      {"a%4g", "a%4g"},
      {"%%41", "%A"},
      // Decoded once only.
      {"%2520", "%20"},
      // Valid UTF-8 is kept, either case of hexadecimal digits.
      {"%E4%B8%AD.txt", "\xE4\xB8\xAD.txt"},
      {"%e4%b8%ad.txt", "\xE4\xB8\xAD.txt"},
      {"caf%C3%A9", "caf\xC3\xA9"},
      // GBK bytes (a subset of GB18030) become UTF-8.
      {"%D6%D0%CE%C4.txt", "\xE4\xB8\xAD\xE6\x96\x87.txt"},
      {"\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},
      // Neither UTF-8 nor GB18030: read as Latin-1.
      {"%FF%FE", "\xC3\xBF\xC3\xBE"},
      {"caf%E9", "caf\xC3\xA9"},
      {"%80", "\xC2\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeUrlText(c.in), c.out) << c.in;
}

TEST(DecodeUrlText, ResultIsCutAt16KiBOnACharacterBoundary) {
  // An FTP address is decoded before it is split: a 2 KB one must come through whole.
  EXPECT_EQ(DecodeUrlText(std::string(2000, 'a')), std::string(2000, 'a'));
  EXPECT_EQ(DecodeUrlText(std::string(17000, 'a')), std::string(16384, 'a'));
  std::string escaped;
  for (int i = 0; i < 5500; ++i) escaped += "%E4%B8%AD";
  std::string decoded = DecodeUrlText(escaped);
  EXPECT_EQ(decoded.size(), 16383u);  // 5461 whole characters
  EXPECT_TRUE(IsValidUtf8(decoded));
}

TEST(DecodeFileName, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"file.zip", "file.zip"},
      {"my%20file.zip", "my file.zip"},
      // An escaped slash and question mark decode and are then removed.
      {"abc%2Fdef%3Fghi", "abcdefghi"},
      {"a%2Fb%3Fc", "abc"},
      {"a\\b:c\"d?e>f<g|h", "abcdefgh"},
      {"star*.txt", "star*.txt"},
      // Names made only of forbidden characters leave nothing.
      {"%2F%5C%3A%22%3F%3E%3C%7C", ""},
      {"/\\:\"?><|", ""},
      // Bytes no file name here can hold.
      {"a%00b%0D%0Ac", "abc"},
      {"a%1B[2Jb%07%09c%7F", "a[2Jbc"},
      // The folder itself and its parent are no names.
      {"..", ""},
      {"%2E%2E", ""},
      {".", ""},
      {"..%2F..%2Fetc%2Fpasswd", "....etcpasswd"},
      {"...", "..."},
      {"%E4%B8%AD.txt", "\xE4\xB8\xAD.txt"},
      {"%D6%D0%CE%C4.txt", "\xE4\xB8\xAD\xE6\x96\x87.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeFileName(c.in), c.out) << c.in;
}

TEST(FileNameFromUrlPath, Table) {
  struct Case {
    std::string path;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"", "index.htm"},
      {"/", ""},
      {"/dir/", ""},
      {"/dir/file.zip", "file.zip"},
      {"noslash.bin", "noslash.bin"},
      // A script name with parameters gives the script name alone.
      {"/cgi-bin/download.php?id=7&name=x.zip", "download.php"},
      {"/get.cgi&file=a", "get.cgi"},
      {"/a.bin?x=1/2", "2"},
      // A "?" or "&" that starts the segment does not cut.
      {"/?file=a.zip", "file=a.zip"},
      {"/&a", "&a"},
      {"/dir/abc%2Fdef%3Fghi", "abcdefghi"},
      {"/dir/%E4%B8%AD.txt", "\xE4\xB8\xAD.txt"},
      {"/dir/%D6%D0%CE%C4.txt", "\xE4\xB8\xAD\xE6\x96\x87.txt"},
      {"/dir/..", ""},
      {"/dir/%2E%2E", ""},
      {"/dir/%3A%3F", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FileNameFromUrlPath(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace kestrix
