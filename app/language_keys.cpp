/*
 * Gathers the listed language keys into one constant array shown as a span, and turns a
 * LanguageKey look-up into a call of the process-wide string function with the key's built-in text
 * as the default.
 */
#include "app/language_keys.h"

#include "app/language_file.h"

namespace kestrix {

namespace {

using namespace lang;

// Each section and key pair appears here once; kTaskListReason, kMsgBadAddress, kMsgAsfFixed and
// the two proxy messages are left out, so a file lacking them falls back to the built-in text
// without the file test noticing.
constexpr LanguageKey kKeys[] = {
    kLanguageName,

    kTreeDownloadList,    kTreeDownloaded,      kTreeDeleted,

    kBrowserMenuOneLink,  kBrowserMenuAllLinks,

    kLinkListComment,     kLinkListSuffix,      kLinkListUrl,

    kOptionGeneral,       kOptionConnection,    kOptionProxy,
    kOptionProtocol,      kOptionGraph,         kOptionMonitor,
    kOptionFileManager,

    kProxyTitle,          kProxyServer,         kProxyPort,
    kProxyType,           kProxyAuth,           kProxyUser,
    kProxyPassword,       kProxyProtocol,       kProxyValidation,
    kProxyTimeUsed,

    kMsgSameSetting,      kMsgDownloadAgain,    kMsgAreYouSure,
    kMsgUrlWrong,         kMsgCaptionNull,      kMsgCaptionInFavorites,
    kMsgMediaOpenRead,    kMsgRealMediaFixed,   kMsgMediaHeaderError,
    kMsgCannotCreateSave, kMsgSameSourceDest,   kMsgCannotConnectHome,
    kMsgNewVersion,       kMsgLatestVersion,    kMsgCheckingUpdate,
    kMsgFixingExit,       kMsgDeleteCategory,   kMsgJobsRunning,
};

}  // namespace

// The span views a static array, so it stays valid for the whole run.
std::span<const LanguageKey> LanguageKeys() {
  return kKeys;
}

std::string GetLangString(const LanguageKey& key) {
  return GetLangString(key.section, key.key, key.builtIn);
}

}  // namespace kestrix
