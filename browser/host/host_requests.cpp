/*
 * Answers one JSON message from the browser with a JSON reply chosen by its "type": "hello",
 * "addUrl", "addUrlList" or "beforeDownload". Each type calls the matching HostActions callback. A
 * message that does not parse, is not an object or has an unknown type gets an {"error": ...}
 * answer.
 */
#include "browser/host/host_requests.h"

#include "app/browser_registration.h"
#include "app/json_text.h"
#include "browser/host/json_value.h"

namespace kestrix::browser {

namespace {

std::string ErrorAnswer(std::string_view what) {
  return "{\"error\":" + JsonQuoted(what) + "}";
}

}  // namespace

std::string AnswerMessage(std::string_view json, const HostActions& actions) {
  std::string error;
  const std::optional<JsonValue> message = ParseJson(json, &error);
  // The parser's error text is appended to the answer.
  if (!message) return ErrorAnswer("malformed message: " + error);
  if (!message->IsObject()) return ErrorAnswer("a message is an object");
  const std::string type = message->StringOf("type");
  if (type == "hello") {
    // Without a menuNames callback, both menu names are sent as empty strings.
    const BrowserMenuNames names = actions.menuNames ? actions.menuNames() : BrowserMenuNames{};
    return "{\"ok\":true,\"version\":" + JsonQuoted(KESTRIX_VERSION) +
           ",\"menuOneLink\":" + JsonQuoted(names.oneLink) +
           ",\"menuAllLinks\":" + JsonQuoted(names.allLinks) + "}";
  }
  if (type == "addUrl") {
    const int result = actions.addUrl(message->StringOf("url"), message->StringOf("info"),
                                      message->StringOf("docUrl"));
    // addUrl returns 0 on success; any other value is reported as a failed write of the hand-over
    // file.
    return result == 0 ? "{\"ok\":true}" : ErrorAnswer("the hand-over file cannot be written");
  }
  if (type == "addUrlList") {
    const JsonValue* items = message->Find("items");
    if (!items || !items->IsArray()) {
      // A missing "items" field, or one that is not an array, still reaches addUrlList as nullptr
      // and is answered ok.
      actions.addUrlList(nullptr);
      return "{\"ok\":true}";
    }
    std::vector<std::string> lines;
    lines.reserve(items->items.size());
    // Elements are taken as text; anything else is an empty line, so pairs stay in step.
    for (const JsonValue& item : items->items) lines.push_back(item.IsString() ? item.text : "");
    actions.addUrlList(&lines);
    return "{\"ok\":true}";
  }
  if (type == "beforeDownload") {
    const bool cancel =
        actions.beforeDownload(message->StringOf("url"), message->StringOf("referrer"),
                               message->StringOf("cookie"), message->StringOf("userAgent"));
    return cancel ? "{\"cancel\":true}" : "{\"cancel\":false}";
  }
  // The unknown type is quoted as JSON inside the error text.
  return ErrorAnswer("unknown message type " + JsonQuoted(type));
}

}  // namespace kestrix::browser
