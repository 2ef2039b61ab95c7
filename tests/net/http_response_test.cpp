/*
 * Tests the parsing of an HTTP response header that arrives as one string, and the decisions built
 * on it. Small helpers find headers by name, read the status line, the length, the transfer
 * coding, Retry-After, cookies and the content type, resolve a Location against the current
 * address, and pull a file name out of Content-Disposition. SafeFileName then reduces that name to
 * one that stays inside the download folder. ReadResponseHeader joins these into one
 * ResponseFacts, and its tests fix the order of those decisions and which fields each verdict
 * fills in.
 */
#include "net/http_response.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/url.h"

namespace kestrix {
namespace {

// Names match without regard to case, but only a whole name at the start of a line counts, so
// "content" finds nothing and "location" never lands on the Content-Location line.
TEST(FindHeaderTest, MatchesWholeNamesAtLineStart) {
  // Lines end with CRLF, except "Bare", which ends with a lone LF, and "NoEnd", which has no line
  // end at all. These cover every way a line can stop.
  const std::string header =
      "HTTP/1.1 200 OK\r\n"
      "Content-Location: /a\r\n"
      "Location: /Some/Path\r\n"
      "X: 1\r\n"
      "set-cookie: a=1\r\n"
      "SET-COOKIE: b=2; path=/\r\n"
      "Empty:\r\n"
      "Spaced: \t v w \t\r\n"
      "Bare: lf\n"
      "NoEnd: last";
  // lineEnded tells a value cut off by the end of the buffer apart from a whole one: "noend" is
  // still found with its value "last", but lineEnded is false.
  struct Case {
    const char* name;
    bool found;
    bool lineEnded;
    const char* value;
  };
  // Values are trimmed of surrounding spaces and tabs but keep inner ones ("v w"). An empty value
  // still counts as found. The status line never matches as a header, even when its whole text is
  // asked for.
  const Case cases[] = {
      {"location", true, true, "/Some/Path"},  // not the Content-Location line
      {"LOCATION", true, true, "/Some/Path"},
      {"content-location", true, true, "/a"},
      {"x", true, true, "1"},
      {"set-cookie", true, true, "a=1"},
      {"empty", true, true, ""},
      {"spaced", true, true, "v w"},
      {"bare", true, true, "lf"},
      {"noend", true, false, "last"},
      {"content", false, false, ""},
      {"missing", false, false, ""},
      {"http/1.1 200 ok", false, false, ""},
  };
  // Each check streams the case name, so a failing row shows which header it was.
  for (const Case& c : cases) {
    const HeaderLookup h = FindHeader(header, c.name);
    EXPECT_EQ(h.found, c.found) << c.name;
    EXPECT_EQ(h.lineEnded, c.lineEnded) << c.name;
    EXPECT_EQ(h.value, c.value) << c.name;
  }
  // FindHeader keeps the first match ("a=1"), while FindAllHeaders returns every match in header
  // order, whatever the case of the name.
  EXPECT_EQ(FindAllHeaders(header, "Set-Cookie"), (std::vector<std::string>{"a=1", "b=2; path=/"}));
  EXPECT_TRUE(FindAllHeaders(header, "missing").empty());
}

// A code is returned only for a status line that ends with CR LF or a lone LF and has exactly one
// space before exactly three digits. Spaces around the whole line are trimmed, and a missing
// reason phrase is fine.
TEST(ParseStatusLineTest, ReadsThreeDigitCode) {
  struct Case {
    const char* header;
    std::optional<int> code;
  };
  // Two spaces before the code, two or four digits, or letters all give nullopt, as does a line
  // cut off before its end.
  const Case cases[] = {
      {"HTTP/1.1 206 Partial Content\r\nX: y\r\n", 206},
      {"HTTP/1.0 404\r\n", 404},
      {"  HTTP/1.1 200 OK  \r\n", 200},
      {"HTTP/1.1 301 Moved\n", 301},
      {"HTTP/1.1 200 OK", std::nullopt},  // no line end
      {"HTTP/1.1\r\n", std::nullopt},     // no space
      {"HTTP/1.1 abc OK\r\n", std::nullopt},
      {"HTTP/1.1 2000 OK\r\n", std::nullopt},
      {"HTTP/1.1 20 OK\r\n", std::nullopt},
      {"HTTP/1.1  200 OK\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseStatusLine(c.header), c.code) << c.header;
}

// 1xx and 2xx are usable and 3xx is a redirect. Among the listed codes only 408, 429 and 503
// become kFailure; the other 4xx and 5xx codes are kHttpError.
TEST(ClassifyStatusTest, SortsCodes) {
  const std::pair<int, ResponseVerdict> cases[] = {
      {100, ResponseVerdict::kUsable},    {200, ResponseVerdict::kUsable},
      {206, ResponseVerdict::kUsable},    {299, ResponseVerdict::kUsable},
      {300, ResponseVerdict::kRedirect},  {301, ResponseVerdict::kRedirect},
      {399, ResponseVerdict::kRedirect},  {400, ResponseVerdict::kHttpError},
      {401, ResponseVerdict::kHttpError}, {403, ResponseVerdict::kHttpError},
      {404, ResponseVerdict::kHttpError}, {408, ResponseVerdict::kFailure},
      {410, ResponseVerdict::kHttpError}, {416, ResponseVerdict::kHttpError},
      {429, ResponseVerdict::kFailure},   {499, ResponseVerdict::kHttpError},
      {500, ResponseVerdict::kHttpError}, {502, ResponseVerdict::kHttpError},
      {503, ResponseVerdict::kFailure},   {599, ResponseVerdict::kHttpError},
  };
  for (const auto& [code, verdict] : cases) EXPECT_EQ(ClassifyStatus(code), verdict) << code;
  // Of the three failure codes, 429 and 503 honour Retry-After and 408 does not.
  for (int code : {408, 429, 503}) EXPECT_EQ(HonoursRetryAfter(code), code != 408) << code;
}

// Retry-After is read either as a count of seconds or as an HTTP date measured against `now`.
TEST(RetryAfterTest, SecondsOrDate) {
  const std::int64_t now = 1445412480;  // Wed, 21 Oct 2015 07:28:00 GMT
  struct Case {
    const char* header;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"HTTP/1.1 503 X\r\nRetry-After: 120\r\n", 120},
      {"HTTP/1.1 503 X\r\nretry-after: 0\r\n", 0},
      {"HTTP/1.1 503 X\r\nRetry-After: Wed, 21 Oct 2015 07:30:00 GMT\r\n", 120},
      {"HTTP/1.1 503 X\r\nRetry-After: Wed, 21 Oct 2015 07:00:00 GMT\r\n", 0},
      {"HTTP/1.1 503 X\r\nRetry-After: 99999999999999999999\r\n", 365 * 24 * 3600},
      {"HTTP/1.1 503 X\r\nRetry-After: -5\r\n", std::nullopt},
      {"HTTP/1.1 503 X\r\nRetry-After: soon\r\n", std::nullopt},
      {"HTTP/1.1 503 X\r\n", std::nullopt},
  };
  // A date 120 seconds after `now` gives 120, and a date already past gives 0. An over-long number
  // is capped at 365 * 24 * 3600. A negative number, text that is neither form, or no header at
  // all gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(RetryAfterSeconds(c.header, now), c.seconds) << c.header;
  // StatusLineText returns the first line without its CR LF.
  EXPECT_EQ(StatusLineText("HTTP/1.1 403 Forbidden\r\nX: y\r\n"), "HTTP/1.1 403 Forbidden");
}

// Absolute http and https locations are used as written, case included, apart from trimming and a
// dropped fragment. ftp, rtsp, mms and mmst become kSwitch so the transfer changes protocol, while
// mmsh and unknown schemes fail.
TEST(ResolveRedirectTest, FollowsLocations) {
  struct Case {
    const char* current;
    const char* location;
    ResponseVerdict verdict;
    const char* url;
  };
  const Case cases[] = {
      // Absolute.
      {"http://h/d1/d2/a.zip", "http://other/x.zip", ResponseVerdict::kRedirect,
       "http://other/x.zip"},
      {"http://h/a", "HTTP://Other/X", ResponseVerdict::kRedirect, "HTTP://Other/X"},
      {"http://h/a", "  http://o/x  ", ResponseVerdict::kRedirect, "http://o/x"},
      {"http://h/a", "http://o:81/x#part", ResponseVerdict::kRedirect, "http://o:81/x"},
      // Other protocols.
      {"http://h/a", "ftp://f/x.zip", ResponseVerdict::kSwitch, "ftp://f/x.zip"},
      {"http://h/a", "FTP://F/x.zip", ResponseVerdict::kSwitch, "FTP://F/x.zip"},
      {"http://h/a", "rtsp://r/s", ResponseVerdict::kSwitch, "rtsp://r/s"},
      {"http://h/a", "mms://m/s", ResponseVerdict::kSwitch, "mms://m/s"},
      {"http://h/a", "mmst://m/s", ResponseVerdict::kSwitch, "mmst://m/s"},
      {"http://h/a", "https://s/x", ResponseVerdict::kRedirect, "https://s/x"},
      {"http://h/a", "HTTPS://S:8443/x", ResponseVerdict::kRedirect, "HTTPS://S:8443/x"},
      {"https://h/a", "http://o/x", ResponseVerdict::kRedirect, "http://o/x"},
      {"http://h/a", "https://[::1]:8443/x", ResponseVerdict::kRedirect, "https://[::1]:8443/x"},
      {"http://h/a", "mmsh://m/s", ResponseVerdict::kFailure, ""},
      {"http://h/a", "gopher://g/x", ResponseVerdict::kFailure, ""},
      // From the root.
      {"http://h:8080/d/a.zip", "/x/b.zip", ResponseVerdict::kRedirect, "http://h:8080/x/b.zip"},
      {"http://h/d/a.zip", "/x/b.zip", ResponseVerdict::kRedirect, "http://h/x/b.zip"},
      {"http://user:pw@h:81/d/a", "/x", ResponseVerdict::kRedirect, "http://h:81/x"},
      {"http://h/d/a", "/go?to=http://evil/x", ResponseVerdict::kRedirect,
       "http://h/go?to=http://evil/x"},
      {"http://h/d/a", "/x#frag", ResponseVerdict::kRedirect, "http://h/x"},
      {"http://h/d/a", "\\x\\y.zip", ResponseVerdict::kRedirect, "http://h/x/y.zip"},
      {"http://h/d/a", "//cdn.example/x", ResponseVerdict::kRedirect, "http://cdn.example/x"},
      // A relative location keeps the scheme (and an IPv6 host its brackets).
      {"https://h:8443/d/a.zip", "/x/b.zip", ResponseVerdict::kRedirect, "https://h:8443/x/b.zip"},
      {"HTTPS://h/d/a.zip", "b.zip", ResponseVerdict::kRedirect, "https://h/d/b.zip"},
      {"https://h/d1/d2/a.zip", "../b/c.zip", ResponseVerdict::kRedirect, "https://h/d1/b/c.zip"},
      {"https://h/d/a", "//cdn.example/x", ResponseVerdict::kRedirect, "https://cdn.example/x"},
      {"http://[::1]:8080/d/a", "/x", ResponseVerdict::kRedirect, "http://[::1]:8080/x"},
      {"https://[2001:db8::7]/d/a", "b", ResponseVerdict::kRedirect, "https://[2001:db8::7]/d/b"},
      // Beside the current file.
      {"http://h/d1/d2/a.zip", "b.zip", ResponseVerdict::kRedirect, "http://h/d1/d2/b.zip"},
      {"http://h/d1/d2/a.zip", "./b.zip", ResponseVerdict::kRedirect, "http://h/d1/d2/b.zip"},
      {"http://h/d1/d2/", "b.zip", ResponseVerdict::kRedirect, "http://h/d1/d2/b.zip"},
      {"http://h/d/a", "sub\\y.zip", ResponseVerdict::kRedirect, "http://h/d/sub/y.zip"},
      {"http://h", "x.zip", ResponseVerdict::kRedirect, "http://h/x.zip"},
      {"http://h/d/a.zip?u=/p/q", "b.zip", ResponseVerdict::kRedirect, "http://h/d/b.zip"},
      {"http://h/d/a.php?id=1", "?id=2", ResponseVerdict::kRedirect, "http://h/d/a.php?id=2"},
      {"http://h/d/a.php?id=1", ".hidden", ResponseVerdict::kRedirect, "http://h/d/.hidden"},
      // Up.
      {"http://h/d1/d2/a.zip", "../b/c.zip", ResponseVerdict::kRedirect, "http://h/d1/b/c.zip"},
      {"http://h/a/b/c/f.zip", "../../x", ResponseVerdict::kRedirect, "http://h/a/x"},
      {"http://h:8080/a/f.zip", "../../../x", ResponseVerdict::kRedirect, "http://h:8080/x"},
      {"http://h/a/b/f.zip?q=/1/2/3", "../x", ResponseVerdict::kRedirect, "http://h/a/x"},
      // Unusable.
      {"http://h/d/a", "", ResponseVerdict::kFailure, ""},
      {"http://h/d/a", "   ", ResponseVerdict::kFailure, ""},
      {"not a url", "/x", ResponseVerdict::kFailure, ""},
  };
  // Each failure message streams both inputs, since a result depends on the pair.
  for (const Case& c : cases) {
    const RedirectTarget t = ResolveRedirect(c.current, c.location);
    EXPECT_EQ(t.verdict, c.verdict) << c.current << " + " << c.location;
    EXPECT_EQ(t.url, c.url) << c.current << " + " << c.location;
  }
}

// A control byte of a location never stays raw in the next address: raw, a CR would end the
// request line early and start a header of the server's choosing. A NUL, and any control byte
// on the way to another protocol, refuse the location outright.
TEST(ResolveRedirectTest, ControlBytesAreEncodedOrRefused) {
  // refusal holds the reason constant when the verdict is kInvalid, and stays empty otherwise.
  struct Case {
    std::string location;
    ResponseVerdict verdict;
    std::string url;
    const char* refusal;
  };
  // The NUL cases are built with an explicit length, because a C string literal would end at the
  // NUL. CR, tab, 0x01 to 0x1F and 0x7F are percent-encoded with upper-case hex, in the host as
  // well, while spaces stay as they are.
  const std::vector<Case> cases = {
      {"/echo\rX-Injected: yes", ResponseVerdict::kRedirect, "http://h/echo%0DX-Injected: yes", ""},
      {"/a\tb?q=\x01\x1f\x7f", ResponseVerdict::kRedirect, "http://h/a%09b?q=%01%1F%7F", ""},
      {"http://o/x\ry", ResponseVerdict::kRedirect, "http://o/x%0Dy", ""},
      {"b\r.zip", ResponseVerdict::kRedirect, "http://h/d/b%0D.zip", ""},
      {"http://o\rX: y/x", ResponseVerdict::kRedirect, "http://o%0DX: y/x", ""},
      {std::string("/x\0y", 4), ResponseVerdict::kInvalid, "", kRedirectNulRefused},
      {std::string("http://o/\0", 10), ResponseVerdict::kInvalid, "", kRedirectNulRefused},
      {"ftp://f/x\r\nDELE y", ResponseVerdict::kInvalid, "", kRedirectControlRefused},
      {"rtsp://r/s\tt", ResponseVerdict::kInvalid, "", kRedirectControlRefused},
  };
  for (const Case& c : cases) {
    const RedirectTarget t = ResolveRedirect("http://h/d/a", c.location);
    EXPECT_EQ(t.verdict, c.verdict) << c.location;
    EXPECT_EQ(t.url, c.url) << c.location;
    EXPECT_EQ(t.refusal, c.refusal) << c.location;
  }
  // The refusal reaches the answer's facts.
  const ResponseFacts facts =
      ReadResponseHeader(std::string("HTTP/1.1 302 Found\r\nLocation: /a") + '\0' + "b\r\n",
                         "http://h/d/a", "http://h/d/a", "");
  EXPECT_EQ(facts.verdict, ResponseVerdict::kInvalid);
  EXPECT_EQ(facts.refusal, kRedirectNulRefused);
}

// A resolved relative redirect must split back into host, port and path, so the port survives and
// ".." has been applied to the path.
TEST(ResolveRedirectTest, RedirectUrlsSplit) {
  UrlParts parts;
  const RedirectTarget t = ResolveRedirect("http://h:8080/d1/d2/a.zip", "../b/c.zip");
  ASSERT_EQ(SplitUrl(t.url, parts), kSplitOk);
  EXPECT_EQ(parts.host, "h");
  EXPECT_EQ(parts.port, 8080);
  EXPECT_EQ(parts.path, "/d1/b/c.zip");
}

TEST(CookieTest, RedirectJoinsEverySetCookie) {
  // Every Set-Cookie, in any case, adds only its first name=value pair with a ';' after it, so
  // "path=/" and "HttpOnly" are dropped. Three cookies give "a=1;b=2;c=3;". A header without
  // Set-Cookie gives "".
  EXPECT_EQ(RedirectCookies("HTTP/1.1 302 Found\r\n"
                            "Set-Cookie: a=1; path=/\r\n"
                            "Location: /x\r\n"
                            "set-cookie: b=2\r\n"
                            "Set-Cookie: c=3; HttpOnly\r\n"),
            "a=1;b=2;c=3;");
  EXPECT_EQ(RedirectCookies("HTTP/1.1 302 Found\r\nLocation: /x\r\n"), "");
}

// For a usable response only the first Set-Cookie counts. Its first pair is trimmed and has no
// trailing ';', and a cookie line cut off before its end is ignored.
TEST(CookieTest, UsableResponseTakesFirstValue) {
  struct Case {
    const char* header;
    const char* cookie;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nSet-Cookie:  sid=abc ; path=/\r\nSet-Cookie: x=1\r\n", "sid=abc"},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc\r\n", "sid=abc"},
      {"HTTP/1.1 200 OK\r\nX: y\r\n", ""},
      {"HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc", ""},  // no line end
  };
  for (const Case& c : cases) EXPECT_EQ(ResponseCookie(c.header), c.cookie) << c.header;
}

TEST(ContentTypeTest, WindowsMediaRedirectorGoesToMmsh) {
  // Only the Content-Type header counts. The types video/x-ms-wvx and video/x-ms-wmx match in any
  // case and with parameters after ';', while x-ms-wmv does not.
  EXPECT_TRUE(IsWindowsMediaRedirector("HTTP/1.1 200 OK\r\nContent-Type: video/x-ms-wvx\r\n"));
  EXPECT_TRUE(IsWindowsMediaRedirector("HTTP/1.1 200 OK\r\ncontent-type: VIDEO/X-MS-WMX; q=1\r\n"));
  EXPECT_FALSE(IsWindowsMediaRedirector("HTTP/1.1 200 OK\r\nContent-Type: video/x-ms-wmv\r\n"));
  EXPECT_FALSE(IsWindowsMediaRedirector("HTTP/1.1 200 OK\r\nX-Type: video/x-ms-wvx\r\n"));
  // The text before the first "://" is replaced by "mmsh", for http and https alike. With no
  // separator, as in "htt", the whole text becomes "mmsh".
  EXPECT_EQ(MmshAddress("http://h/a.wvx"), "mmsh://h/a.wvx");
  EXPECT_EQ(MmshAddress("htt"), "mmsh");
  EXPECT_EQ(MmshAddress("https://h/a.wvx"), "mmsh://h/a.wvx");
}

// present, lineEnded, value and outOfRange are separate, so a caller can tell a missing length, a
// cut-off one, junk, and a number too large to use.
TEST(ContentLengthTest, ReadsSixtyFourBitCounts) {
  struct Case {
    const char* header;
    bool present;
    bool lineEnded;
    std::optional<std::int64_t> value;
    bool outOfRange = false;
  };
  // 1152921504606846976 is accepted and one more is outOfRange, as are INT64 max and anything
  // beyond it. Negative, junk and empty values have no value but are not outOfRange. A value cut
  // off before its line end is still read (77) with lineEnded false.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12345\r\n", true, true, 12345},
      {"HTTP/1.1 200 OK\r\ncontent-length:5000000000 \r\n", true, true, 5000000000},
      // No file comes near 2^63 bytes: such a length is out of range, not a size to add to.
      {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n", true, true, std::nullopt,
       true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1152921504606846976\r\n", true, true,
       1152921504606846976},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1152921504606846977\r\n", true, true, std::nullopt,
       true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", true, true, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n", true, true, std::nullopt,
       true},
      {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n", true, true, std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n", true, true, std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: \r\n", true, true, std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 77", true, false, 77},
      {"HTTP/1.1 200 OK\r\n", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const ContentLength got = ReadContentLength(c.header);
    EXPECT_EQ(got.present, c.present) << c.header;
    EXPECT_EQ(got.lineEnded, c.lineEnded) << c.header;
    EXPECT_EQ(got.value, c.value) << c.header;
    EXPECT_EQ(got.outOfRange, c.outOfRange) << c.header;
  }
}

// Only "chunked" on its own, in any case and with spaces around it, counts. A list such as "gzip,
// chunked" and a header line without an end do not.
TEST(TransferCodingTest, OnlyChunkedAlone) {
  const std::pair<const char*, bool> cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", true},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding:   chunked  \r\n", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", false},
      {"HTTP/1.1 200 OK\r\n", false},
  };
  for (const auto& [header, chunked] : cases) EXPECT_EQ(IsChunked(header), chunked) << header;
}

// filename* wins over filename in either order. It is percent-decoded, its language tag ignored
// and ISO-8859-1 converted to UTF-8. A bad escape, an unknown charset, a result that is not UTF-8
// or a value without the two quotes falls back to the plain filename.
TEST(ContentDispositionTest, ExtendedNameWinsOverPlain) {
  struct Case {
    const char* value;
    const char* name;
  };
  // Parameter names match in any case, and quoted names lose the ';' and the escaped quote inside
  // them ("semi;colon.zip" gives "semicolon.zip").
  const Case cases[] = {
      {"attachment; filename=\"a b.zip\"", "a b.zip"},
      {"attachment; filename=plain.zip", "plain.zip"},
      {"attachment;filename=plain.zip;size=3", "plain.zip"},
      {"attachment; FileName=\"X.ZIP\"", "X.ZIP"},
      {"attachment; filename=\"semi;colon.zip\"", "semicolon.zip"},
      {"attachment; filename=\"esc\\\"aped.zip\"", "escaped.zip"},
      {"attachment; filename=  spaced.zip  ", "spaced.zip"},
      {"attachment; filename*=UTF-8''%E2%82%AC%20rates.pdf; filename=\"EURO rates.pdf\"",
       "\xE2\x82\xAC rates.pdf"},
      {"attachment; filename=\"EURO rates.pdf\"; filename*=utf-8''%E2%82%AC%20rates.pdf",
       "\xE2\x82\xAC rates.pdf"},
      {"attachment; filename*=utf-8'en'na%C3%AFve.txt", "na\xC3\xAFve.txt"},
      {"attachment; filename*=ISO-8859-1''%E9t%E9.txt", "\xC3\xA9t\xC3\xA9.txt"},
      {"attachment; filename*=UTF-8''%FF.txt; filename=fallback.txt", "fallback.txt"},
      {"attachment; filename*=KOI8-R''%F0.txt; filename=fb.txt", "fb.txt"},
      {"attachment; filename*=UTF-8''bad%2.txt; filename=fb.txt", "fb.txt"},
      {"attachment; filename*=no-quotes.txt; filename=fb.txt", "fb.txt"},
      {"attachment; filename=", ""},
      {"inline", ""},
  };
  for (const Case& c : cases) {
    // A Content-Length line follows the disposition, so a name that ran past its own line end
    // would fail these cases.
    const std::string header = std::string("HTTP/1.1 200 OK\r\nContent-Disposition: ") + c.value +
                               "\r\nContent-Length: 1\r\n";
    EXPECT_EQ(ContentDispositionName(header), c.name) << c.value;
  }
}

// "filename=" in any other header is never taken, even when Content-Disposition is present but has
// no name.
TEST(ContentDispositionTest, NameOnlyFromItsOwnHeader) {
  EXPECT_EQ(ContentDispositionName("HTTP/1.1 200 OK\r\nX-Note: filename=evil.exe\r\n"), "");
  EXPECT_EQ(ContentDispositionName(
                "HTTP/1.1 200 OK\r\nContent-Disposition: inline\r\nX-Note: filename=evil.exe\r\n"),
            "");
}

// Slashes, backslashes, ':', '?', '<', '>', '|', '"', NUL and other control bytes are removed, and
// surrounding spaces trimmed. '*', '%' and UTF-8 stay as they are, with no percent-decoding. A
// name left as "." or ".." becomes empty.
TEST(SafeFileNameTest, NeverLeavesTheFolder) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "....etcpasswd"},
      {"..\\..\\x.exe", "....x.exe"},
      {"/etc/cron.d/job", "etccron.djob"},
      {"..", ""},
      {".", ""},
      {" .. ", ""},
      {"./", ""},
      {"a/b", "ab"},
      {"C:\\boot.ini", "Cboot.ini"},
      {"a?b*c<d>e|f\"g.zip", "ab*cdefg.zip"},
      {std::string("a\0b.txt", 7), "ab.txt"},
      {"a\x01"
       "b\x1f"
       "c\x7f.txt",
       "abc.txt"},
      {"line\r\nbreak.txt", "linebreak.txt"},
      {"tab\there.txt", "tabhere.txt"},
      {"  name.zip  ", "name.zip"},
      {"100% done.zip", "100% done.zip"},
      {"%2e%2e%2fx", "%2e%2e%2fx"},
      {"a%20b", "a%20b"},
      {"\xE2\x82\xAC rates.pdf", "\xE2\x82\xAC rates.pdf"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeFileName(c.in), c.out) << c.in;
}

TEST(SafeFileNameTest, TextThatIsNotUtf8BecomesUtf8) {
  // 0xE9 and 0xB0 on their own are not UTF-8. The output must be valid UTF-8, keep its ".txt"
  // ending and contain no '/'.
  const std::string name = SafeFileName("caf\xE9 \xB0.txt");
  EXPECT_TRUE(IsValidUtf8(name)) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".txt");
  EXPECT_EQ(name.find('/'), std::string::npos);
}

// The expected names top out at 240 bytes. An extension is kept whole and the stem is cut (236 +
// ".zip"), while a name without an extension is cut at 240.
TEST(SafeFileNameTest, LongNamesKeepTheirExtension) {
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";
  struct Case {
    std::string in;
    std::string out;
  };
  // 100 euro signs of 3 bytes plus ".zip" is 304 bytes. Cutting at a character boundary leaves 78
  // signs (234 bytes) + 4 = 238, not 240. An extension too long to keep ("a." + 300 c) is simply
  // cut at 240.
  const Case cases[] = {
      {std::string(300, 'a') + ".zip", std::string(236, 'a') + ".zip"},
      {std::string(240, 'a'), std::string(240, 'a')},
      {std::string(300, 'b'), std::string(240, 'b')},
      {euros + ".zip", euros.substr(0, 78 * 3) + ".zip"},  // not cut inside a character
      {"a." + std::string(300, 'c'), ("a." + std::string(300, 'c')).substr(0, 240)},
      // Far longer than any bound of the decoding on the way: the extension stays.
      {std::string(5000, 'n') + ".bin", std::string(236, 'n') + ".bin"},
      {std::string(600, '%') + ".txt", std::string(236, '%') + ".txt"},
      {std::string(600, '\xE9') + ".txt",
       [] {
         std::string e;
         // 600 Latin-1 bytes become 2-byte UTF-8 before the cut: 118 * 2 = 236 bytes + ".txt" =
         // 240.
         for (int i = 0; i < 118; ++i) e += "\xC3\xA9";  // Latin-1 e-acute in UTF-8
         return e + ".txt";
       }()},
  };
  for (const Case& c : cases) {
    const std::string got = SafeFileName(c.in);
    EXPECT_EQ(got, c.out) << c.in.size();
    EXPECT_LE(got.size(), kMaxSafeFileNameBytes);
  }
}

TEST(ReadResponseHeaderTest, UsableResponse) {
  const std::string header =
      "HTTP/1.1 200 OK\r\n"
      "Content-Length: 5000000000\r\n"
      "Last-Modified: Sat, 15 Jun 2024 12:00:00 GMT\r\n"
      "Set-Cookie: sid=1; path=/\r\n"
      "Content-Disposition: attachment; filename=\"../x.zip\"\r\n";
  // The 5000000000 length shows lengths beyond 32 bits survive. The announced name goes through
  // SafeFileName, so "../x.zip" comes back as "..x.zip".
  ResponseFacts f = ReadResponseHeader(header, "http://h/a.zip", "http://h/a.zip", "");
  EXPECT_EQ(f.verdict, ResponseVerdict::kUsable);
  EXPECT_EQ(f.statusCode, 200);
  EXPECT_EQ(f.contentLength, 5000000000);
  EXPECT_TRUE(f.lengthKnown);
  EXPECT_FALSE(f.chunked);
  EXPECT_EQ(f.lastModified, 1718452800);
  EXPECT_EQ(f.cookie, "sid=1");
  EXPECT_EQ(f.announcedName, "..x.zip");

  // A non-empty fourth argument replaces the response's own cookie in the facts.
  f = ReadResponseHeader(header, "http://h/a.zip", "http://h/a.zip", "mine=2");
  EXPECT_EQ(f.cookie, "mine=2");
}

// Chunked coding beats Content-Length, leaving length 0 and unknown. A length of 0 or junk is also
// unknown but still usable. A length cut off before its line end fails, and an out-of-range one is
// kInvalid, even for 206.
TEST(ReadResponseHeaderTest, LengthAndCoding) {
  struct Case {
    const char* header;
    ResponseVerdict verdict;
    std::int64_t length;
    bool known;
    bool chunked;
  };
  const Case cases[] = {
      {"HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\n", ResponseVerdict::kUsable, 100,
       true, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 100\r\n",
       ResponseVerdict::kUsable, 0, false, true},
      {"HTTP/1.1 200 OK\r\n", ResponseVerdict::kUsable, 0, false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", ResponseVerdict::kUsable, 0, false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: junk\r\n", ResponseVerdict::kUsable, 0, false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5", ResponseVerdict::kFailure, 0, false, false},
      // Lengths no file has are refused, not wrapped or clipped.
      {"HTTP/1.1 206 X\r\nContent-Length: 9223372036854775807\r\n", ResponseVerdict::kInvalid, 0,
       false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1152921504606846977\r\n", ResponseVerdict::kInvalid, 0,
       false, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1152921504606846976\r\n", ResponseVerdict::kUsable,
       1152921504606846976, true, false},
  };
  for (const Case& c : cases) {
    const ResponseFacts f = ReadResponseHeader(c.header, "http://h/a", "http://h/a", "");
    EXPECT_EQ(f.verdict, c.verdict) << c.header;
    EXPECT_EQ(f.contentLength, c.length) << c.header;
    EXPECT_EQ(f.lengthKnown, c.known) << c.header;
    EXPECT_EQ(f.chunked, c.chunked) << c.header;
  }
}

// A redirect fills url and carries the RedirectCookies form ("a=1;"). A switch fills address and
// carries the ResponseCookie form ("a=1"). A 302 whose only location header is Content-Location
// fails.
TEST(ReadResponseHeaderTest, VerdictsInOrder) {
  struct Case {
    const char* header;
    ResponseVerdict verdict;
    const char* url;
    const char* address;
    const char* cookie;
  };
  const char* current = "http://h:8080/d1/d2/a.zip";
  // The Windows Media content type outranks even a 404: both url and address become the mmsh form
  // of the current URL.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", ResponseVerdict::kHttpError, "", "", ""},
      {"HTTP/1.1 500 Oops\r\n", ResponseVerdict::kHttpError, "", "", ""},
      {"HTTP/1.1 503 Busy\r\n", ResponseVerdict::kFailure, "", "", ""},
      {"HTTP/1.1 403 Forbidden\r\n", ResponseVerdict::kHttpError, "", "", ""},
      {"HTTP/1.1 401 Unauthorized\r\n", ResponseVerdict::kHttpError, "", "", ""},
      {"garbage\r\n", ResponseVerdict::kFailure, "", "", ""},
      {"HTTP/1.1 302 Found\r\nSet-Cookie: a=1; path=/\r\nLocation: ../b/c.zip\r\n",
       ResponseVerdict::kRedirect, "http://h:8080/d1/b/c.zip", "", "a=1;"},
      {"HTTP/1.1 301 Moved\r\nLocation: http://o/x\r\n", ResponseVerdict::kRedirect, "http://o/x",
       "", ""},
      {"HTTP/1.1 302 Found\r\nContent-Location: /y\r\n", ResponseVerdict::kFailure, "", "", ""},
      {"HTTP/1.1 302 Found\r\nSet-Cookie: a=1\r\nLocation: ftp://f/x.zip\r\n",
       ResponseVerdict::kSwitch, "", "ftp://f/x.zip", "a=1"},
      {"HTTP/1.1 302 Found\r\nLocation: https://s/x\r\n", ResponseVerdict::kRedirect, "https://s/x",
       "", ""},
      // The content type is looked at before anything else, the status included.
      {"HTTP/1.1 404 Not Found\r\nContent-Type: video/x-ms-wvx\r\n", ResponseVerdict::kSwitch,
       "mmsh://h:8080/d1/d2/a.zip", "mmsh://h:8080/d1/d2/a.zip", ""},
  };
  for (const Case& c : cases) {
    const ResponseFacts f = ReadResponseHeader(c.header, current, current, "");
    EXPECT_EQ(f.verdict, c.verdict) << c.header;
    EXPECT_EQ(f.url, c.url) << c.header;
    EXPECT_EQ(f.address, c.address) << c.header;
    EXPECT_EQ(f.cookie, c.cookie) << c.header;
  }
}

// A Last-Modified that is not a date leaves lastModified empty and does not spoil an otherwise
// usable response.
TEST(ReadResponseHeaderTest, UnusableDateLeavesNoTime) {
  const ResponseFacts f = ReadResponseHeader("HTTP/1.1 200 OK\r\nLast-Modified: yesterday\r\n",
                                             "http://h/a", "http://h/a", "");
  EXPECT_EQ(f.verdict, ResponseVerdict::kUsable);
  EXPECT_EQ(f.lastModified, std::nullopt);
}

}  // namespace
}  // namespace kestrix
