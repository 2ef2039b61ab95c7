// The host manifests: which browsers are found, what each manifest says, and that the
// extension's key gives the id the Chromium manifests allow.
#include "app/browser_registration.h"

#include <nettle/base64.h>
#include <nettle/sha2.h>
#include <sys/stat.h>

#include <algorithm>

#include "browser/host/json_value.h"
#include "support/sandbox.h"

namespace kestrix {
namespace {

namespace fs = std::filesystem;

class BrowserRegistrationTest : public test::Sandbox {
 protected:
  // The sandbox holds the user's home, the config folder and the program search path, with an
  // executable host in the searched folder.
  void SetUp() override {
    test::Sandbox::SetUp();
    places_.home = Dir() / "user";
    places_.configHome = Dir() / "user" / ".config";
    places_.searchPath = {Dir() / "bin"};
    fs::create_directories(Dir() / "bin");
    host_ = Dir() / "bin" / kBrowserHostProgram;
    MakeExecutable(host_);
  }
  // A file counts as a program once it exists and its owner may run it.
  void MakeExecutable(const fs::path& path) {
    test::WriteFile(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  // Every manifest is named after the host, with ".json" appended.
  fs::path Manifest(const fs::path& folder) const {
    return folder / (std::string(kBrowserHostName) + ".json");
  }

  BrowserPlaces places_;
  fs::path host_;
};

TEST_F(BrowserRegistrationTest, WritesAManifestForEveryBrowserFoundAndRemovesThemAgain) {
  // Chromium by its settings folder, Firefox by its program, Brave as a Flatpak; nothing else.
  fs::create_directories(places_.configHome / "chromium");
  // Firefox is found through firefox-esr on the search path.
  MakeExecutable(Dir() / "bin" / "firefox-esr");
  fs::create_directories(places_.home / ".var/app/com.brave.Browser");

  const BrowserRegistration result = RegisterBrowserHost(host_, places_);
  EXPECT_TRUE(result.errors.empty());
  const fs::path chromium = places_.configHome / "chromium/NativeMessagingHosts";
  const fs::path firefox = places_.home / ".mozilla/native-messaging-hosts";
  const fs::path brave =
      places_.home /
      ".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser/NativeMessagingHosts";
  // Both sides are sorted so the comparison does not depend on the order in which browsers were
  // found.
  std::vector<fs::path> written = result.written;
  std::sort(written.begin(), written.end());
  std::vector<fs::path> expected{Manifest(chromium), Manifest(firefox), Manifest(brave)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(written, expected);
  // A browser that was not found gets no folder created for it.
  EXPECT_FALSE(fs::exists(places_.configHome / "google-chrome"));

  const auto chrome = browser::ParseJson(test::ReadFile(Manifest(chromium)));
  ASSERT_TRUE(chrome);
  EXPECT_EQ(chrome->StringOf("name"), kBrowserHostName);
  EXPECT_EQ(chrome->StringOf("type"), "stdio");
  EXPECT_EQ(chrome->StringOf("path"), host_.string());
  const browser::JsonValue* origins = chrome->Find("allowed_origins");
  ASSERT_TRUE(origins && origins->IsArray() && origins->items.size() == 1);
  EXPECT_EQ(origins->items[0].text,
            "chrome-extension://" + std::string(kChromiumExtensionId) + "/");

  const auto mozilla = browser::ParseJson(test::ReadFile(Manifest(firefox)));
  ASSERT_TRUE(mozilla);
  // Firefox names its extension by id under allowed_extensions and has no allowed_origins.
  const browser::JsonValue* extensions = mozilla->Find("allowed_extensions");
  ASSERT_TRUE(extensions && extensions->IsArray() && extensions->items.size() == 1);
  EXPECT_EQ(extensions->items[0].text, kFirefoxExtensionId);
  EXPECT_FALSE(mozilla->Find("allowed_origins"));

  // The sandboxed browser runs a script that asks for the host outside.
  const auto flatpak = browser::ParseJson(test::ReadFile(Manifest(brave)));
  ASSERT_TRUE(flatpak);
  // The Flatpak manifest points to a wrapper script in the browser's own data folder, not to the
  // host itself.
  const fs::path wrapper = flatpak->StringOf("path");
  EXPECT_EQ(wrapper,
            places_.home / ".var/app/com.brave.Browser/data/kestrix" / kBrowserHostProgram);
  EXPECT_NE(test::ReadFile(wrapper).find("flatpak-spawn --host '" + host_.string() + "'"),
            std::string::npos);
  // The wrapper must be executable for the browser to run it.
  EXPECT_EQ(::access(wrapper.c_str(), X_OK), 0);

  const std::vector<fs::path> removed = UnregisterBrowserHost(places_);
  // Four paths are removed: the three manifests and the Flatpak wrapper.
  EXPECT_EQ(removed.size(), 4u);
  for (const fs::path& path : expected) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(wrapper));
}

TEST_F(BrowserRegistrationTest, AHostThatIsNotAProgramIsRefused) {
  fs::create_directories(places_.configHome / "chromium");
  // An empty path, a path to nothing and a relative path are each refused with one error.
  for (const fs::path& host : {fs::path(), Dir() / "bin" / "missing", fs::path("relative/host")}) {
    const BrowserRegistration result = RegisterBrowserHost(host, places_);
    EXPECT_TRUE(result.written.empty()) << host;
    EXPECT_EQ(result.errors.size(), 1u) << host;
  }
  // Refusal happens before any folder is created.
  EXPECT_FALSE(fs::exists(places_.configHome / "chromium/NativeMessagingHosts"));
}

TEST_F(BrowserRegistrationTest, ThePathIsQuotedForJson) {
  // A quote and a backslash in the path must be escaped to survive being parsed back.
  const auto manifest = browser::ParseJson(HostManifestJson("/odd \"dir\"\\x/host", false));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->StringOf("path"), "/odd \"dir\"\\x/host");
}

// Chromium derives an unpacked extension's id from the key in its manifest: the first 16
// bytes of the key's SHA-256, each half-byte written as a letter from 'a' to 'p'.
TEST(ExtensionManifest, ItsKeyGivesTheIdTheHostAllows) {
  const auto manifest = browser::ParseJson(
      test::ReadFile(fs::path(KESTRIX_SOURCE_DIR) / "browser/extension/manifest.json"));
  ASSERT_TRUE(manifest);
  const std::string key = manifest->StringOf("key");
  ASSERT_FALSE(key.empty());
  // BASE64_DECODE_LENGTH gives an upper bound; the string is cut down to the decoded length
  // afterwards.
  std::string der(BASE64_DECODE_LENGTH(key.size()), '\0');
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  std::size_t length = der.size();
  ASSERT_TRUE(base64_decode_update(&ctx, &length, reinterpret_cast<uint8_t*>(der.data()),
                                   key.size(), key.c_str()));
  ASSERT_TRUE(base64_decode_final(&ctx));
  der.resize(length);
  sha256_ctx sha;
  sha256_init(&sha);
  sha256_update(&sha, der.size(), reinterpret_cast<const uint8_t*>(der.data()));
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&sha, sizeof digest, digest);
  std::string id;
  // Each of the first 16 digest bytes gives two letters, high half-byte first: a byte 0x3C gives
  // 'a'+3 = 'd' and then 'a'+12 = 'm'.
  for (int i = 0; i < 16; ++i) {
    id += static_cast<char>('a' + (digest[i] >> 4));
    id += static_cast<char>('a' + (digest[i] & 0xF));
  }
  EXPECT_EQ(id, kChromiumExtensionId);
  // The Firefox id comes from browser_specific_settings.gecko.id and must equal the id the
  // manifest allows.
  const browser::JsonValue* gecko = manifest->Find("browser_specific_settings");
  ASSERT_TRUE(gecko && gecko->Find("gecko"));
  EXPECT_EQ(gecko->Find("gecko")->StringOf("id"), kFirefoxExtensionId);
}

}  // namespace
}  // namespace kestrix
