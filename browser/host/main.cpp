// kestrix-browser-host: the browser's native messaging host. The browser starts it for the
// extension and talks to it over standard input and output; each message goes to the two
// libraries, each answer back to the extension.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/browser_registration.h"
#include "browser/clickhook/clickhook.h"
#include "browser/host/host_requests.h"
#include "browser/host/native_message.h"
#include "browser/urlbridge/urlbridge.h"
#include "platform/registry_store.h"

namespace {

// How long a program started for a caught link may take to answer at its socket.
constexpr int kStartWaitMs = 5000;

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  using namespace kestrix::browser;
  // The answer channel is the only thing on standard output: anything else printed there
  // would break the framing, so stdout is kept for frames alone.
  const int out = ::dup(1);
  ::dup2(2, 1);
  std::signal(SIGPIPE, SIG_IGN);

  HostActions actions;
  actions.addUrl = [](const std::string& url, const std::string& info, const std::string& doc) {
    return kx_urlbridge_add_url(url.c_str(), info.c_str(), doc.c_str());
  };
  actions.addUrlList = [](const std::vector<std::string>* items) {
    if (!items) return kx_urlbridge_add_url_list(nullptr, -1);
    std::vector<const char*> pointers;
    for (const std::string& item : *items) pointers.push_back(item.c_str());
    return kx_urlbridge_add_url_list(pointers.data(), static_cast<long>(pointers.size()));
  };
  actions.beforeDownload = [](const std::string& url, const std::string& referrer,
                              const std::string& cookie, const std::string& agent) {
    return kx_clickhook_before_download(url.c_str(), referrer.c_str(), cookie.c_str(),
                                        agent.c_str(), kStartWaitMs) != 0;
  };

  actions.menuNames = [] {
    std::unique_ptr<kestrix::RegistryStore> store = kestrix::RegistryStore::Default();
    return kestrix::StoredBrowserMenuNames(*store);
  };

  MessageReader reader;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;  // the browser closed the channel
    std::string_view data(buffer, static_cast<std::size_t>(n));
    while (!data.empty()) {
      std::size_t used = 0;
      const MessageReader::State state = reader.Feed(data, used);
      data.remove_prefix(used);
      if (state == MessageReader::State::kTooLong) {
        WriteAll(out, EncodeMessage("{\"error\":\"message too long\"}"));
        std::fprintf(stderr, "kestrix-browser-host: a message of %u bytes is refused\n",
                     reader.Announced());
        return 1;
      }
      if (state == MessageReader::State::kNeedMore) break;
      if (!WriteAll(out, EncodeMessage(AnswerMessage(reader.Take(), actions)))) return 1;
    }
  }
}
