#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kestrix {

// A text the program looks up in the language file: section, key and the built-in text used
// when the file lacks it. Every look-up goes through one of these, and LanguageKeys() lists
// them all, so that a test can check that each shipped language file provides every key.
struct LanguageKey {
  const char* section;
  const char* key;
  const char* builtIn;
};

namespace lang {
inline constexpr const char* kNotFound = "Not found";

// The language's own name in the "Language" menu.
inline constexpr LanguageKey kLanguageName{"Info", "Language", kNotFound};

// Texts of the fixed nodes of the category tree.
inline constexpr LanguageKey kTreeDownloadList{"TreeText", "1", "Task"};
inline constexpr LanguageKey kTreeDownloaded{"TreeText", "2", "Downloaded"};
inline constexpr LanguageKey kTreeDeleted{"TreeText", "3", "Deleted"};

// The task list's column of failure reasons. Newer than the Chinese file, so not among
// LanguageKeys(): a file without it shows the built-in text.
inline constexpr LanguageKey kTaskListReason{"TaskList", "T1020", "Reason"};

// Names of the two browser menu entries: one link, and all links of the page.
inline constexpr LanguageKey kBrowserMenuOneLink{"IEMenu", "1000", kNotFound};
inline constexpr LanguageKey kBrowserMenuAllLinks{"IEMenu", "1001", kNotFound};

// Columns of the link list dialog.
inline constexpr LanguageKey kLinkListComment{"AddURLList", "1000", "Comment"};
inline constexpr LanguageKey kLinkListSuffix{"AddURLList", "1001", "Extension"};
inline constexpr LanguageKey kLinkListUrl{"AddURLList", "1002", "URL"};

// Pages of the option dialog.
inline constexpr LanguageKey kOptionGeneral{"Option List", "1000", "General"};
inline constexpr LanguageKey kOptionConnection{"Option List", "1001", "Connection"};
inline constexpr LanguageKey kOptionProxy{"Option List", "1002", "Proxy"};
inline constexpr LanguageKey kOptionProtocol{"Option List", "1003", "Protocol"};
inline constexpr LanguageKey kOptionGraph{"Option List", "1004", "Graph"};
inline constexpr LanguageKey kOptionMonitor{"Option List", "1005", "Monitor"};
inline constexpr LanguageKey kOptionFileManager{"Option List", "1006", "File Manager"};

// Columns of the proxy list.
inline constexpr LanguageKey kProxyTitle{"ProxyList", "1000", "Title"};
inline constexpr LanguageKey kProxyServer{"ProxyList", "1001", "Server"};
inline constexpr LanguageKey kProxyPort{"ProxyList", "1002", "Port"};
inline constexpr LanguageKey kProxyType{"ProxyList", "1003", "Type"};
inline constexpr LanguageKey kProxyAuth{"ProxyList", "1004", "Auth"};
inline constexpr LanguageKey kProxyUser{"ProxyList", "1005", "User"};
inline constexpr LanguageKey kProxyPassword{"ProxyList", "1006", "Password"};
inline constexpr LanguageKey kProxyProtocol{"ProxyList", "1007", "Protocol"};
inline constexpr LanguageKey kProxyValidation{"ProxyList", "1008", "Validation"};
inline constexpr LanguageKey kProxyTimeUsed{"ProxyList", "1009", "Time Used"};

// Messages shown to the user.
inline constexpr LanguageKey kMsgSameSetting{"Message String", "1",
                                             "Use the same settings for the other files?"};
inline constexpr LanguageKey kMsgDownloadAgain{"Message String", "2",
                                               "Downloading again deletes what was downloaded."};
inline constexpr LanguageKey kMsgAreYouSure{"Message String", "3", "Do you want to go on?"};
inline constexpr LanguageKey kMsgUrlWrong{"Message String", "4", "The address is wrong."};
inline constexpr LanguageKey kMsgCaptionNull{"Message String", "5", "The title is empty."};
inline constexpr LanguageKey kMsgCaptionInFavorites{"Message String", "6",
                                                    "This title is already in the favorites."};
inline constexpr LanguageKey kMsgMediaOpenRead{"Message String", "7",
                                               "Cannot open the media file for reading."};
// The same key "7" with the built-in texts of two other places (not listed in LanguageKeys(),
// whose keys are unique).
inline constexpr LanguageKey kMsgMediaOpenWrite{"Message String", "7",
                                                "Cannot open the media file for writing."};
inline constexpr LanguageKey kMsgNotRealMedia{"Message String", "7",
                                              "This file is not a RealMedia file."};
inline constexpr LanguageKey kMsgRealMediaFixed{"Message String", "9",
                                                "The RealMedia file was repaired."};
// The completion of an ASF repair (key "9" names RealMedia).
inline constexpr LanguageKey kMsgAsfFixed{"Message String", "8",
                                          "The Windows Media file was repaired."};
inline constexpr LanguageKey kMsgMediaHeaderError{"Message String", "10",
                                                  "The media header of the file is damaged."};
inline constexpr LanguageKey kMsgCannotCreateSave{"Message String", "11",
                                                  "Cannot create the file to save to."};
inline constexpr LanguageKey kMsgSameSourceDest{
    "Message String", "12", "The source and the destination must be different files."};
inline constexpr LanguageKey kMsgCannotConnectHome{"Message String", "13",
                                                   "Cannot connect to the Kestrix home site."};
inline constexpr LanguageKey kMsgNewVersion{
    "Message String", "14", "A new version is out: version %s, build %s. Please update."};
inline constexpr LanguageKey kMsgLatestVersion{"Message String", "15",
                                               "You already have the latest version of Kestrix."};
inline constexpr LanguageKey kMsgCheckingUpdate{"Message String", "16",
                                                "Checking for a new version, please wait..."};
inline constexpr LanguageKey kMsgFixingExit{
    "Message String", "17", "A streaming media file is being repaired. Exit anyway?"};
inline constexpr LanguageKey kMsgDeleteCategory{"Message String", "18",
                                                "Delete the category and all its sub-categories?"};
inline constexpr LanguageKey kMsgJobsRunning{"Message String", "21",
                                             "Some downloads are running. Exit anyway?"};
// The refusal of an address or a batch pattern, in the user's language.
inline constexpr LanguageKey kMsgBadAddress{"Message String", "22", "Wrong download address!"};
// A proxy entry refused on OK, naming the field to fix.
inline constexpr LanguageKey kMsgProxyNoServer{"Message String", "23",
                                               "Enter the proxy server's name or address."};
inline constexpr LanguageKey kMsgProxyBadPort{"Message String", "24",
                                              "The proxy port must be between 1 and 65535."};
}  // namespace lang

// Every key the program looks up, in one list (the windowed parts add theirs here).
std::span<const LanguageKey> LanguageKeys();

// GetLangString(key.section, key.key, key.builtIn).
std::string GetLangString(const LanguageKey& key);

// A message of the lower layers as the user reads it: the fixed refusal of an address
// (kMessageBadAddress) in the current language, anything else as it is.
std::string ShownMessage(std::string_view message);

}  // namespace kestrix
