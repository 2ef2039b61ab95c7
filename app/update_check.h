#pragma once

// The update check: fetch "newver.xml" from the update site, compare its version and build
// with this program's own and say whether a newer release exists.
//
//   <Kestrix Version="1.25" Build="119"/>
//
// Only the first 512 bytes of the document count.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kestrix {

class RegistryStore;
class StopEvent;

// This release: version 1.250, build 118.
inline constexpr int32_t kOwnVersion = 1250;
inline constexpr int32_t kOwnBuild = 118;
// "1.250 (build 118)".
std::string OwnVersionText();

inline constexpr std::size_t kUpdateDocumentMax = 512;
inline constexpr char kUpdateDocumentPath[] = "/newver.xml";
// The site the document is fetched from, unless the registry value "Update Address" under the
// program's key names another ("http://host[:port][/folder]"; the document is
// "<folder>/newver.xml" there).
inline constexpr char kUpdateAddressValue[] = "Update Address";
inline constexpr char kDefaultUpdateAddress[] = "http://www.kestrix.org";

// The answer that is not looked up in the language file.
inline constexpr char kUpdateNoInformation[] = "Cannot get new version infomation!";

enum class UpdateVerdict {
  kCannotConnect,  // "Message String" 13
  kNoInformation,  // kUpdateNoInformation
  kNewVersion,     // "Message String" 14, with the document's version and build texts
  kLatest,         // "Message String" 15
};

struct UpdateAnswer {
  UpdateVerdict verdict = UpdateVerdict::kCannotConnect;
  std::string text;     // what the dialog shows
  std::string version;  // the attribute texts as the document has them
  std::string build;
};

// Steps after the fetch: the document's first bytes (at most kUpdateDocumentMax are looked at)
// parsed, the root "Kestrix" found, its "Version" times 1000 (truncated) and its "Build"
// compared with this release. Empty bytes are a failed fetch.
UpdateAnswer JudgeUpdateDocument(std::string_view bytes);

// "Version" as the comparison reads it: the decimal number at its start (independent of the
// locale) times 1000, truncated; 0 when it holds no number.
int64_t UpdateVersionValue(std::string_view version);

// Fills the "%s" of message 14 with the two texts, in order. Other "%" sequences of the
// (replaceable) language text are left as they are, so that a language file cannot make the
// formatting read past its arguments.
std::string FillNewVersionText(std::string_view format, std::string_view version,
                               std::string_view build);

// The update site: the registry value, else kDefaultUpdateAddress.
std::string UpdateAddress(const RegistryStore& registry);
// The document's address on a site.
std::string UpdateDocumentUrl(std::string_view site);

struct UpdateFetch {
  bool connected = false;  // an answer header arrived
  int status = 0;          // its status code
  std::string body;        // at most kUpdateDocumentMax bytes of the body
  std::string error;
};

// One GET of `url` (http only) with caching off, redirects followed (up to 5), reading at most
// kUpdateDocumentMax bytes of the body. `timeoutMs` bounds the connect and every wait for
// data; `stop` (may be null) cuts any wait short.
UpdateFetch FetchUpdateDocument(const std::string& url, int timeoutMs = 20000,
                                StopEvent* stop = nullptr);

// The whole check: fetch from `site`, then judge. A fetch that brings no body bytes is
// "cannot connect".
UpdateAnswer CheckForUpdate(const std::string& site, int timeoutMs = 20000,
                            StopEvent* stop = nullptr);

// Runs CheckForUpdate on a thread of its own and hands the answer to `done` on that thread.
// Nobody waits for the thread: a dialog closed meanwhile does not stop it, so `done` must own
// everything it touches.
void StartUpdateCheck(std::string site, std::function<void(const UpdateAnswer&)> done);

}  // namespace kestrix
