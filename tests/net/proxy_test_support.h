#pragma once

// A proxy list entry in one line, for the suites that build lists of them.

#include <cstdint>
#include <string>

#include "net/proxy_record.h"

namespace kestrix::test {

inline ProxyRecord MakeRecord(std::string title, std::string server, int32_t port, int32_t type,
                              std::string user = "", std::string password = "", int32_t auth = 0,
                              int32_t protocol = 0) {
  ProxyRecord r;
  r.title = title;
  r.server = server;
  r.port = port;
  r.type = type;
  r.auth = auth;
  r.user = user;
  r.password = password;
  r.protocol = protocol;
  return r;
}

}  // namespace kestrix::test
