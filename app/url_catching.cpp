/*
 * Finds download addresses in two kinds of input: the first line of clipboard text, checked
 * against a caught scheme, the "File Type" extension list and the task database, and an HTML
 * fragment, whose links are gathered by five scanners in turn. The scanners all feed one LinkList,
 * which drops repeated addresses but counts every find, so the earlier scanners decide each
 * address's text, and the total decides whether the loose "url=" scan runs at all. Relative
 * addresses from every scanner go through ResolveRelativeAddress against the page address. The
 * file also toggles clipboard monitoring and registers the browser menu names and native host.
 */
#include "app/url_catching.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "app/browser_registration.h"
#include "app/language_keys.h"
#include "core/settings.h"
#include "core/xml_document.h"
#include "platform/registry_store.h"

namespace kestrix {

namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr int kMaxScriptBlocks = 100;
// Compared with LinkList::Collected, which counts repeated addresses too, so five finds of one
// address are already enough to skip the "url=" scan.
constexpr std::size_t kFewLinks = 5;
constexpr const char* kImageText = "Image";

char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Tag and attribute names are searched without case; everything else as written.
std::size_t FindNoCase(std::string_view text, std::string_view needle, std::size_t from) {
  // Keeps the start iterator inside the text; a start past the end or a needle longer than the
  // whole text simply yields npos.
  if (from > text.size() || needle.size() > text.size()) return npos;
  const auto it =
      std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), needle.begin(),
                  needle.end(), [](char a, char b) { return Lower(a) == Lower(b); });
  return it == text.end() ? npos : static_cast<std::size_t>(it - text.begin());
}

bool Contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != npos;
}

std::string Without(std::string_view text, std::string_view characters) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (characters.find(c) == npos) out += c;
  }
  return out;
}

std::string_view CutAt(std::string_view text, std::size_t pos) {
  return pos == npos ? text : text.substr(0, pos);
}

// The value cut before its first blank or line break.
std::string_view CutAtSpace(std::string_view text) {
  const auto it = std::find_if(text.begin(), text.end(), IsSpace);
  return text.substr(0, static_cast<std::size_t>(it - text.begin()));
}

// From `from` to the next ">" (or the end).
std::string_view UpToTagEnd(std::string_view html, std::size_t from) {
  const std::size_t gt = html.find('>', from);
  return html.substr(from, gt == npos ? npos : gt - from);
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a two-byte "é" counts as
// one character.
std::size_t CountCharacters(std::string_view utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// An HTML attribute value as an address: "&amp;" and the other entities stand for their
// characters.
std::string AddressValue(std::string_view text) {
  return XmlDocument::DecodeText(text);
}

// The text of the anchor whose "href=" ends at `afterHref`: the content up to the next "</a>"
// without its tags and with white space folded; empty when another "href=" comes first.
std::string AnchorText(std::string_view html, std::size_t afterHref, std::string_view defaultText) {
  // Example: after "href=" in `<a href=x><b>Go</b>  home</a>` the text starts after the first ">",
  // the tags are skipped and the blanks folded, which gives "Go home".
  const std::size_t end = FindNoCase(html, "</a>", afterHref);
  const std::size_t nextHref = FindNoCase(html, "href=", afterHref);
  if (end == npos || (nextHref != npos && nextHref < end)) return {};
  // The rest of the opening tag is not text.
  std::size_t begin = html.find('>', afterHref);
  if (begin == npos || begin >= end) return {};
  ++begin;
  std::string text;
  bool inTag = false;
  bool pendingSpace = false;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = html[i];
    if (inTag) {
      if (c == '>') inTag = false;
      continue;
    }
    if (c == '<') {
      inTag = true;
      // A tag acts as a word break, so "<b>Go</b>me" gives "Go me"; a break before any text is
      // dropped.
      pendingSpace = !text.empty();
      continue;
    }
    if (IsSpace(c)) {
      pendingSpace = !text.empty();
      continue;
    }
    if (pendingSpace) text += ' ';
    pendingSpace = false;
    text += c;
  }
  text = XmlDocument::DecodeText(text);
  const std::size_t length = CountCharacters(text);
  // Texts of one or two characters become the default text, while an empty text stays empty.
  if (length == 1 || length == 2) return std::string(defaultText);
  return text;
}

bool NamesPage(std::string_view text) {
  for (const char* marker : {".htm", ".html", ".php", ".asp", ".xml", "http://", "https://"}) {
    if (Contains(text, marker)) return true;
  }
  return false;
}

// An address that names its own web server: it is taken as it is, never resolved against the
// page.
bool IsWebAddress(std::string_view address) {
  return Contains(address, "http://") || Contains(address, "https://");
}

bool HasCaughtScheme(std::string_view lowered) {
  for (const char* scheme : {"http://", "https://", "ftp://", "rtsp://", "mms://", "mmst://"}) {
    if (Contains(lowered, scheme)) return true;
  }
  return false;
}

// Collects harvested links in the order they are first found; a later Add of the same address only
// raises the count and keeps the first text.
class LinkList {
 public:
  void Add(std::string address, std::string text) {
    ++collected_;
    if (seen_.insert(address).second) links_.push_back({std::move(address), std::move(text)});
  }
  std::size_t Collected() const { return collected_; }
  std::vector<HarvestedLink> Take() { return std::move(links_); }

 private:
  std::vector<HarvestedLink> links_;
  std::unordered_set<std::string> seen_;
  std::size_t collected_ = 0;
};

// Reads quoted call arguments "('…')" inside script blocks. Example: "open('page.htm','w')" gives
// the argument "page.htm','w"; quotes are removed, leaving "page.htm,w", which is cut at the comma
// to "page.htm" and then resolved against the page.
void HarvestScripts(std::string_view html, std::string_view page, LinkList& links) {
  std::size_t pos = 0;
  for (int blocks = 0; blocks < kMaxScriptBlocks; ++blocks) {
    const std::size_t start = FindNoCase(html, "<script", pos);
    if (start == npos) return;
    const std::size_t close = FindNoCase(html, "</script>", start);
    if (close == npos) return;
    // 9 is the length of "</script>", so the block includes its closing tag and the next search
    // starts after it.
    pos = close + 9;
    const std::string_view block = html.substr(start, pos - start);
    std::size_t p = 0;
    for (;;) {
      const std::size_t open = block.find("('", p);
      if (open == npos) break;
      const std::size_t end = block.find("')", open + 2);
      if (end == npos) break;
      p = end + 2;
      const std::string_view argument = block.substr(open + 2, end - open - 2);
      if (!NamesPage(argument)) continue;
      std::string candidate = Without(argument, " \t\r\n'\"");
      // find returns npos when there is no comma, and std::min then keeps the whole text; the same
      // holds for ">" below.
      candidate.resize(std::min(candidate.size(), candidate.find(',')));
      // "name=page.htm" gives the page; an "=" inside an address's query is part of it.
      const std::size_t equals = candidate.find('=');
      // Without "?", find gives npos and any "=" counts: "name=page.htm" becomes "page.htm", while
      // "go.php?id=3" stays whole.
      if (equals != npos && equals < candidate.find('?')) candidate.erase(0, equals + 1);
      candidate.resize(std::min(candidate.size(), candidate.find('>')));
      if (!IsWebAddress(candidate)) candidate = ResolveRelativeAddress(page, candidate);
      // Addresses shorter than six characters after resolving are dropped.
      if (candidate.size() >= 6) links.Add(std::move(candidate), {});
    }
  }
}

// Reads "src" values between a "<frame" and the next "</frameset>", quoted or cut at the first
// blank; the search then continues after that "</frameset>".
void HarvestFrames(std::string_view html, std::string_view page, LinkList& links) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t start = FindNoCase(html, "<frame", pos);
    if (start == npos) return;
    const std::size_t close = FindNoCase(html, "</frameset>", start);
    if (close == npos) return;
    pos = close + 11;
    // "<frame" also matches "<frameset", and the region stops before "</frameset>".
    const std::string_view region = html.substr(start, close - start);
    std::size_t p = 0;
    for (;;) {
      const std::size_t src = FindNoCase(region, "src", p);
      if (src == npos) break;
      p = src + 3;
      std::size_t j = p;
      while (j < region.size() && IsSpace(region[j])) ++j;
      // A "src" not followed by optional blanks and "=" (for example inside a longer word) is
      // skipped.
      if (j >= region.size() || region[j] != '=') continue;
      std::string_view value = UpToTagEnd(region, j + 1);
      while (!value.empty() && IsSpace(value.front())) value.remove_prefix(1);
      if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        const char quote = value.front();
        value.remove_prefix(1);
        value = CutAt(value, value.find(quote));
      } else {
        value = CutAtSpace(value);
      }
      std::string address = AddressValue(value);
      // Values still holding "<" or ">" are kept unresolved.
      if (!IsWebAddress(address) && !Contains(address, "<") && !Contains(address, ">"))
        address = ResolveRelativeAddress(page, address);
      address = Without(address, "'");
      if (address.size() > 5) links.Add(std::move(address), {});
    }
  }
}

// Takes each "href=" value with the text of its anchor; "javascript:" links and empty addresses
// are skipped.
void HarvestAnchors(std::string_view html, std::string_view page, std::string_view defaultText,
                    LinkList& links) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t href = FindNoCase(html, "href=", pos);
    if (href == npos) return;
    pos = href + 5;
    // Double quotes are removed from the rest of the tag before the value is cut at its first
    // blank, so `"a.htm" title=x` gives "a.htm".
    const std::string raw = Without(UpToTagEnd(html, pos), "\"");
    // "javascript:" anywhere in the rest of the tag skips the whole link.
    if (raw.empty() || Contains(LowerCase(raw), "javascript:")) continue;
    std::string address = AddressValue(CutAtSpace(raw));
    // Addresses with any caught scheme (ftp, rtsp, mms too) stay as written; all others are
    // resolved against the page.
    if (!HasCaughtScheme(LowerCase(address))) address = ResolveRelativeAddress(page, address);
    address = Without(address, "'");
    if (address.empty()) continue;
    links.Add(std::move(address), AnchorText(html, pos, defaultText));
  }
}

// Needs "src=" inside the "<img" tag with no blanks around "="; each address found gets the text
// "Image".
void HarvestImages(std::string_view html, std::string_view page, LinkList& links) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t img = FindNoCase(html, "<img", pos);
    if (img == npos) return;
    pos = img + 4;
    const std::string_view tag = UpToTagEnd(html, pos);
    const std::size_t src = FindNoCase(tag, "src=", 0);
    if (src == npos) continue;
    std::string_view value = tag.substr(src + 4);
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      const char quote = value.front();
      value.remove_prefix(1);
      value = CutAt(value, value.find(quote));
    }
    // A quoted value is cut at its blank as well, so a quoted source holding a space loses
    // everything after that space.
    std::string address = AddressValue(CutAtSpace(value));
    if (!IsWebAddress(address)) address = ResolveRelativeAddress(page, address);
    address = Without(address, "'");
    if (!address.empty()) links.Add(std::move(address), kImageText);
  }
}

// Scans every "url=" in the fragment, whether inside a tag or not; HarvestLinks runs it only when
// the earlier scanners found fewer than kFewLinks links.
void HarvestUrlValues(std::string_view html, std::string_view page, std::string_view defaultText,
                      LinkList& links) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t url = FindNoCase(html, "url=", pos);
    if (url == npos) return;
    pos = url + 4;
    const std::string raw = Without(UpToTagEnd(html, pos), "\"");
    std::string address = AddressValue(CutAtSpace(raw));
    if (!IsWebAddress(address)) address = ResolveRelativeAddress(page, address);
    // The length test comes before apostrophes are removed, so "'a.b'" passes it.
    if (address.size() <= 5) continue;
    address = Without(address, "'");
    links.Add(std::move(address), AnchorText(html, pos, defaultText));
  }
}

}  // namespace

std::optional<std::string> TestClipboardText(std::string_view clipboardText,
                                             std::string_view fileTypes,
                                             const IsKnownAddress& isKnown) {
  std::string_view line = CutAt(clipboardText, clipboardText.find_first_of("\r\n"));
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);

  // substr shortens on its own for short lines, so a line under eight characters simply matches no
  // scheme.
  const std::string head8 = LowerCase(line.substr(0, 8));
  const std::string head7 = head8.substr(0, 7);
  const std::string head6 = head8.substr(0, 6);
  const bool caught = head7 == "http://" || head8 == "https://" || head7 == "mmst://" ||
                      head7 == "rtsp://" || head6 == "ftp://" || head6 == "mms://";
  if (!caught) return std::nullopt;

  const std::size_t dot = line.rfind('.');
  const std::string extension = UpperCase(dot == npos ? line : line.substr(dot + 1));
  if (extension.empty()) return std::nullopt;
  const std::string types = UpperCase(fileTypes.substr(0, kMaxFileTypeBytes));
  // A plain substring test on the list, with no separators required.
  if (!Contains(types, extension)) return std::nullopt;

  // An empty isKnown skips the database test.
  if (isKnown && isKnown(line)) return std::nullopt;
  return std::string(line);
}

bool ToggleMonitorClipboard(Settings& settings) {
  // Any nonzero value counts as on and becomes 0; only 0 becomes 1.
  const bool on = settings.GetOptionNumber(Option::kMonitorClipboard) == 0;
  settings.SetOptionNumber(Option::kMonitorClipboard, on ? 1 : 0);
  return on;
}

// The scanners run in this fixed order, and the first find of an address keeps its text, so an
// address found in a script keeps an empty text even when an anchor names it later.
std::vector<HarvestedLink> HarvestLinks(std::string_view html, std::string_view pageAddress,
                                        std::string_view defaultText) {
  LinkList links;
  HarvestScripts(html, pageAddress, links);
  HarvestFrames(html, pageAddress, links);
  HarvestAnchors(html, pageAddress, defaultText, links);
  HarvestImages(html, pageAddress, links);
  if (links.Collected() < kFewLinks) HarvestUrlValues(html, pageAddress, defaultText, links);
  return links.Take();
}

std::string ResolveRelativeAddress(std::string_view base, std::string_view link) {
  if (base.empty() || link.empty()) return {};
  std::string b(base);
  if (b.find('/', 8) == npos) b += '/';
  std::string l = Without(link, "'");
  if (l.empty()) return {};

  auto nthSlash = [&b](std::size_t n) {
    std::size_t pos = npos;
    for (std::size_t i = 0, seen = 0; i < b.size(); ++i) {
      if (b[i] == '/' && ++seen == n) {
        pos = i;
        break;
      }
    }
    return pos;
  };

  // A link that starts with "/" goes under the host even when it also contains "../".
  if (!Contains(l, "../") || l.front() == '/') {
    if (l.front() == '/') return std::string(CutAt(b, nthSlash(3))) + l;
    return b.substr(0, b.rfind('/') + 1) + l;
  }
  std::size_t ups = 0;
  std::string rest;
  // Every "../" anywhere in the link is removed and counted, not only those at the start.
  for (std::size_t i = 0; i < l.size();) {
    if (l.compare(i, 3, "../") == 0) {
      ++ups;
      i += 3;
    } else {
      rest += l[i++];
    }
  }
  const auto slashes = static_cast<std::size_t>(std::count(b.begin(), b.end(), '/'));
  const std::size_t k = std::max<std::size_t>(3, slashes > ups ? slashes - ups : 0);
  const std::size_t at = nthSlash(k);
  std::string prefix = at == npos ? b : b.substr(0, at + 1);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return prefix + rest;
}

std::string HtmlFormatSourceUrl(std::string_view htmlFormat) {
  // 10 is the length of "SourceURL:".
  if (htmlFormat.size() <= 10) return {};
  const std::size_t at = htmlFormat.find("SourceURL:");
  if (at == npos) return {};
  const std::string_view rest = htmlFormat.substr(at + 10);
  return std::string(CutAt(rest, rest.find_first_of("\r\n")));
}

BrowserMenuNames CurrentBrowserMenuNames() {
  return {GetLangString(lang::kBrowserMenuOneLink), GetLangString(lang::kBrowserMenuAllLinks)};
}

void RemoveBrowserMenuEntries(const BrowserMenuNames& previous) {
  // The extension's entries carry fixed ids; their names are values that the registration
  // after a language change overwrites, so nothing of the previous language is left to remove.
  (void)previous;
}

void RegisterBrowserMenuEntries() {
  // Failures stay silent here: the program runs on without browser integration, and
  // "kestrix --register-browser" tells the user what went wrong.
  std::unique_ptr<RegistryStore> store = RegistryStore::Default();
  StoreBrowserMenuNames(*store, CurrentBrowserMenuNames());
  // When this path is empty, only the menu names are stored.
  const std::filesystem::path host = InstalledBrowserHost();
  if (!host.empty()) RegisterBrowserHost(host, BrowserPlaces::Current());
}

}  // namespace kestrix
