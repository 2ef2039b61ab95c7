#pragma once

#include <memory>

#include "core/connection_record.h"
#include "core/task.h"
#include "net/protocol_client.h"

namespace kestrix::test {

// A client's attempt as the engine starts it: the connection carries the task's texts as
// they are now, for the client never reads the task's own.
inline ClientResult StartDownload(ProtocolClient& client,
                                  const std::shared_ptr<ConnectionRecord>& c) {
  c->SetTexts(c->task->Texts());
  return client.Download(c, 0);
}

template <class Client>
ClientResult StartDownload(const std::unique_ptr<Client>& client,
                           const std::shared_ptr<ConnectionRecord>& c) {
  return StartDownload(*client, c);
}

}  // namespace kestrix::test
