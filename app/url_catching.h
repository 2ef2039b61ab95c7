#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix {

class Settings;

// ---- clipboard ----

// Answers whether the task database already holds a task with this address.
using IsKnownAddress = std::function<bool(std::string_view address)>;

// "File Type" is read up to this many bytes.
inline constexpr std::size_t kMaxFileTypeBytes = 1023;

// The clipboard test on the clipboard's plain text: the first line, trimmed, when it starts
// with a caught scheme ("http://", "https://", "mmst://", "rtsp://", "ftp://", "mms://",
// without case; "mmsh://" is left to the browser side), its extension (the text after the
// last ".", upper-cased) occurs in the upper-cased `fileTypes` ("File Type"), and `isKnown`
// does not know it. nullopt otherwise. An address ending in "." has no extension and is not caught.
std::optional<std::string> TestClipboardText(std::string_view clipboardText,
                                             std::string_view fileTypes,
                                             const IsKnownAddress& isKnown);

// The menu command that turns clipboard catching on and off: flips "Monitor Clipboard" and
// returns the new state.
bool ToggleMonitorClipboard(Settings& settings);

// ---- links of an HTML fragment ----

struct HarvestedLink {
  std::string address;
  std::string text;
  bool operator==(const HarvestedLink&) const = default;
};

// The links of an HTML fragment (a drop, a page): string arguments of scripts that name pages
// (at most 100 script blocks), frame sources, anchors with their texts, image sources (text
// "Image"), and, when these gave fewer than 5 links, "url=" values. Relative addresses are
// resolved against `pageAddress`; anchor texts of one or two characters become `defaultText`.
// Tag and attribute names are matched without case, as HTML has them; an address found twice
// is listed once, where it was found first.
std::vector<HarvestedLink> HarvestLinks(std::string_view html, std::string_view pageAddress,
                                        std::string_view defaultText);

// `link` resolved against the page address `base`: a link starting with "/" goes under the
// base's host, one with "../" climbs a folder per "../" (never above the host), anything else
// goes into the base's folder. Apostrophes are removed from the link; an empty link or base
// gives "".
std::string ResolveRelativeAddress(std::string_view base, std::string_view link);

// The page address of a drop's "HTML Format" data: the text after "SourceURL:" up to the next
// line break; "" when there is none (or the data is 10 characters or shorter).
std::string HtmlFormatSourceUrl(std::string_view htmlFormat);

// ---- browser menu ----

// Names of the two browser menu entries in the current language ("IEMenu" keys).
struct BrowserMenuNames {
  std::string oneLink;   // key "1000"
  std::string allLinks;  // key "1001"
};
BrowserMenuNames CurrentBrowserMenuNames();

// The browser registration, run at every start and on every language change: the menu
// entries' names for the extension, and the native host's manifests for every browser found
// (see browser_registration.h).
void RemoveBrowserMenuEntries(const BrowserMenuNames& previous);
void RegisterBrowserMenuEntries();

}  // namespace kestrix
