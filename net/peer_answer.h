#pragma once

// Words for what a peer did instead of speaking a client's protocol: a web server asked for an
// MMS stream, a service that sends noise, one that never says anything. Such a peer is named by
// what it sent, so that the user sees at once which server answered, not a code of a reader.

#include <string>
#include <string_view>

#include "net/event_socket.h"

namespace kestrix {

// What `bytes` are, for a log line: their first line when it reads as text (cut at 80
// characters, "..." after a cut), else the first 16 bytes in hexadecimal; "nothing" when
// there are none.
std::string AnswerExcerpt(std::string_view bytes);

// "The server does not speak <protocol>; it answered: <excerpt>".
std::string ForeignAnswerText(std::string_view protocol, std::string_view bytes);

// Why no answer came: "No answer from the server within <n> seconds" for a time-out,
// "The server closed the connection without an answer" for a close, "Receiving data failed."
// for anything else.
std::string NoAnswerText(SocketStatus status, int timeoutMs);

}  // namespace kestrix
