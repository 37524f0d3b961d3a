#pragma once
// A queued message as the frames a browser reads: the last step before the socket.
#include <string>

#include "base/outbound.hpp"

namespace qv::transport {

// Appends `message` to `into` as one unmasked frame. With `deflate_agreed`, a text
// long enough to gain is sent compressed; the compressed form is made once per
// shared payload, by whichever writer needs it first.
void append_message(std::string& into, const Message& message, bool deflate_agreed);

}  // namespace qv::transport
