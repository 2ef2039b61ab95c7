#include "browser/clickhook/clickhook.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/handover.h"
#include "browser/common/browser_side.h"
#include "core/registry_values.h"
#include "platform/instance_channel.h"
#include "platform/registry_store.h"

namespace {

constexpr int kStartStepMs = 100;

std::string Text(const char* value) {
  return value ? std::string(value) : std::string();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int kx_clickhook_filter(const char* target,
                                                                          const char* page) {
  const std::string link = Text(target);
  if (!kestrix::PassesSchemeTest(link)) return 0;
  std::unique_ptr<kestrix::RegistryStore> store = kestrix::RegistryStore::Default();
  // Through the table of values, so that a profile whose options were never confirmed still
  // catches the default file types.
  const kestrix::RegistryValues values(*store);
  const bool monitor = values.MonitorIe();
  const std::string types = values.FileType();
  if (!kestrix::browser::CatchesLink(link, monitor, types.substr(0, kestrix::kMaxFileTypeBytes)))
    return 0;
  // A file that cannot be written still leaves the link caught; the program then reads what
  // the file holds.
  kestrix::WriteHandoverAddress(kestrix::HandoverAddress{Text(page), link, ""});
  return 1;
}

extern "C" __attribute__((visibility("default"))) int kx_clickhook_before_download(
    const char* target, const char* page, const char* cookie, const char* user_agent,
    int start_wait_ms) {
  using namespace kestrix;
  if (kx_clickhook_filter(target, page) == 0) return 0;
  const std::filesystem::path socket = browser::InstanceSocket();
  if (socket.empty()) return 0;
  if (ProbeInstance(socket) != InstanceCallStatus::kDelivered) {
    if (!browser::StartProgram({"-u", "hooklink"})) return 0;
    // The started program takes the file at its start; asking it again would only meet its
    // duplicate test and let the browser download the file a second time.
    for (int waited = 0;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kStartStepMs));
      waited += kStartStepMs;
      if (ProbeInstance(socket) == InstanceCallStatus::kDelivered) return 1;
      if (waited >= start_wait_ms) return 0;
    }
  }
  const BrowserSession session{Text(cookie), Text(user_agent)};
  const InstanceCallResult result =
      SendToInstance(socket, kHookLinkMessage, EncodeBrowserSession(session), -1);
  return result.delivered() && result.answered && result.reply != 0 ? 1 : 0;
}
