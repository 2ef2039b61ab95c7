#pragma once

// What one download attempt opened (its data file, its connections to the server) is closed
// on whichever path the attempt leaves by, so that no early return can leave a descriptor
// behind or a file open under a name that is renamed or deleted next. What a client keeps
// open from one attempt to the next on purpose (an FTP control connection) is not given to
// the guard.

#include <initializer_list>
#include <vector>

#include "net/event_socket.h"
#include "net/segment_writer.h"

namespace kestrix {

class AttemptGuard {
 public:
  AttemptGuard(SegmentWriter& writer, std::initializer_list<EventSocket*> sockets)
      : writer_(writer), sockets_(sockets) {}
  ~AttemptGuard() {
    writer_.Close();
    for (EventSocket* socket : sockets_) socket->Close();
  }
  AttemptGuard(const AttemptGuard&) = delete;
  AttemptGuard& operator=(const AttemptGuard&) = delete;

 private:
  SegmentWriter& writer_;
  std::vector<EventSocket*> sockets_;
};

}  // namespace kestrix
