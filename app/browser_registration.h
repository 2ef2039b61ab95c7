#pragma once

// How the browsers find the native host: a host manifest, "org.kestrix.browser_host.json",
// in each browser's per-user folder, naming the host's path and the extension allowed to
// start it. Written at every start of the program (with the context-menu texts of the current
// language, which the host tells the extension), and by "kestrix --register-browser";
// removed by "kestrix --unregister-browser".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/url_catching.h"

namespace kestrix {

class RegistryStore;

inline constexpr char kBrowserHostName[] = "org.kestrix.browser_host";
inline constexpr char kBrowserHostProgram[] = "kestrix-browser-host";
// The extension's ids: Chromium derives it from the key in its manifest, Firefox takes the one
// the manifest names.
inline constexpr char kChromiumExtensionId[] = "cdhkjmniebcofjfgaglnehooegpkmhac";
inline constexpr char kFirefoxExtensionId[] = "browser-host@kestrix.org";
// The registry key whose values "1000" and "1001" hold the two menu entries' names.
inline constexpr char kBrowserMenuKey[] = "Software\\Kestrix\\Browser Menu";

struct BrowserPlaces {
  std::filesystem::path home;                     // ~
  std::filesystem::path configHome;               // $XDG_CONFIG_HOME or ~/.config
  std::vector<std::filesystem::path> searchPath;  // $PATH, for finding installed browsers
  // The places of the current user.
  static BrowserPlaces Current();
};

// One manifest folder of one browser.
struct HostManifestFolder {
  std::string browser;  // "Chromium", "Google Chrome", ..., with " (Flatpak)" for a sandbox
  std::filesystem::path folder;
  bool firefox = false;
  // A Flatpak browser cannot run programs of the host system: its manifest points at a small
  // script in its sandbox's data folder that asks flatpak-spawn to run the host outside.
  std::filesystem::path flatpakWrapper;
  // The browser was found: its settings folder exists or its program is on the search path
  // (for a Flatpak: the application's folder exists).
  bool found = false;
};

// Every folder a host manifest may go to, found or not.
std::vector<HostManifestFolder> HostManifestFolders(const BrowserPlaces& places);

// The manifest's text for a host at `hostPath`.
std::string HostManifestJson(const std::filesystem::path& hostPath, bool firefox);

struct BrowserRegistration {
  std::vector<std::filesystem::path> written;
  std::vector<std::string> errors;
};

// Writes the manifest into the folder of every browser found (creating the folder). A host
// path that is not an executable file is an error and nothing is written.
BrowserRegistration RegisterBrowserHost(const std::filesystem::path& hostPath,
                                        const BrowserPlaces& places);
// Removes the manifests (and Flatpak scripts) from every folder; returns the files removed.
std::vector<std::filesystem::path> UnregisterBrowserHost(const BrowserPlaces& places);

// The host installed beside the running program; empty when there is none.
std::filesystem::path InstalledBrowserHost();

// "kestrix --register-browser" and "kestrix --unregister-browser": the registration for the
// host beside the program, reported on standard output (errors on standard error). The exit
// code when `argument` is one of the two words; nullopt for any other argument.
std::optional<int> RunBrowserRegistrationCommand(std::string_view argument);

// The menu entries' names as the host hands them to the extension.
void StoreBrowserMenuNames(RegistryStore& store, const BrowserMenuNames& names);
BrowserMenuNames StoredBrowserMenuNames(const RegistryStore& store);

}  // namespace kestrix
