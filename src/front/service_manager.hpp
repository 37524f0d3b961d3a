#pragma once
// Telling the service manager about the process (systemd's notification socket).
#include <string_view>

namespace qv::front {

// Sends `state` ("MAINPID=1234") to $NOTIFY_SOCKET; false when there is none or
// the datagram could not be sent. Run by hand, the relay has no socket to tell.
bool notify_service_manager(std::string_view state);

}  // namespace qv::front
