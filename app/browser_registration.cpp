/*
 * Finds each browser's per-user folders for native messaging host manifests, then writes, removes
 * or reports the manifests. BrowserPlaces::Current gathers the home, the configuration home and
 * the PATH entries. HostManifestFolders turns the fixed browser table into one folder per browser,
 * plus one per Flatpak sandbox, and marks which are found. RegisterBrowserHost writes a manifest
 * from HostManifestJson into each found folder, first placing a flatpak-spawn wrapper script for
 * sandboxed browsers, while UnregisterBrowserHost deletes manifests and wrappers from every
 * folder, found or not. RunBrowserRegistrationCommand ties these to the two command-line words,
 * and the two menu names are kept in the registry store under kBrowserMenuKey.
 */
#include "app/browser_registration.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "app/json_text.h"
#include "platform/atomic_file.h"
#include "platform/profile_dir.h"
#include "platform/registry_store.h"

namespace kestrix {

namespace fs = std::filesystem;

namespace {

// Value names under kBrowserMenuKey for the one-link and all-links menu entries;
// StoreBrowserMenuNames and StoredBrowserMenuNames must use the same pair.
constexpr char kMenuOneLinkValue[] = "1000";
constexpr char kMenuAllLinksValue[] = "1001";

// One row of the browser table: display name, settings folder, program names looked for on PATH,
// Flatpak application id (nullptr when no sandbox variant is listed), and whether the folder uses
// the firefox manifest layout.
struct BrowserKind {
  const char* name;
  // Below the configuration home; for Firefox below the home.
  const char* settingsFolder;
  std::vector<const char*> programs;
  const char* flatpakId;
  bool firefox;
};

// A function-local static, built on the first call and shared by every later call.
const std::vector<BrowserKind>& BrowserKinds() {
  static const std::vector<BrowserKind> kinds = {
      {"Chromium", "chromium", {"chromium", "chromium-browser"}, "org.chromium.Chromium", false},
      {"Google Chrome",
       "google-chrome",
       {"google-chrome", "google-chrome-stable"},
       "com.google.Chrome",
       false},
      {"Google Chrome Beta", "google-chrome-beta", {"google-chrome-beta"}, nullptr, false},
      {"Brave",
       "BraveSoftware/Brave-Browser",
       {"brave-browser", "brave"},
       "com.brave.Browser",
       false},
      {"Vivaldi", "vivaldi", {"vivaldi", "vivaldi-stable"}, "com.vivaldi.Vivaldi", false},
      {"Microsoft Edge",
       "microsoft-edge",
       {"microsoft-edge", "microsoft-edge-stable"},
       "com.microsoft.Edge",
       false},
      {"Firefox", ".mozilla", {"firefox", "firefox-esr"}, "org.mozilla.firefox", true},
  };
  return kinds;
}

// The error_code overload turns an inaccessible path into false instead of throwing.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// True when any PATH directory holds an entry of that name that the user may execute.
bool OnSearchPath(const std::vector<fs::path>& searchPath, const char* program) {
  for (const fs::path& dir : searchPath) {
    if (::access((dir / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Wraps the text in single quotes for /bin/sh and closes the quote around each embedded quote:
// it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

BrowserPlaces BrowserPlaces::Current() {
  BrowserPlaces places;
  places.home = HomeDirectory();
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored and ~/.config is used instead.
  places.configHome = config && config[0] == '/' ? fs::path(config) : places.home / ".config";
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    // Splits PATH on ':' and drops empty fields, so "/usr/bin::/bin:" gives /usr/bin and /bin; the
    // break at the last field ends the loop.
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) places.searchPath.emplace_back(dir);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return places;
}

std::vector<HostManifestFolder> HostManifestFolders(const BrowserPlaces& places) {
  std::vector<HostManifestFolder> out;
  for (const BrowserKind& kind : BrowserKinds()) {
    HostManifestFolder native;
    native.browser = kind.name;
    native.firefox = kind.firefox;
    // The settings folder sits under the home for the firefox layout and under the configuration
    // home otherwise, and the manifest folder's name differs in the same way.
    const fs::path settings =
        kind.firefox ? places.home / kind.settingsFolder : places.configHome / kind.settingsFolder;
    native.folder = settings / (kind.firefox ? "native-messaging-hosts" : "NativeMessagingHosts");
    // Found when the settings folder exists or when any listed program is executable on PATH; |=
    // keeps an earlier hit.
    native.found = Exists(settings);
    for (const char* program : kind.programs)
      native.found |= OnSearchPath(places.searchPath, program);
    out.push_back(native);

    // Rows without a Flatpak id get only the native folder.
    if (!kind.flatpakId) continue;
    const fs::path app = places.home / ".var/app" / kind.flatpakId;
    HostManifestFolder flatpak;
    flatpak.browser = std::string(kind.name) + " (Flatpak)";
    flatpak.firefox = kind.firefox;
    // Inside the sandbox the configuration home is app/config, while the firefox layout keeps
    // .mozilla directly under the application folder.
    flatpak.folder = kind.firefox ? app / ".mozilla/native-messaging-hosts"
                                  : app / "config" / kind.settingsFolder / "NativeMessagingHosts";
    flatpak.flatpakWrapper = app / "data/kestrix" / kBrowserHostProgram;
    // A Flatpak variant counts as found only when its application folder exists; PATH is not
    // consulted.
    flatpak.found = Exists(app);
    out.push_back(flatpak);
  }
  return out;
}

std::string HostManifestJson(const fs::path& hostPath, bool firefox) {
  std::string json = "{\n";
  json += "  \"name\": \"" + std::string(kBrowserHostName) + "\",\n";
  json += "  \"description\": \"Kestrix download manager\",\n";
  json += "  \"path\": " + JsonQuoted(hostPath.string()) + ",\n";
  json += "  \"type\": \"stdio\",\n";
  if (firefox) {
    json += "  \"allowed_extensions\": [\"" + std::string(kFirefoxExtensionId) + "\"]\n";
  } else {
    json += "  \"allowed_origins\": [\"chrome-extension://" + std::string(kChromiumExtensionId) +
            "/\"]\n";
  }
  return json + "}\n";
}

BrowserRegistration RegisterBrowserHost(const fs::path& hostPath, const BrowserPlaces& places) {
  BrowserRegistration result;
  // Refuses before touching any folder: the manifest needs an absolute path, and the program must
  // be executable now. The empty path from InstalledBrowserHost ends here.
  if (hostPath.empty() || !hostPath.is_absolute() || ::access(hostPath.c_str(), X_OK) != 0) {
    result.errors.push_back("no browser host program at " + hostPath.string());
    return result;
  }
  const std::string file = std::string(kBrowserHostName) + ".json";
  for (const HostManifestFolder& target : HostManifestFolders(places)) {
    // Folders of browsers not found are skipped, so a browser installed later needs another
    // registration run.
    if (!target.found) continue;
    std::error_code ec;
    // The manifest names the host itself, unless a wrapper replaces it below.
    fs::path runs = hostPath;
    if (!target.flatpakWrapper.empty()) {
      fs::create_directories(target.flatpakWrapper.parent_path(), ec);
      // The script runs the host outside the sandbox and passes on every argument the browser
      // gives; quoting keeps a path with spaces or quotes whole.
      const std::string script =
          "#!/bin/sh\nexec flatpak-spawn --host " + ShellQuote(hostPath.string()) + " \"$@\"\n";
      std::string error;
      // A failed folder creation or wrapper write records one error and skips this folder's
      // manifest, which would otherwise point at a missing script.
      if (ec || !WriteFileAtomically(target.flatpakWrapper, script, 0755, &error)) {
        result.errors.push_back(target.browser + ": " + (ec ? ec.message() : error));
        continue;
      }
      runs = target.flatpakWrapper;
    }
    // ec is reused here; on the wrapper path it is clear when this line is reached.
    fs::create_directories(target.folder, ec);
    std::string error;
    if (ec) {
      result.errors.push_back(target.browser + ": " + ec.message());
    } else if (!WriteFileAtomically(target.folder / file, HostManifestJson(runs, target.firefox),
                                    0644, &error)) {
      result.errors.push_back(target.browser + ": " + error);
    } else {
      result.written.push_back(target.folder / file);
    }
  }
  return result;
}

std::vector<fs::path> UnregisterBrowserHost(const BrowserPlaces& places) {
  std::vector<fs::path> removed;
  const std::string file = std::string(kBrowserHostName) + ".json";
  for (const HostManifestFolder& target : HostManifestFolders(places)) {
    std::error_code ec;
    // Tries both the manifest and the wrapper in every folder, found or not. A native row's empty
    // wrapper path is skipped, a missing file just makes remove return false, and errors are not
    // reported.
    for (const fs::path& path : {target.folder / file, target.flatpakWrapper}) {
      if (!path.empty() && fs::remove(path, ec)) removed.push_back(path);
    }
  }
  return removed;
}

// The host is looked up only next to the running executable; anything that is not executable gives
// the empty path that RegisterBrowserHost rejects.
fs::path InstalledBrowserHost() {
  const fs::path dir = ExecutableDirectory();
  if (dir.empty()) return {};
  const fs::path host = dir / kBrowserHostProgram;
  return ::access(host.c_str(), X_OK) == 0 ? host : fs::path();
}

// Unregistering always exits 0. Registering exits 1 when any folder failed, even if others were
// written; when nothing was found, it prints a hint and exits 0.
std::optional<int> RunBrowserRegistrationCommand(std::string_view argument) {
  const BrowserPlaces places = BrowserPlaces::Current();
  if (argument == "--unregister-browser") {
    for (const fs::path& path : UnregisterBrowserHost(places))
      std::printf("removed %s\n", path.c_str());
    return 0;
  }
  // Any other argument is left to the caller; the places were read, but nothing was changed.
  if (argument != "--register-browser") return std::nullopt;
  const BrowserRegistration result = RegisterBrowserHost(InstalledBrowserHost(), places);
  for (const fs::path& path : result.written) std::printf("wrote %s\n", path.c_str());
  for (const std::string& error : result.errors)
    std::fprintf(stderr, "kestrix: %s\n", error.c_str());
  if (result.written.empty() && result.errors.empty())
    std::printf("no browser found: install one, then run kestrix --register-browser again\n");
  return result.errors.empty() ? 0 : 1;
}

// Writes both names and overwrites earlier ones.
void StoreBrowserMenuNames(RegistryStore& store, const BrowserMenuNames& names) {
  store.SetString(kBrowserMenuKey, kMenuOneLinkValue, names.oneLink);
  store.SetString(kBrowserMenuKey, kMenuAllLinksValue, names.allLinks);
}

// Missing values read as empty strings.
BrowserMenuNames StoredBrowserMenuNames(const RegistryStore& store) {
  return {store.GetString(kBrowserMenuKey, kMenuOneLinkValue, ""),
          store.GetString(kBrowserMenuKey, kMenuAllLinksValue, "")};
}

}  // namespace kestrix
