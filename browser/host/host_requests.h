#pragma once

// What the native host does with one message of the extension. Messages are objects with a
// "type":
//   {"type":"hello"}            -> {"ok":true,"version":..,"menuOneLink":..,"menuAllLinks":..}
//   {"type":"addUrl","url":..,"info":..,"docUrl":..}    -> {"ok":true} (context menu: one link)
//   {"type":"addUrlList","items":[..]}                  -> {"ok":true} (context menu: all links)
//   {"type":"beforeDownload","url":..,"referrer":..,"cookie":..,"userAgent":..}
//                                                       -> {"cancel":true|false}
// Anything else gets {"error":"..."}. The work is done by the two libraries, reached through
// HostActions so that the answers can be checked without them.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/url_catching.h"

namespace kestrix::browser {

struct HostActions {
  std::function<int(const std::string& url, const std::string& info, const std::string& docUrl)>
      addUrl;
  // `items` null: the message's "items" was not an array.
  std::function<int(const std::vector<std::string>* items)> addUrlList;
  // True: the program took the link, the browser cancels its own download.
  std::function<bool(const std::string& url, const std::string& referrer, const std::string& cookie,
                     const std::string& userAgent)>
      beforeDownload;
  // The context-menu entries' names in the program's language ("" for not known).
  std::function<BrowserMenuNames()> menuNames;
};

// The answer (JSON) to the message `json`.
std::string AnswerMessage(std::string_view json, const HostActions& actions);

}  // namespace kestrix::browser
